// The resource-cache sync against the standard tools doing the same work, both fetching the same
// files from the same loopback storage in the same run:
//  1. everything missing (2,000 files of 256 KiB and 20 of 8 MiB by default): the sync (manifest,
//     downloads eight at a time, SHA-1) against `curl --parallel --parallel-max 8` followed by
//     `openssl sha1` over the files;
//  2. nothing missing over a 50,000-entry manifest: the sync against `curl` of the manifest plus
//     `find CACHE -type f -printf '%s %f\n'`.
// Each sync runs in a child process of its own; its peak resident memory is printed.
//
//   bench_sync [--small N] [--large N] [--present N] [--runs N] [--work DIR]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "child.hpp"
#include "null_app.hpp"
#include "client/sync.hpp"
#include "common/digest.hpp"
#include "common/runtime.hpp"
#include "core/application.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "devservices/server.hpp"
#include "devservices/storage.hpp"

namespace fs = std::filesystem;

namespace {

using bench::ChildResult;
using bench::median;
using bench::run_child;

struct Options {
  unsigned small = 2000;
  unsigned large = 20;
  unsigned present = 50000;
  unsigned runs = 3;
  fs::path work;
};

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "bench_sync: %s\n", msg.c_str());
  std::exit(2);
}

struct Listed {
  std::string h;
  std::uint64_t s;
};

// Files of noise named by their SHA-1, made once and kept in the work folder between runs.
std::vector<Listed> make_files(const fs::path& dir, unsigned count, std::uint64_t size, std::uint64_t seed) {
  const fs::path list = dir / ("list-" + std::to_string(count) + "-" + std::to_string(size));
  std::vector<Listed> out;
  if (std::ifstream in(list); in) {
    Listed l;
    while (in >> l.h >> l.s) out.push_back(l);
    if (out.size() == count) return out;
    out.clear();
  }
  std::mt19937_64 rng(seed);
  std::string buf(size, '\0');
  for (unsigned i = 0; i < count; ++i) {
    for (std::size_t at = 0; at + 8 <= buf.size(); at += 8) {
      std::uint64_t r = rng();
      std::memcpy(buf.data() + at, &r, 8);
    }
    common::Sha1 d;
    d.update(buf);
    Listed l{d.hex(), size};
    std::ofstream(dir / ("cache_" + l.h), std::ios::binary).write(buf.data(), static_cast<std::streamsize>(size));
    out.push_back(l);
  }
  std::ofstream o(list);
  for (const auto& l : out) o << l.h << ' ' << l.s << '\n';
  return out;
}

std::string manifest_json(const std::vector<Listed>& files) {
  std::string m = "{\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) m += ',';
    m += "{\"h\":\"" + files[i].h + "\",\"s\":" + std::to_string(files[i].s) + "}";
  }
  return m + "]}";
}

int child_sync(const std::string& storage_base) {
  common::Runtime rt(2, 2);
  auto app = std::make_shared<bench::NullApp>();
  client::SyncOptions o = client::default_sync_options();
  o.storage_base = storage_base;
  o.game_running = [] { return false; };
  std::promise<Result<std::uint64_t>> done;
  auto fut = done.get_future();
  rt.spawn([](std::shared_ptr<bench::NullApp> a, client::SyncOptions opts,
              std::promise<Result<std::uint64_t>> p) -> asio::awaitable<void> {
    auto syncing = client::sync_server_files(std::move(a), std::move(opts));
    p.set_value(co_await std::move(syncing));
  }(app, std::move(o), std::move(done)));
  auto r = fut.get();
  if (!r) {
    std::fprintf(stderr, "sync failed: %s\n", r.error().c_str());
    return 1;
  }
  bench::write_own_peak();
  return 0;
}

bool exited_ok(const ChildResult& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child-sync") == 0) return child_sync(argv[2]);

  Options o;
  const char* tmp = std::getenv("TMPDIR");
  o.work = fs::path(tmp && *tmp ? tmp : "/tmp") / "mgx-bench-sync";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--small") o.small = static_cast<unsigned>(std::stoul(argv[i + 1]));
    else if (k == "--large") o.large = static_cast<unsigned>(std::stoul(argv[i + 1]));
    else if (k == "--present") o.present = static_cast<unsigned>(std::stoul(argv[i + 1]));
    else if (k == "--runs") o.runs = static_cast<unsigned>(std::stoul(argv[i + 1]));
    else if (k == "--work") o.work = argv[i + 1];
    else die("unknown option " + k);
  }
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
  std::printf("warning: this build has sanitizers or assertions on; build the bench in Release\n");
