#pragma once
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "core/application.hpp"

// The launcher replacing itself: the file storage's "/launcher/manifest.json" names a newer
// installer, which is downloaded into the temporary folder, checked against its SHA-256, started
// on its own ("/S /UPDATE /R") and left to replace the launcher, which then ends.
namespace client {

struct LauncherManifest {
  std::string version;  // dotted numbers, perhaps with a leading "v"; also part of the file name
  std::string url;      // the installer
  std::uint64_t size = 0;  // for progress only
  std::string sha256;   // hex digits, compared without letter case

  bool operator==(const LauncherManifest&) const = default;
};

// Object (other keys skipped) or array of the four fields in this order; all four required.
Result<LauncherManifest> read_launcher_manifest(const common::json::Value& v);
Result<LauncherManifest> parse_launcher_manifest(std::string_view text);

// Reply of `check_launcher_update`.
struct LauncherUpdate {
  bool available = false;
  std::string current;
  std::string version;
  std::uint64_t size = 0;

  bool operator==(const LauncherUpdate&) const = default;
};

common::json::Value to_json(const LauncherUpdate& u);

// "1.2.3" -> [1, 2, 3]: trimmed, every leading "v" dropped, split at "."; a piece that is not a
// decimal number (an optional "+", then digits) or does not fit in 64 bits counts as 0.
std::vector<std::uint64_t> parse_version(std::string_view text);
// Whether `offered` is greater than `current`, element by element; a longer list wins a tie.
bool version_newer(std::string_view offered, std::string_view current);

// The installer's file name for a version as the manifest writes it, "Marrowgate-Setup-VERSION.exe";
// an error when the version could make it anything but one plain name in the update folder.
Result<std::string> installer_file_name(std::string_view version);

// The storage base's "/launcher/manifest.json".
std::string launcher_manifest_url();

// The manifest, or nothing when it cannot be fetched or read (no error is kept).
asio::awaitable<std::optional<LauncherManifest>> fetch_launcher_manifest(std::string url);
asio::awaitable<std::optional<LauncherManifest>> fetch_launcher_manifest();

// Never fails: no manifest counts as no update.
asio::awaitable<LauncherUpdate> check_launcher_update(std::string manifest_url);
asio::awaitable<LauncherUpdate> check_launcher_update();

struct SelfUpdateOptions {
  std::string manifest_url;
  // Between the installer's start and the request to exit.
  std::chrono::milliseconds exit_delay{300};
};

SelfUpdateOptions default_self_update_options();

// Downloads, checks and starts the installer, then asks the application to exit with code 0.
// Nothing happens (and nothing is an error) when the offered version is not newer. Errors:
// "game_running", "download_failed: launcher manifest", "download_failed: ..." (the HTTP
// client's text), "install_failed: ...", "download_failed: launcher checksum mismatch".
asio::awaitable<Result<void>> install_launcher_update(core::AppHandle app, SelfUpdateOptions options);

}  // namespace client
