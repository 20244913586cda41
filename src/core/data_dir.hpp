#pragma once
#include <filesystem>

namespace core {

// The data folder (roaming application data + "Marrowgate"), computed anew and created on every
// call; "./Marrowgate" when the system names no such folder. Never fails.
std::filesystem::path app_dir();

}  // namespace core
