#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace pages {

// The application icon (icon/app.ico: six PNG images) as it was built into the program. Written
// unchanged to "app.ico" in the data folder for the game-window guard.
std::string_view app_icon();

// The largest PNG image of an icon file, by the sizes its directory gives (0 stands for 256);
// none for bytes that are no icon file or whose directory names no PNG image inside them.
std::optional<std::string> largest_png(std::string_view ico);

}  // namespace pages
