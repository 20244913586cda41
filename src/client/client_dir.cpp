#include "client/client_dir.hpp"

#include <cstdlib>
#include <system_error>

#include "common/text.hpp"
#include "core/page_errors.hpp"
#include "core/settings.hpp"
#include "platform/confined_files.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace client {

namespace page_error = core::page_error;
namespace fs = std::filesystem;

namespace {

fs::path per_user_folder(const ClientPlaces& places) {
  return places.local_app_data.value_or(fs::path(".")) / "Marrowgate" / "client";
}

}  // namespace

std::optional<std::string> client_dir_override() {
  const char* v = std::getenv(client_dir_env);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!common::is_valid_utf8(s)) return std::nullopt;
  return s;
}

ClientPlaces system_places() {
  ClientPlaces places;
  places.local_app_data = platform::local_app_data();
  if (auto exe = platform::executable_path(); exe && exe->has_parent_path() && exe->parent_path() != *exe)
    places.launcher_dir = exe->parent_path();
  return places;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

fs::path resolve_client_dir() { return resolve_client_dir(system_places()); }

fs::path resolve_client_dir(const ClientPlaces& places) {
  if (auto v = client_dir_override(); v && !common::trim(*v).empty()) return fs::path(*v);

  auto settings = core::load_settings();
  if (auto dir = common::trim(settings.client_dir); !dir.empty()) return fs::path(std::string(dir));

  fs::path per_user = per_user_folder(places);
  if (is_file(per_user / client_exe_name)) return per_user;

  if (places.launcher_dir) return *places.launcher_dir / "client";
  return per_user;
}

std::optional<fs::path> find_client_exe(std::string_view client_path) {
  return find_client_exe(client_path, system_places());
}

std::optional<fs::path> find_client_exe(std::string_view client_path, const ClientPlaces& places) {
  fs::path exe = resolve_client_dir(places) / client_exe_name;
  if (is_file(exe)) return exe;
  // Any value at all, blank included, pins the client to the overriding folder.
  if (client_dir_override()) return std::nullopt;
  if (!client_path.empty() && !core::client_path_unusable(client_path)) {
    fs::path stored{std::string(client_path)};
    if (is_file(stored)) return stored;
  }
  return find_candidate_client_exe(places);
}

std::optional<fs::path> find_candidate_client_exe() { return find_candidate_client_exe(system_places()); }

std::optional<fs::path> find_candidate_client_exe(const ClientPlaces& places) {
  if (places.launcher_dir) {
    for (auto p : {*places.launcher_dir / "client" / client_exe_name, *places.launcher_dir / client_exe_name})
      if (is_file(p)) return p;
  }
  if (places.local_app_data) {
    auto p = *places.local_app_data / "Marrowgate" / "client" / client_exe_name;
    if (is_file(p)) return p;
  }
  return std::nullopt;
}

std::optional<std::string> installed_version(const fs::path& folder) {
  auto text = platform::read_file(folder / version_marker_name);
  if (!text || !common::is_valid_utf8(*text)) return std::nullopt;
  return std::string(common::trim(*text));
}

Result<void> check_folder_writable(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return page_error::failure(page_error::folder_error, platform::os_error(ec.value()));
  fs::path probe = folder / write_probe_name;
  // Created afresh, never through a link: a link planted at the probe's name must not lead the
  // write to a file elsewhere. Whatever holds the name (a probe left by an interrupted check, such
  // a link) is deleted first, itself and not what it points to.
  auto written = platform::create_new_file(probe, "ok");
  if (!written && fs::exists(fs::symlink_status(probe, ec))) {
    if (auto removed = platform::remove_file(probe); !removed) return page_error::failure(page_error::folder_error, removed.error());
    written = platform::create_new_file(probe, "ok");
  }
  if (!written) return page_error::failure(page_error::folder_error, written.error());
  (void)platform::remove_file(probe);
  return {};
}

}  // namespace client
