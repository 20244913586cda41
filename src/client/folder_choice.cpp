#include "client/folder_choice.hpp"

#include <memory>
#include <mutex>
#include <system_error>

#include "app/endpoints.hpp"
#include "client/client_dir.hpp"
#include "client/seed_manifest.hpp"
#include "common/http_client.hpp"
#include "common/runtime.hpp"
#include "common/saturating.hpp"
#include "common/text.hpp"
#include "platform/disk.hpp"
#include "platform/folder_tree.hpp"

namespace client {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return common::utf8_lossy(p.string()); }

bool chosen_folder(core::AppState& state) {
  std::string stored;
  {
    std::lock_guard lock(state.settings_lock);
    stored = std::string(common::trim(state.settings.client_dir));
  }
  return !stored.empty() || client_dir_override().has_value();
}

asio::awaitable<std::uint64_t> needed_bytes(std::string storage_base, NeededBytes& needed) {
  if (auto known = needed.get()) co_return *known;
  common::HttpLimits limits;
  limits.total = std::chrono::seconds(15);
  auto http = std::make_unique<common::HttpClient>(limits);
  if (!http->build_result()) co_return needed_without_manifest;
  auto fetching = fetch_seed_manifest(*http, seed_manifest_sources(storage_base));
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return needed_without_manifest;
  std::uint64_t sum = needed_beside_cache;
  for (const auto& f : fetched->manifest.files) sum = common::saturating_add(sum, f.s);
  co_return needed.settle(sum);
}

// The last component of a path as the dialog gives it, a separator at its end ignored.
std::string last_component(const fs::path& p) {
  fs::path name = p.filename();
  if (name.empty() && p.has_relative_path()) name = p.parent_path().filename();
  return name.string();
}

}  // namespace

common::json::Value to_json(const ClientLocation& l) {
  common::json::Value v = common::json::Value::object();
  v["dir"] = l.dir;
  v["installed"] = l.installed;
  v["chosen"] = l.chosen;
  v["free"] = l.free;
  v["needed"] = l.needed;
  return v;
}

std::optional<std::uint64_t> NeededBytes::get() const {
  const std::uint64_t v = m_value.load();
  if (v == unset) return std::nullopt;
  return v;
}

std::uint64_t NeededBytes::settle(std::uint64_t value) {
  // The sum always holds 4 GiB, so it never equals the unset mark unless it saturated; a
  // saturated sum is kept one below.
  if (value == unset) --value;
  std::uint64_t expected = unset;
  if (m_value.compare_exchange_strong(expected, value)) return value;
  return expected;
}

NeededBytes& process_needed_bytes() {
  static NeededBytes needed;
  return needed;
}

asio::awaitable<ClientLocation> client_location(core::AppHandle app, LocationOptions options) {
  const fs::path dir = resolve_client_dir();
  ClientLocation l;
  l.dir = path_text(dir);
  l.chosen = chosen_folder(app->state());
  l.installed = is_file(dir / client_exe_name);
  l.free = platform::free_disk_space(dir).value_or(0);
  NeededBytes& needed = options.needed ? *options.needed : process_needed_bytes();
  auto asking = needed_bytes(options.storage_base ? *options.storage_base : app::storage_base(), needed);
  l.needed = co_await std::move(asking);
  co_return l;
}

std::optional<fs::path> folder_dialog_start(const fs::path& given) {
  // "/games/client/" names the same folder as "/games/client" (a move may store it so), whose
  // parent is "/games", not the folder itself.
  std::string text = given.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path client_dir(text);
  if (!client_dir.has_relative_path()) return std::nullopt;
  const fs::path parent = client_dir.parent_path();
  std::error_code ec;
  if (parent.empty() || parent == client_dir || !fs::is_directory(parent, ec)) return std::nullopt;
  return parent;
}

fs::path client_folder_for_pick(const fs::path& picked) {
  const std::string name = common::to_lower_ascii(last_component(picked));
  const bool is_root = !picked.has_relative_path();
  if (name.find("marrowgate") != std::string::npos || (!is_root && platform::folder_is_empty(picked).value_or(true))) return picked;
  return picked / client_subfolder_name;
}

asio::awaitable<Result<common::json::Value>> pick_client_folder(core::AppHandle app) {
  const fs::path current = resolve_client_dir();
  auto job = [app, start = folder_dialog_start(current)]() -> Result<std::optional<fs::path>> {
    return app->pick_folder(folder_dialog_title, start);
  };
  auto picking = common::Runtime::shared().run_blocking(job);
  const Result<std::optional<fs::path>> picked = co_await std::move(picking);
  if (!picked) co_return fail(picked.error());
  if (!*picked) co_return nullptr;
  co_return common::json::Value(path_text(client_folder_for_pick(**picked)));
}

}  // namespace client
