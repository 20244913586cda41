// The application icon built into the program, and the image the main window takes from it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "pages/app_icon.hpp"
#include "pages/assets.hpp"
#include "pages/context.hpp"
#include "support/ico.hpp"
#include "support/temp_env.hpp"

namespace {

std::uint32_t be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Width and height from a PNG's header chunk.
std::pair<std::uint32_t, std::uint32_t> png_size(std::string_view png) { return {be32(png, 16), be32(png, 20)}; }

TEST(AppIcon, TheBuiltInBlockIsTheRepositorysIconOfSixPngImages) {
  const char* source = std::getenv("MGX_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string file = testsupport::read_text(std::filesystem::path(source) / "icon" / "app.ico");
  const std::string_view block = pages::app_icon();
  EXPECT_EQ(block, file);

  ASSERT_GE(block.size(), 6u + 6 * 16);
  EXPECT_EQ(block.substr(0, 6), std::string_view("\0\0\1\0\6\0", 6));
  for (std::size_t i = 0; i < 6; ++i) {
    const std::size_t entry = 6 + i * 16;
    auto le32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (std::size_t k = 4; k-- > 0;) v = (v << 8) | static_cast<unsigned char>(block[at + k]);
      return v;
    };
    const std::uint32_t size = le32(entry + 8), offset = le32(entry + 12);
    ASSERT_LE(offset + size, block.size()) << "image " << i;
    EXPECT_EQ(block.substr(offset, 8), "\x89PNG\r\n\x1a\n") << "image " << i;
  }
}

TEST(AppIcon, TheMainWindowTakesTheLargestImage) {
  auto png = pages::largest_png(pages::app_icon());
  ASSERT_TRUE(png);
  EXPECT_EQ(png_size(*png), std::pair(256u, 256u));
  EXPECT_EQ(pages::generated_context().window_icon_png, png);
  // The icon is the program's own, not one of the front end's files.
  for (const auto& key : pages::asset_keys()) EXPECT_FALSE(key.ends_with(".ico") || key.starts_with("/icons/")) << key;
}

TEST(AppIcon, LargestPngOfOtherIconFiles) {
  using testsupport::IcoImage;
  const std::string mixed = testsupport::make_ico({{16, 0xff0000ff}, {48, 0xff00ff00}, {32, 0xffff0000}});
  const std::string bitmap_largest = testsupport::make_ico({{64, 0xff0000ff, false}, {24, 0xff00ff00}});
  const std::string only_bitmaps = testsupport::make_ico({{32, 0xff0000ff, false}});
  std::string outside = mixed;
  for (std::size_t entry = 6; entry < 6 + 3 * 16; entry += 16) outside[entry + 15] = '\x7f';  // offsets beyond the file

  struct Case {
    const char* name;
    std::string ico;
    std::optional<std::uint32_t> side;
  };
  const Case cases[] = {
      {"three PNG images", mixed, 48},
      {"a larger bitmap image is passed over", bitmap_largest, 24},
      {"bitmap images only", only_bitmaps, std::nullopt},
      {"images outside the file", outside, std::nullopt},
      {"a directory longer than the file", mixed.substr(0, 20), std::nullopt},
      {"not an icon file", "\x89PNG\r\n\x1a\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto png = pages::largest_png(c.ico);
    ASSERT_EQ(png.has_value(), c.side.has_value()) << c.name;
    if (png) {
      EXPECT_EQ(png_size(*png), std::pair(*c.side, *c.side)) << c.name;
    }
  }
}

}  // namespace
