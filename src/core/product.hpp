#pragma once
#include "build_config.hpp"

// What the program calls itself, wherever it shows or reports that: window titles, the game's
// branded windows, the web view's application record.
namespace core {

inline constexpr const char* product_name = "Marrowgate";
inline constexpr const char* app_identifier = "ge.marrowgate.launcher";
// The project's version as the build configured it ("0.2.1").
inline constexpr const char* launcher_version = build_config::launcher_version;

}  // namespace core
