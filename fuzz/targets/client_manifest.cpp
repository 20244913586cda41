// The client manifest: an accepted manifest holds exactly what an object with its fields would
// give.
#include "client/manifest.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = client::parse_client_manifest(fuzz::text_of(data, size));
  if (!manifest) return 0;
  common::json::Value same = common::json::Value::object();
  same["version"] = manifest->version;
  same["url"] = manifest->url;
  same["size"] = manifest->size;
  same["sha256"] = manifest->sha256;
  same["unpacked_size"] = manifest->unpacked_size;
  FUZZ_CHECK(fuzz::reads_back(*manifest, same, client::parse_client_manifest));
  return 0;
}
