#pragma once
#include <cstddef>
#include <span>
#include <string_view>

// The form of the embedded asset table that the build-time embedder writes out. Everything in it
// is constant and initialised before the program runs.
namespace pages {

// Put on every style element of the embedded pages at build time; each occurrence becomes a fresh
// nonce when the page is served.
inline constexpr std::string_view style_nonce_placeholder = "__MGX_STYLE_NONCE__";

struct AssetEntry {
  std::string_view key;  // "/style.css": the path below the front-end folder
  const char* data;      // one Brotli stream
  std::size_t size;
};

struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;  // "'sha256-...'" of each inline script
};

struct AssetTable {
  std::span<const AssetEntry> entries;  // sorted by key
  std::span<const std::string_view> global_script_hashes;
  std::span<const std::string_view> global_style_hashes;
  std::span<const PageHashes> page_hashes;
};

// The front-end folder of the program, embedded when it was built.
extern const AssetTable embedded_assets;

}  // namespace pages
