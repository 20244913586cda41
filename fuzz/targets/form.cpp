// Form decoding (the sign-in's callback query): every decoded name and value is well-formed
// UTF-8, and encoding the pairs and decoding them again gives the same pairs.
#include "account/form_urlencoded.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  auto pairs = account::form::parse(text);
  for (const auto& [name, value] : pairs) {
    FUZZ_CHECK(common::is_valid_utf8(name));
    FUZZ_CHECK(common::is_valid_utf8(value));
  }
  FUZZ_CHECK(account::form::parse(account::form::encode_pairs(pairs)) == pairs);

  auto lossy = common::utf8_lossy(text);
  FUZZ_CHECK(common::is_valid_utf8(lossy));
  FUZZ_CHECK(common::utf8_lossy(lossy) == lossy);
  if (common::is_valid_utf8(text)) FUZZ_CHECK(lossy == text);
  return 0;
}
