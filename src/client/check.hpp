#pragma once
#include <asio.hpp>
#include <cstdint>
#include <filesystem>
#include <string>

#include "client/manifest.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "core/application.hpp"

namespace client {

// Reply of `check_client`.
struct ClientCheck {
  bool needed = false;
  std::uint64_t size = 0;
  std::string version;
  bool managed = false;

  bool operator==(const ClientCheck&) const = default;
};

common::json::Value to_json(const ClientCheck& c);

// Whether `path` lies in `folder`, compared whole component by whole component, bytes exact.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// Compares the manifest with what the client folder holds. A client outside the client folder
// (found through a stored `client_path`) is never reported as needing an update, and an installed
// client keeps working while the manifest cannot be read.
asio::awaitable<Result<ClientCheck>> check_client(core::AppHandle app, ManifestSources sources);
asio::awaitable<Result<ClientCheck>> check_client(core::AppHandle app);

}  // namespace client
