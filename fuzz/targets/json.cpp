// The strict JSON reader: whatever it accepts, the program's two writers can write, and the
// written text reads back as the same value; a generic record reads any accepted value without
// fault.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  auto value = common::json::parse_strict(text);
  if (!value) {
    FUZZ_CHECK(!value.error().empty());
    return 0;
  }
  // Accepted text is well-formed UTF-8 without a byte-order mark.
  FUZZ_CHECK(common::is_valid_utf8(text));
  FUZZ_CHECK(!text.starts_with("\xEF\xBB\xBF"));
  for (auto written : {common::json::compact(*value), common::json::pretty(*value)}) {
    FUZZ_CHECK(written.has_value());
    auto again = common::json::parse_strict(*written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *value);
  }
  (void)common::json::describe(*value);

  std::string a;
  std::optional<std::string> b;
  bool c = false;
  std::uint32_t d = 0;
  std::uint64_t e = 0;
  common::json::Record r(*value, "struct Fuzz", {"a", "b", "c", "d", "e"}, 2);
  r.text(0, a, true).nullable_text(1, b).boolean(2, c).u32(3, d).u64(4, e);
  auto finished = r.finish();
  FUZZ_CHECK(finished.has_value() == r.ok());
  if (!finished) FUZZ_CHECK(!finished.error().empty());
  return 0;
}
