#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace core {

// The user's settings, kept in "settings.json". Field order is the key order of the file and of
// every reply that carries the record.
struct Settings {
  std::string server;
  std::string client_path;
  std::string client_dir;
  std::string gta_path;
  std::string cache_dir;
  std::string language;
  bool fullscreen = true;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::string discord_client_id;
  bool close_on_join = false;
  std::string extra_args;

  bool operator==(const Settings&) const = default;
};

Settings default_settings();
Settings clone_settings(const Settings& s);

// The record reader: object or array form, missing keys from the defaults.
Result<Settings> read_settings(const common::json::Value& v);
Result<Settings> parse_settings(std::string_view text);
common::json::Value to_json(const Settings& s);

// "settings.json" of the data folder; the defaults when it is missing or unreadable in any way.
Settings load_settings();
// Rewrites "settings.json" in place; the error is the file error's own text.
Result<void> write_settings(const Settings& s);

// A stored client path that must not be used: one ending in "fivem.exe" (any case), or one that
// names no existing file. An empty or blank path is harmless.
bool client_path_unusable(std::string_view path);

}  // namespace core
