#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// One square image of a single colour, 0xAARRGGBB.
struct IcoImage {
  int size;
  std::uint32_t argb;
  bool png = true;  // false: a classic 32-bit bitmap image with its mask
};

// A Windows icon file holding the images in this order.
std::string make_ico(const std::vector<IcoImage>& images);

// The _NET_WM_ICON layout of the same images: width, height, then the pixels of each.
std::vector<std::uint32_t> icon_layout(const std::vector<IcoImage>& images);

}  // namespace testsupport
