#pragma once
#include <asio.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "client/download.hpp"
#include "client/manifest.hpp"
#include "common/http_client.hpp"
#include "common/result.hpp"
#include "core/application.hpp"

namespace common {
class Runtime;
}

namespace client {

// What an install depends on beyond the disk. The program uses the defaults; tests point the
// manifest at loopback services and shorten the waits.
struct InstallOptions {
  // The manifest's two places; none: the program's storage and side service, formed at the call.
  std::optional<ManifestSources> sources;
  // Free bytes for the calling user on the volume of a path.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  RetryWait wait;
  // Where the digest and unpack jobs run; none: the process-wide runtime.
  common::Runtime* runtime = nullptr;
};

// The program's options: platform::free_disk_space and real sleeps.
InstallOptions default_install_options();

// Space an install needs: the archive, room to unpack it (at least three times the archive), and
// 3 GiB to spare. Saturates instead of wrapping for absurd sizes.
std::uint64_t install_space_needed(std::uint64_t size, std::uint64_t unpacked_size);
// The "disk_full: " text for a need: whole GiB, always above the exact need.
std::string disk_full_text(std::uint64_t need);

// Brings the client folder to the manifest's version: folder, manifest, disk check, staging
// files, resumable download, SHA-256 check, unpack, version marker, and finally `client_path`
// (and, without MGX_CLIENT_DIR, `client_dir`) in the settings. Answers the client executable's path.
// The manifest's version is used trimmed of white space at both ends (for ".ver" and the marker).
// The marker is deleted before the unpack starts and written only once the unpack has succeeded.
// One install runs at a time in the process: a call made while one runs waits for it and answers
// what it answered (a page that fires twice gets one download); its own options are then unused.
asio::awaitable<Result<std::string>> install_client(core::AppHandle app, InstallOptions options);

}  // namespace client
