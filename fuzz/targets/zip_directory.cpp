// The ZIP central directory reader that the unpacker trusts for names with NUL characters and
// for the local headers: any file, read whole without fault.
#include "client/zip_directory.hpp"
#include "fuzz_support.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto path = fuzz::Scratch::root() / "archive.zip";
  fuzz::Scratch::write(path, fuzz::text_of(data, size));
  auto file = platform::File::open_read(path);
  FUZZ_CHECK(file.has_value());
  auto entries = client::read_zip_directory(*file);
  if (!entries) {
    FUZZ_CHECK(!entries.error().empty());
    return 0;
  }
  // Every entry stands on a central header of at least 46 bytes inside the file.
  FUZZ_CHECK(entries->size() * 46 <= size);
  for (const auto& entry : *entries) (void)client::zip_local_header_present(*file, entry.local_header_offset);
  return 0;
}
