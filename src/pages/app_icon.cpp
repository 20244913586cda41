#include "pages/app_icon.hpp"

#include <cstdint>

namespace pages {

namespace {

std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

constexpr std::size_t header_bytes = 6;
constexpr std::size_t entry_bytes = 16;
constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";

}  // namespace

std::optional<std::string> largest_png(std::string_view ico) {
  if (ico.size() < header_bytes || le16(ico, 0) != 0 || le16(ico, 2) != 1) return std::nullopt;
  const std::size_t count = le16(ico, 4);
  if (ico.size() < header_bytes + count * entry_bytes) return std::nullopt;
  std::optional<std::string_view> best;
  std::uint32_t best_area = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = header_bytes + i * entry_bytes;
    const std::uint32_t width = static_cast<unsigned char>(ico[entry]) ? static_cast<unsigned char>(ico[entry]) : 256;
    const std::uint32_t height =
        static_cast<unsigned char>(ico[entry + 1]) ? static_cast<unsigned char>(ico[entry + 1]) : 256;
    const std::uint32_t size = le32(ico, entry + 8), offset = le32(ico, entry + 12);
    if (offset > ico.size() || size > ico.size() - offset) continue;
    const std::string_view image = ico.substr(offset, size);
    if (!image.starts_with(png_signature) || width * height <= best_area) continue;
    best = image;
    best_area = width * height;
  }
  if (!best) return std::nullopt;
  return std::string(*best);
}

}  // namespace pages
