// The loopback listener's reading of a browser's request (the bytes of its first read): the path
// it takes, and what a callback path means for a sign-in.
#include <string>

#include "account/listener.hpp"
#include "common/text.hpp"
#include "core/page_errors.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr std::string_view state = "fuzz-state";

bool one_of_the_errors(const std::string& text) {
  namespace e = core::page_error;
  for (std::string_view code : {e::oauth_state_mismatch, e::oauth_error, e::oauth_no_code})
    if (text.starts_with(code)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cb = account::callback;
  const std::string path = cb::request_path(fuzz::text_of(data, size));
  FUZZ_CHECK(!path.empty());
  FUZZ_CHECK(common::is_valid_utf8(path));
  if (!cb::is_callback_path(path)) return 0;
  auto outcome = cb::decide(path, state);
  if (outcome) {
    FUZZ_CHECK(common::is_valid_utf8(*outcome));
    // A code comes only with the sign-in's own state: any other sign-in refuses the same request.
    auto other = cb::decide(path, "other-state");
    FUZZ_CHECK(!other && other.error().starts_with(core::page_error::oauth_state_mismatch));
  } else {
    FUZZ_CHECK(one_of_the_errors(outcome.error()));
  }
  return 0;
}
