#pragma once
#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "platform/confined_files.hpp"

namespace client {

// What the central directory holds for one entry, taken from the archive's own bytes. The ZIP
// reader turns a NUL character in a name into a space and does not test an entry's local header
// before reading it; both matter when unpacking, so they are read here.
struct RawZipEntry {
  bool name_has_nul = false;
  std::uint64_t local_header_offset = 0;
};

// Every entry of the central directory in directory order, ZIP64 records included.
Result<std::vector<RawZipEntry>> read_zip_directory(platform::File& archive);

// Whether a local file header with its signature can be read at `offset`.
bool zip_local_header_present(platform::File& archive, std::uint64_t offset);

}  // namespace client
