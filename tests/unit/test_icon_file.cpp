#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/x11/icon_file.hpp"
#include "support/ico.hpp"
#include "support/temp_env.hpp"

namespace {

using testsupport::IcoImage;
using testsupport::icon_layout;
using testsupport::make_ico;

TEST(IconFile, ImagesInFileOrderInTheWindowIconLayout) {
  // Both kinds of image, partly transparent, and the 256-pixel entry whose size the directory
  // writes as 0.
  const std::vector<IcoImage> images = {{16, 0x80ff0000}, {24, 0xff00ff00, false}, {32, 0x400000ff}, {256, 0xff123456}};
  auto icon = platform::x11::icon_from_ico(make_ico(images));
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->data, icon_layout(images));
}

TEST(IconFile, FromAFile) {
  testsupport::TempDir dir;
  const std::vector<IcoImage> images = {{16, 0xffabcdef}, {48, 0xff000000}};
  testsupport::write_text(dir.path() / "app.ico", make_ico(images));
  auto icon = platform::x11::load_icon_file(dir.path() / "app.ico");
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->data, icon_layout(images));

  auto missing = platform::x11::load_icon_file(dir.path() / "none.ico");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

TEST(IconFile, UnusableImagesAreLeftOut) {
  std::string ico = make_ico({{16, 0xff0000ff}, {32, 0xff00ff00}});
  // The second entry's data now reaches past the end of the file.
  std::string past_end = ico;
  past_end[6 + 16 + 8] = static_cast<char>(0xff);
  past_end[6 + 16 + 9] = static_cast<char>(0xff);
  auto icon = platform::x11::icon_from_ico(past_end);
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->data, icon_layout({{16, 0xff0000ff}}));

  // A broken image: its PNG data cut in half.
  std::string broken = ico;
  std::size_t first_size = static_cast<unsigned char>(ico[6 + 8]) | (static_cast<unsigned char>(ico[6 + 9]) << 8);
  broken[6 + 8] = static_cast<char>((first_size / 2) & 0xff);
  broken[6 + 9] = static_cast<char>((first_size / 2) >> 8);
  icon = platform::x11::icon_from_ico(broken);
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->data, icon_layout({{32, 0xff00ff00}}));

  // An image larger than any window icon.
  icon = platform::x11::icon_from_ico(make_ico({{1100, 0xff000000}, {64, 0xff010203}}));
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->data, icon_layout({{64, 0xff010203}}));
}

TEST(IconFile, NoIconFile) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  std::string ico = make_ico({{16, 0xff0000ff}});
  std::string cursor = ico;
  cursor[2] = 2;
  std::string garbage_image = ico;
  for (std::size_t i = 6 + 16; i < garbage_image.size(); ++i) garbage_image[i] = 'x';
  const std::vector<Case> cases = {
      {"empty", "", "not an icon file"},
      {"a PNG file", ico.substr(6 + 16), "not an icon file"},
      {"a cursor file", cursor, "not an icon file"},
      {"directory cut short", ico.substr(0, 6 + 15), "not an icon file"},
      {"no images", std::string("\0\0\1\0\0\0", 6), "no usable image in the icon file"},
      {"nothing decodable", garbage_image, "no usable image in the icon file"},
  };
  for (const auto& c : cases) {
    auto icon = platform::x11::icon_from_ico(c.bytes);
    ASSERT_FALSE(icon) << c.name;
    EXPECT_EQ(icon.error(), c.error) << c.name;
  }
}

}  // namespace
