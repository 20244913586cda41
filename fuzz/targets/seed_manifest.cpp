// The resource manifest: an accepted manifest holds exactly what the object form and the array
// form with its fields would give, so nothing of a file entry is lost, invented or reordered.
#include "client/seed_manifest.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = client::parse_seed_manifest(fuzz::text_of(data, size));
  if (!manifest) return 0;
  using common::json::Value;
  Value as_object = Value::object();
  as_object["base"] = manifest->base;
  Value files = Value::array();
  Value files_in_arrays = Value::array();
  for (const auto& f : manifest->files) {
    Value file = Value::object();
    file["h"] = f.h;
    file["s"] = f.s;
    files.push_back(file);
    Value pair = Value::array();
    pair.push_back(f.h);
    pair.push_back(f.s);
    files_in_arrays.push_back(pair);
  }
  as_object["files"] = files;
  FUZZ_CHECK(fuzz::reads_back(*manifest, as_object, client::parse_seed_manifest));
  Value as_array = Value::array();
  as_array.push_back(manifest->base);
  as_array.push_back(files_in_arrays);
  FUZZ_CHECK(fuzz::reads_back(*manifest, as_array, client::parse_seed_manifest));
  return 0;
}
