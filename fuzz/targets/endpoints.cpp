// The published endpoints document and "endpoints.json": an accepted record is written back to
// the file and reads back as itself.
#include "app/endpoints.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto endpoints = app::parse_endpoints(fuzz::text_of(data, size));
  if (!endpoints) return 0;
  FUZZ_CHECK(fuzz::reads_back(*endpoints, app::to_json(*endpoints), app::parse_endpoints));
  return 0;
}
