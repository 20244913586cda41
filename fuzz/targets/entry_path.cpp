// The place below the client folder that an archive entry's name stands for: whatever the name,
// an accepted place is a plain relative path of ordinary names, so that joined to the folder it
// stays inside it.
#include <filesystem>
#include <string>

#include "client/archive.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto name = fuzz::text_of(data, size);
  auto place = client::entry_relative_path(name);
  if (!place) return 0;
  FUZZ_CHECK(name.find('\0') == std::string_view::npos);
  FUZZ_CHECK(place->is_relative() && !place->has_root_name() && !place->has_root_directory());
  for (const auto& part : *place) {
    const std::string piece = part.string();
    FUZZ_CHECK(!piece.empty() && piece != "." && piece != "..");
    FUZZ_CHECK(piece.find_first_of("/\\") == std::string::npos);
  }
  const std::filesystem::path folder = "/client";
  const auto within = (folder / *place).lexically_normal().lexically_relative(folder);
  FUZZ_CHECK(!within.empty() && *within.begin() != "..");
  return 0;
}
