#include "client/self_update.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "app/endpoints.hpp"
#include "common/digest.hpp"
#include "common/http_client.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "core/log.hpp"
#include "core/page_errors.hpp"
#include "core/process_probes.hpp"
#include "core/product.hpp"
#include "core/progress.hpp"
#include "platform/confined_files.hpp"
#include "platform/folder_tree.hpp"
#include "platform/folders.hpp"
#include "platform/processes.hpp"
#include "platform/windows_program.hpp"

namespace client {

namespace fs = std::filesystem;
namespace page_error = core::page_error;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto update_event_interval = std::chrono::milliseconds(200);

std::uint64_t piece_value(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

void emit_update(const core::AppHandle& app, std::uint64_t done, std::uint64_t total, double speed, std::uint64_t eta) {
  core::emit_client_progress(app, core::ClientProgress{"self_update", done, total, speed, eta});
}

// The download into the installer file, fed from the HTTP client's transfer thread.
struct InstallerDownload {
  fs::path folder;
  std::string name;
  std::uint64_t size = 0;
  core::AppHandle app;

  platform::File file;
  common::Sha256 digest;
  std::uint64_t done = 0;
  Clock::time_point start;
  Clock::time_point last_event;

  Result<void> open() {
    // Whatever holds the name (an older installer, a link planted there) goes first, itself; the
    // new file is then created where no link is followed.
    (void)platform::remove_file(folder / name);
    auto opened = platform::open_for_write_below(folder, name, true);
    if (!opened) return page_error::failure(page_error::install_failed, opened.error());
    file = std::move(*opened);
    start = Clock::now();
    last_event = start;
    return {};
  }

  Result<void> chunk(std::span<const char> bytes) {
    if (auto r = file.write_all(bytes); !r) return page_error::failure(page_error::install_failed, r.error());
    digest.update(bytes);
    done += bytes.size();
    auto now = Clock::now();
    if (now - last_event >= update_event_interval) {
      last_event = now;
      double secs = std::max(std::chrono::duration<double>(now - start).count(), 0.001);
      double speed = static_cast<double>(done) / secs;
      emit_update(app, done, size, speed, core::eta_seconds(size, done, speed));
    }
    return {};
  }
};

}  // namespace

Result<LauncherManifest> read_launcher_manifest(const common::json::Value& v) {
  LauncherManifest m;
  common::json::Record r(v, "struct LauncherManifest", {"version", "url", "size", "sha256"}, 4);
  r.text(0, m.version, true).text(1, m.url, true).u64(2, m.size, true).text(3, m.sha256, true);
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return m;
}

Result<LauncherManifest> parse_launcher_manifest(std::string_view text) {
  return common::json::parse_record(text, read_launcher_manifest);
}

common::json::Value to_json(const LauncherUpdate& u) {
  common::json::Value v = common::json::Value::object();
  v["available"] = u.available;
  v["current"] = u.current;
  v["version"] = u.version;
  v["size"] = u.size;
  return v;
}

std::vector<std::uint64_t> parse_version(std::string_view text) {
  text = common::trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::uint64_t> out;
  for (;;) {
    auto dot = text.find('.');
    out.push_back(piece_value(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

bool version_newer(std::string_view offered, std::string_view current) {
  // Lexicographic order of the lists is exactly "first difference decides, a longer list wins".
  return parse_version(offered) > parse_version(current);
}

Result<std::string> installer_file_name(std::string_view version) {
  bool plain = version.find("..") == std::string_view::npos;
  for (char c : version) {
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) plain = false;
  }
  if (!plain) return page_error::failure(page_error::download_failed, "launcher manifest: the version is not a plain name");
  return "Marrowgate-Setup-" + std::string(version) + ".exe";
}

std::string launcher_manifest_url() { return app::storage_url("/launcher/manifest.json"); }

asio::awaitable<std::optional<LauncherManifest>> fetch_launcher_manifest(std::string url) {
  common::HttpLimits limits;
  limits.total = std::chrono::seconds(15);
  common::HttpClient http(limits);
  if (!http.build_result()) co_return std::nullopt;
  common::HttpRequest req;
  req.url = std::move(url);
  req.error_for_status = true;
  auto fetching = http.fetch(std::move(req));
  auto resp = co_await std::move(fetching);
  if (!resp) co_return std::nullopt;
  auto manifest = parse_launcher_manifest(resp->body);
  if (!manifest) co_return std::nullopt;
  co_return std::move(*manifest);
}

asio::awaitable<std::optional<LauncherManifest>> fetch_launcher_manifest() {
  auto fetching = fetch_launcher_manifest(launcher_manifest_url());
  co_return co_await std::move(fetching);
}

asio::awaitable<LauncherUpdate> check_launcher_update(std::string manifest_url) {
  auto fetching = fetch_launcher_manifest(std::move(manifest_url));
  auto manifest = co_await std::move(fetching);
  LauncherUpdate u;
  u.current = core::launcher_version;
  if (!manifest) co_return u;
  u.available = version_newer(manifest->version, core::launcher_version);
  u.version = manifest->version;
  u.size = manifest->size;
  co_return u;
}

asio::awaitable<LauncherUpdate> check_launcher_update() {
  auto checking = check_launcher_update(launcher_manifest_url());
  co_return co_await std::move(checking);
}

SelfUpdateOptions default_self_update_options() {
  SelfUpdateOptions o;
  o.manifest_url = launcher_manifest_url();
  return o;
}

asio::awaitable<Result<void>> install_launcher_update(core::AppHandle app, SelfUpdateOptions options) {
  if (core::game_process_running()) co_return page_error::failure(page_error::game_running);
  auto fetching = fetch_launcher_manifest(options.manifest_url);
  auto manifest = co_await std::move(fetching);
  if (!manifest) co_return page_error::failure(page_error::download_failed, "launcher manifest");
  if (!version_newer(manifest->version, core::launcher_version)) co_return Result<void>{};
  // The name is made of text a server sends: it is checked before anything is written or fetched.
  auto name = installer_file_name(manifest->version);
  if (!name) co_return fail(name.error());

  core::log_line(std::string("self-update: ") + core::launcher_version + " -> " + manifest->version);
  auto tmp = platform::temp_dir();
  if (!tmp) co_return page_error::failure(page_error::install_failed, "no temporary folder");
  // The installer is checked here and then run: no other user may be able to swap it in between.
  const fs::path folder = *tmp / "Marrowgate-update";
  if (auto r = platform::ensure_private_folder(folder); !r) co_return page_error::failure(page_error::install_failed, r.error());

  common::HttpLimits limits;
  limits.connect = std::chrono::seconds(15);
  limits.read_idle = std::chrono::seconds(60);
  auto http = std::make_unique<common::HttpClient>(limits);
  if (auto built = http->build_result(); !built) co_return fail(built.error());

  auto download = std::make_shared<InstallerDownload>();
  download->folder = folder;
  download->name = *name;
  download->size = manifest->size;
  download->app = app;
  common::HttpRequest req;
  req.url = manifest->url;
  req.error_for_status = true;
  common::BodySink sink = [download](std::span<const char> bytes) -> Result<void> {
    if (!download->file.is_open()) return page_error::failure(page_error::install_failed, "installer file not open");
    return download->chunk(bytes);
  };
  std::function<Result<void>(const common::HttpResponse&)> on_head = [download](const common::HttpResponse&) {
    return download->open();
  };
  auto transfer = http->stream(std::move(req), std::move(sink), std::move(on_head));
  auto result = co_await std::move(transfer);
  http.reset();
  if (!result) {
    (void)download->file.close();
    if (result.error().kind == common::HttpErrorKind::refused) co_return fail(result.error().text);
    co_return page_error::failure(page_error::download_failed, result.error().text);
  }
  if (!download->file.is_open()) {
    if (auto r = download->open(); !r) co_return fail(r.error());
  }
  // Only its owner may run (or change) the program that is about to be started.
  if (auto r = download->file.set_mode(0700); !r) co_return page_error::failure(page_error::install_failed, r.error());
  if (auto r = download->file.close(); !r) co_return page_error::failure(page_error::install_failed, r.error());

  const fs::path installer = folder / *name;
  const std::string digest = download->digest.hex();
  if (digest.size() != manifest->sha256.size() || !common::iequals_ascii(digest, manifest->sha256)) {
    (void)platform::remove_file(installer);
    co_return page_error::failure(page_error::download_failed, "launcher checksum mismatch");
  }
  emit_update(app, manifest->size, manifest->size, 0, 0);

  auto argv = platform::windows_program_argv(installer, {"/S", "/UPDATE", "/R"});
  platform::SpawnOptions spawn;
  spawn.program = argv.front();
  spawn.args.assign(argv.begin() + 1, argv.end());
  if (auto started = platform::spawn_detached(spawn); !started)
    co_return page_error::failure(page_error::install_failed, started.error());

  core::log_line("self-update: installer started, exiting");
  auto pause = common::sleep_for(options.exit_delay);
  co_await std::move(pause);
  app->exit(0);
  co_return Result<void>{};
}

}  // namespace client
