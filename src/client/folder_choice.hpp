#pragma once
#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "core/application.hpp"
#include "core/state.hpp"

// Where the client lives and where the player wants it: the page asks both before the first
// install and when the folder is changed. Nothing here changes the disk or the settings.
namespace client {

// Reply of `client_location`.
struct ClientLocation {
  std::string dir;  // the client folder as text (U+FFFD for what is not UTF-8)
  bool installed = false;
  bool chosen = false;  // by the player (settings) or by the environment (MGX_CLIENT_DIR)
  std::uint64_t free = 0;
  std::uint64_t needed = 0;
};

common::json::Value to_json(const ClientLocation& location);

// What the page asks to have free before any manifest has been read.
inline constexpr std::uint64_t needed_without_manifest = 30ull << 30;
// Room beside the resource cache: the client itself.
inline constexpr std::uint64_t needed_beside_cache = 4ull << 30;

// The space the first manifest read asked for, kept for the rest of the process: once set it
// never changes, even when the manifest does.
class NeededBytes {
 public:
  std::optional<std::uint64_t> get() const;
  // Stores `value` unless a value is stored already; answers the stored one.
  std::uint64_t settle(std::uint64_t value);

 private:
  static constexpr std::uint64_t unset = ~std::uint64_t{0};
  std::atomic<std::uint64_t> m_value{unset};
};

NeededBytes& process_needed_bytes();

struct LocationOptions {
  std::optional<std::string> storage_base;  // none: the program's own
  NeededBytes* needed = nullptr;            // none: the process-wide value
};

// Never fails: unknown free space reads 0, an unreachable manifest the fixed 30 GiB.
asio::awaitable<ClientLocation> client_location(core::AppHandle app, LocationOptions options);

// The dialog's title and the sub-folder a pick may get, both the product's display name.
inline constexpr const char* folder_dialog_title = "Marrowgate";
inline constexpr const char* client_subfolder_name = "Marrowgate";

// Where the dialog opens: the parent of the current client folder (trailing separators dropped
// first) when it is an existing folder, else where the system chooses (none).
std::optional<std::filesystem::path> folder_dialog_start(const std::filesystem::path& client_dir);

// The folder that should hold the client for a picked folder: the pick itself when its name
// holds "marrowgate" (any ASCII case) or when it is empty (or cannot be listed) and is not a
// root; otherwise the pick joined with "Marrowgate".
std::filesystem::path client_folder_for_pick(const std::filesystem::path& picked);

// Shows the folder dialog on the pool for blocking work and answers the folder to use as text,
// or null when the player cancelled.
asio::awaitable<Result<common::json::Value>> pick_client_folder(core::AppHandle app);

}  // namespace client
