// "session.json": an accepted session is written back and reads back as itself, and its reply to
// the page can always be written.
#include "core/session.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto session = core::parse_session(fuzz::text_of(data, size));
  if (!session) return 0;
  FUZZ_CHECK(fuzz::reads_back(*session, core::to_json(*session), core::parse_session));
  auto reply = core::session_reply(*session);
  FUZZ_CHECK(reply.has_value());
  FUZZ_CHECK(common::json::parse_strict(*reply).has_value());
  // The page sees either the session or the signed-out one, never a mix.
  for (std::uint64_t now : {std::uint64_t{0}, session->expires_at, ~std::uint64_t{0}}) {
    auto visible = core::visible_session(*session, now);
    FUZZ_CHECK(visible == *session || visible == core::empty_session());
  }
  return 0;
}
