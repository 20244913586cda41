// "settings.json" and the page's settings argument: an accepted record is written back (file and
// reply) and reads back as itself.
#include "core/settings.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto settings = core::parse_settings(fuzz::text_of(data, size));
  if (!settings) return 0;
  FUZZ_CHECK(fuzz::reads_back(*settings, core::to_json(*settings), core::parse_settings));
  FUZZ_CHECK(core::clone_settings(*settings) == *settings);
  return 0;
}
