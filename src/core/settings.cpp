#include "core/settings.hpp"

#include <filesystem>
#include <system_error>

#include "build_config.hpp"
#include "common/text.hpp"
#include "core/data_dir.hpp"
#include "platform/files.hpp"

namespace core {

Settings default_settings() {
  Settings s;
  s.server = build_config::default_server;
  s.language = "ka";
  s.discord_client_id = build_config::discord_client_id;
  return s;
}

Settings clone_settings(const Settings& s) { return s; }

Result<Settings> read_settings(const common::json::Value& v) {
  Settings s = default_settings();
  common::json::Record r(v, "struct Settings",
                         {"server", "client_path", "client_dir", "gta_path", "cache_dir", "language", "fullscreen",
                          "width", "height", "discord_client_id", "close_on_join", "extra_args"});
  r.text(0, s.server)
      .text(1, s.client_path)
      .text(2, s.client_dir)
      .text(3, s.gta_path)
      .text(4, s.cache_dir)
      .text(5, s.language)
      .boolean(6, s.fullscreen)
      .u32(7, s.width)
      .u32(8, s.height)
      .text(9, s.discord_client_id)
      .boolean(10, s.close_on_join)
      .text(11, s.extra_args);
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return s;
}

Result<Settings> parse_settings(std::string_view text) {
  return common::json::parse_record(text, read_settings);
}

common::json::Value to_json(const Settings& s) {
  common::json::Value v = common::json::Value::object();
  v["server"] = s.server;
  v["client_path"] = s.client_path;
  v["client_dir"] = s.client_dir;
  v["gta_path"] = s.gta_path;
  v["cache_dir"] = s.cache_dir;
  v["language"] = s.language;
  v["fullscreen"] = s.fullscreen;
  v["width"] = s.width;
  v["height"] = s.height;
  v["discord_client_id"] = s.discord_client_id;
  v["close_on_join"] = s.close_on_join;
  v["extra_args"] = s.extra_args;
  return v;
}

Settings load_settings() {
  auto text = platform::read_file(app_dir() / "settings.json");
  if (!text) return default_settings();
  auto s = parse_settings(*text);
  return s ? std::move(*s) : default_settings();
}

Result<void> write_settings(const Settings& s) {
  auto text = common::json::pretty(to_json(s));
  if (!text) return fail(text.error());
  return platform::write_file_atomic(app_dir() / "settings.json", *text);
}

bool client_path_unusable(std::string_view path) {
  std::string t = common::to_lower_ascii(common::trim(path));
  if (t.empty()) return false;
  if (t.ends_with("fivem.exe")) return true;
  std::error_code ec;
  auto st = std::filesystem::status(std::filesystem::path(std::string(path)), ec);
  return ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st);
}

}  // namespace core
