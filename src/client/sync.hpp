#pragma once
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "client/sync_download.hpp"
#include "common/result.hpp"
#include "core/application.hpp"

// Bringing the game server's resource cache up to date before a join.
namespace client {

// What a sync depends on beyond the disk and the network. The program uses the defaults; tests
// point the storage at loopback services and shorten the waits.
struct SyncOptions {
  // The storage base for the endpoints refresh and the manifest; none: the program's own.
  std::optional<std::string> storage_base;
  std::function<bool()> game_running;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  AttemptWait wait;                             // the pauses between attempts at one file
  std::chrono::milliseconds wait_unit{2000};    // the pause after attempt N is N units
  std::chrono::milliseconds report_every{250};  // the reporter's tick
  std::chrono::milliseconds done_delay{300};    // after the downloads, before "res_done"
  std::chrono::milliseconds sync_limit{300000};  // the "sync" request to the side service
};

// The program's options: the process probes, platform::free_disk_space and real sleeps.
SyncOptions default_sync_options();

// The cache folder of a client executable: its folder, "data", "server-cache".
std::filesystem::path cache_folder(const std::filesystem::path& client_exe);

// The "disk_full: " text when `free` is known and below the total plus 1 GiB: the whole GiB of
// the total plus two.
std::optional<std::string> sync_disk_full(std::uint64_t total, std::optional<std::uint64_t> free);

// One sync: answers the bytes the cache lacked (files given up included), 0 when it was skipped
// or nothing was missing or reachable. One sync runs at a time in the process, since two would
// write the same staging files: a call made while one runs waits for it and answers what it
// answered (its own options are then unused).
asio::awaitable<Result<std::uint64_t>> sync_server_files(core::AppHandle app, SyncOptions options);

}  // namespace client