#endif
  const fs::path files_dir = o.work / "files";
  fs::create_directories(files_dir);
  std::printf("making the files in %s ...\n", files_dir.c_str());
  std::fflush(stdout);
  std::vector<Listed> files = make_files(files_dir, o.small, 256 << 10, 1);
  auto large = make_files(files_dir, o.large, 8 << 20, 2);
  files.insert(files.end(), large.begin(), large.end());
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes += f.s;

  devservices::Server server(devservices::Server::Options{0, 8, false});
  devservices::Storage storage(server);
  server.serve_folder(files_dir, "/sc/");
  storage.put_json("/launcher/server.json",
                   "{\"server\":\"127.0.0.1:1\",\"vps\":\"" + server.base_url() + "/vps\"}");
  server.set_content("/vps/sync", std::string("{\"ok\":true}"), "application/json");
  const std::string base = storage.base_url();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path launcher = o.work / "launcher";
  const fs::path client = launcher / "client";
  const fs::path cache = client / "data" / "server-cache";
  const fs::path tools = o.work / "tools";
  const std::vector<std::string> child_env = {"MGX_CLIENT_DIR=" + client.string(),
                                              "XDG_CONFIG_HOME=" + (launcher / "config").string(),
                                              "XDG_DATA_HOME=" + (launcher / "data").string()};
  auto reset_launcher = [&] {
    fs::remove_all(launcher);
    fs::create_directories(client);
    std::ofstream(client / "Marrowgate.exe") << "MZ";
  };

  // 1. Everything missing.
  storage.put_json("/sc/manifest.json", manifest_json(files));
  std::printf("all missing: %zu files, %.1f MiB\n", files.size(), static_cast<double>(bytes) / (1 << 20));
  std::vector<double> ours, theirs;
  long peak_kib = 0;
  for (unsigned run = 1; run <= o.runs; ++run) {
    reset_launcher();
    fs::remove_all(tools);
    fs::create_directories(tools / "out");
    ::sync();
    auto s = run_child({self, "--child-sync", base}, child_env);
    if (!exited_ok(s)) die("the sync failed");
    for (const auto& f : {files.front(), files.back()})
      if (fs::file_size(cache / ("cache_" + f.h)) != f.s) die("the sync left a file out");
    peak_kib = std::max(peak_kib, s.peak_kib);
    ::sync();

    {
      std::ofstream cfg(tools / "urls.txt");
      for (const auto& f : files) cfg << "url = \"" << base << "/sc/cache_" << f.h << "\"\noutput = \"" << (tools / "out").string() << "/cache_" << f.h << "\"\n";
    }
    auto c = run_child({"curl", "-s", "--no-progress-meter", "-f", "--parallel", "--parallel-max", "8", "-K", (tools / "urls.txt").string()});
    std::vector<std::string> sha = {"openssl", "sha1"};
    for (const auto& f : files) sha.push_back((tools / "out" / ("cache_" + f.h)).string());
    auto d = run_child(sha, {}, tools / "digests.txt");
    if (!exited_ok(c) || !exited_ok(d)) die("a standard tool failed");
    const double t = c.seconds + d.seconds;
    ours.push_back(s.seconds);
    theirs.push_back(t);
    std::printf("run %u: sync %.2f s (peak RSS %.1f MiB) | curl %.2f s + openssl %.2f s = %.2f s | ratio %.3f\n", run,
                s.seconds, static_cast<double>(s.peak_kib) / 1024, c.seconds, d.seconds, t, s.seconds / t);
    std::fflush(stdout);
  }
  const double ratio_missing = median(ours) / median(theirs);

  // 2. Nothing missing over a large manifest: the cache holds every listed file already.
  std::vector<Listed> present;
  reset_launcher();
  fs::create_directories(cache);
  {
    std::mt19937_64 rng(3);
    for (unsigned i = 0; i < o.present; ++i) {
      char hex[41];
      std::snprintf(hex, sizeof hex, "%016llx%016llx%08x", static_cast<unsigned long long>(rng()),
                    static_cast<unsigned long long>(rng()), static_cast<unsigned>(i));
      present.push_back({hex, 1});
      std::ofstream(cache / ("cache_" + present.back().h)) << 'x';
    }
  }
  storage.put_json("/sc/manifest.json", manifest_json(present));
  std::printf("all present: %u entries\n", o.present);
  ours.clear();
  theirs.clear();
  for (unsigned run = 1; run <= o.runs; ++run) {
    auto s = run_child({self, "--child-sync", base}, child_env);
    if (!exited_ok(s)) die("the sync failed");
    peak_kib = std::max(peak_kib, s.peak_kib);
    auto c = run_child({"curl", "-s", "-f", "-o", (tools / "manifest.json").string(), base + "/sc/manifest.json"});
    auto f = run_child({"find", cache.string(), "-type", "f", "-printf", "%s %f\\n"}, {}, tools / "found.txt");
    if (!exited_ok(c) || !exited_ok(f)) die("a standard tool failed");
    const double t = c.seconds + f.seconds;
    ours.push_back(s.seconds);
    theirs.push_back(t);
    std::printf("run %u: sync %.3f s (peak RSS %.1f MiB) | curl %.3f s + find %.3f s = %.3f s | ratio %.3f\n", run,
                s.seconds, static_cast<double>(s.peak_kib) / 1024, c.seconds, f.seconds, t, s.seconds / t);
    std::fflush(stdout);
  }
  const double ratio_present = median(ours) / median(theirs);
  fs::remove_all(launcher);
  fs::remove_all(tools);

  std::printf("time ratio, all missing (sync / curl + openssl): %.3f (target <= 1.0)\n", ratio_missing);
  std::printf("time ratio, all present (sync / curl + find): %.3f (target <= 2.0)\n", ratio_present);
  std::printf("sync peak RSS: %.1f MiB (target < 64 MiB)\n", static_cast<double>(peak_kib) / 1024);
  return 0;
}
