#pragma once
#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "platform/x11/connection.hpp"

namespace platform::x11 {

// The images of a Windows icon file (.ico), in the file's order, for a window's _NET_WM_ICON.
// PNG-compressed images and classic bitmap ones are both read; an image that cannot be decoded,
// or whose side exceeds 1024 pixels, is left out. Fails when the file cannot be read, is no icon
// file, or holds no usable image.
Result<Icon> load_icon_file(const std::filesystem::path& path);
Result<Icon> icon_from_ico(std::string_view bytes);

}  // namespace platform::x11
