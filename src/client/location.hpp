#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "core/state.hpp"

// The client folder as the page asks about it and chooses it before the first install.
namespace client {

// Reply of `client_info`.
struct ClientInfo {
  bool installed = false;
  std::optional<std::filesystem::path> path;
  bool managed = false;
  std::optional<std::string> version;
};

// Paths travel as their text; one that is not UTF-8 makes the reply fail when it is written.
common::json::Value to_json(const ClientInfo& info);

// The install folder chosen before the first install.
Result<void> set_client_dir(core::AppState& state, std::string_view dir);
ClientInfo client_info(core::AppState& state);

// Equal part by part: doubled separators and a separator at the end do not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace client
