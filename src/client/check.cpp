#include "client/check.hpp"

#include <mutex>
#include <vector>

#include "app/core_commands.hpp"
#include "client/client_dir.hpp"
#include "common/text.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"

namespace client {
namespace {

// Components as the comparison sees them: no empty names from doubled or trailing separators,
// no "." after the first component.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string s = part.string();
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

common::json::Value to_json(const ClientCheck& c) {
  common::json::Value v = common::json::Value::object();
  v["needed"] = c.needed;
  v["size"] = c.size;
  v["version"] = c.version;
  v["managed"] = c.managed;
  return v;
}

bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = components(path), f = components(folder);
  return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}

asio::awaitable<Result<ClientCheck>> check_client(core::AppHandle app, ManifestSources sources) {
  const std::string client_path = app::get_settings(app->state()).client_path;
  const std::filesystem::path dir = resolve_client_dir();
  const auto exe = find_client_exe(client_path);
  const bool managed = !exe || path_within(*exe, dir);

  auto fetching = fetch_client_manifest(std::move(sources));
  auto manifest = co_await std::move(fetching);
  if (!manifest) {
    if (exe && is_file(*exe)) co_return ClientCheck{false, 0, "", managed};
    co_return fail(manifest.error());
  }
  const bool installed = is_file(dir / client_exe_name);
  const auto version = installed_version(dir);
  // The marker holds the version trimmed, as the install writes it.
  const bool needed = managed && (!installed || !version || *version != common::trim(manifest->version));
  co_return ClientCheck{needed, manifest->size, manifest->version, managed};
}

asio::awaitable<Result<ClientCheck>> check_client(core::AppHandle app) {
  auto checking = check_client(std::move(app), client_manifest_sources());
  co_return co_await std::move(checking);
}

}  // namespace client
