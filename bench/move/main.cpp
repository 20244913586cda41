// Moving an installed client between volumes (a folder on the disk to /dev/shm) against the
// standard tools doing the same work, cp -a and then rm -rf of the same tree, in the same run;
// the same-volume move (a rename); and the launcher installer's download with its SHA-256 check
// against curl -o followed by openssl dgst -sha256 of the same file. Each of our operations runs
// in a child process of its own, so that its peak resident memory is its own.
//
//   bench_move [--size-mib N] [--files N] [--runs N] [--installer-mib N] [--work DIR]
// Defaults: a client of 512 MiB in 2000 files, a 100 MiB installer, 3 runs.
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
#include "client/move.hpp"
#include "client/self_update.hpp"
#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "core/application.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "devservices/server.hpp"
#include "devservices/storage.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::ChildResult;
using bench::median;
using bench::run_child;

struct Options {
  std::uint64_t size_mib = 512;
  unsigned files = 2000;
  unsigned runs = 3;
  std::uint64_t installer_mib = 100;
  fs::path work;
};

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "bench_move: %s\n", msg.c_str());
  std::exit(2);
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void write_noise(const fs::path& path, std::uint64_t size, std::mt19937_64& rng, const std::string& head = {}) {
  std::ofstream out(path, std::ios::binary);
  out << head;
  std::string buf(1 << 16, '\0');
  while (size > 0) {
    for (std::size_t i = 0; i < buf.size(); i += 8) {
      std::uint64_t r = rng();
      std::memcpy(buf.data() + i, &r, 8);
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, buf.size()));
    out.write(buf.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
  if (!out) die("cannot write " + path.string());
}

// A client tree: "Marrowgate.exe" and the files spread over nested folders, a few large ones and
// many small ones, as a game client holds.
void build_client(const fs::path& dir, const Options& o) {
  std::mt19937_64 rng(42);
  fs::create_directories(dir);
  write_noise(dir / "Marrowgate.exe", 4 << 20, rng);
  std::uint64_t left = (o.size_mib << 20) - (4 << 20);
  const unsigned big = 8;
  const std::uint64_t small_total = left / 4;
  for (unsigned i = 0; i < o.files - 1; ++i) {
    fs::path sub = dir / ("data" + std::to_string(i % 16)) / ("pack" + std::to_string(i % 5));
    fs::create_directories(sub);
    std::uint64_t size = i < big ? (left - small_total) / big : small_total / (o.files - 1 - big);
    write_noise(sub / ("file" + std::to_string(i) + ".bin"), size, rng);
  }
}

bool ok(const ChildResult& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

// An application without pages: events go nowhere, as when no window listens.
template <class T>
T run_on(common::Runtime& rt, asio::awaitable<T> task) {
  std::promise<T> done;
  auto fut = done.get_future();
  rt.spawn([](asio::awaitable<T> t, std::promise<T> p) -> asio::awaitable<void> { p.set_value(co_await std::move(t)); }(
      std::move(task), std::move(done)));
  return fut.get();
}

// Names `dir` as the client folder in the "settings.json" of the data folder under `config`, as a
// player's choice does (the move refuses to run while MGX_CLIENT_DIR fixes the folder).
void name_client_dir(const fs::path& config, const fs::path& dir) {
  core::Settings s = core::default_settings();
  s.client_dir = dir.string();
  fs::create_directories(config / "Marrowgate");
  std::ofstream(config / "Marrowgate" / "settings.json") << common::json::pretty(core::to_json(s)).value();
}

// Moves the client folder of "settings.json" to `dest`; the move's own time, without the process's
// start and end, goes to MGX_BENCH_TIME_FILE when it is set.
int child_move(const std::string& dest) {
  auto app = std::make_shared<bench::NullApp>();
  auto start = Clock::now();
  auto r = run_on(common::Runtime::shared(), client::move_client_dir(app, dest));
  double took = secs(Clock::now() - start);
  if (!r) {
    std::fprintf(stderr, "move failed: %s\n", r.error().c_str());
    return 1;
  }
  if (const char* file = std::getenv("MGX_BENCH_TIME_FILE")) std::ofstream(file) << took;
  bench::write_own_peak();
  return 0;
}

int child_update(const std::string& manifest_url) {
  auto app = std::make_shared<bench::NullApp>();
  client::SelfUpdateOptions o;
  o.manifest_url = manifest_url;
  o.exit_delay = std::chrono::milliseconds(0);
  auto r = run_on(common::Runtime::shared(), client::install_launcher_update(app, o));
  if (!r) {
    std::fprintf(stderr, "update failed: %s\n", r.error().c_str());
    return 1;
  }
  bench::write_own_peak();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child-move") == 0) return child_move(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--child-update") == 0) return child_update(argv[2]);

  Options o;
  const char* tmp = std::getenv("TMPDIR");
  o.work = fs::path(tmp && *tmp ? tmp : "/var/tmp") / "mgx-bench-move";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--size-mib") o.size_mib = std::stoull(argv[i + 1]);
    else if (k == "--files") o.files = static_cast<unsigned>(std::stoul(argv[i + 1]));
    else if (k == "--runs") o.runs = static_cast<unsigned>(std::stoul(argv[i + 1]));
    else if (k == "--installer-mib") o.installer_mib = std::stoull(argv[i + 1]);
    else if (k == "--work") o.work = argv[i + 1];
    else die("unknown option " + k);
  }
  if (o.files < 16 || o.size_mib < 8) die("at least 16 files and 8 MiB");
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
  std::printf("warning: this build has sanitizers or assertions on; build the bench in Release\n");
#endif
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  fs::remove_all(o.work);
  fs::create_directories(o.work);
  const fs::path shm = fs::path("/dev/shm") / ("mgx-bench-move-" + std::to_string(::getpid()));
  fs::create_directories(shm);
  const fs::path pristine = o.work / "pristine";
  build_client(pristine, o);
  std::printf("client: %llu MiB, %u files; %s -> %s\n", static_cast<unsigned long long>(o.size_mib), o.files,
              o.work.c_str(), shm.c_str());

  std::vector<double> ours, theirs, renames;
  long peak_kib = 0;
  for (unsigned run = 1; run <= o.runs; ++run) {
    const fs::path ours_src = o.work / "ours", tools_src = o.work / "tools";
    if (run_child({"cp", "-a", pristine.string(), ours_src.string()}).status != 0) die("cp failed");
    if (run_child({"cp", "-a", pristine.string(), tools_src.string()}).status != 0) die("cp failed");
    ::sync();

    const fs::path config = o.work / "config";
    name_client_dir(config, ours_src);
    auto move = run_child({self, "--child-move", (shm / "ours").string()}, {"XDG_CONFIG_HOME=" + config.string()});
    if (!ok(move) || fs::exists(ours_src) || !fs::exists(shm / "ours" / "Marrowgate.exe")) die("the move failed");
    peak_kib = std::max(peak_kib, move.peak_kib);
    fs::remove_all(shm / "ours");
    ::sync();

    auto cp = run_child({"cp", "-a", tools_src.string(), (shm / "tools").string()});
    auto rm = run_child({"rm", "-rf", tools_src.string()});
    if (!ok(cp) || !ok(rm)) die("a standard tool failed");
    fs::remove_all(shm / "tools");
    ours.push_back(move.seconds);
    theirs.push_back(cp.seconds + rm.seconds);

    // Within the disk: a rename, timed inside the child from its start to its end.
    if (run_child({"cp", "-a", pristine.string(), ours_src.string()}).status != 0) die("cp failed");
    const fs::path time_file = o.work / "rename-time";
    name_client_dir(config, ours_src);
    auto rename = run_child({self, "--child-move", (o.work / "renamed").string()},
                            {"XDG_CONFIG_HOME=" + config.string(), "MGX_BENCH_TIME_FILE=" + time_file.string()});
    if (!ok(rename) || !fs::exists(o.work / "renamed" / "Marrowgate.exe")) die("the rename failed");
    fs::remove_all(o.work / "renamed");
    double rename_seconds = 0;
    std::ifstream(time_file) >> rename_seconds;
    renames.push_back(rename_seconds);
    std::printf("run %u: move %.2f s (peak RSS %.1f MiB) | cp -a %.2f s + rm -rf %.2f s | ratio %.3f | same-disk move %.3f s\n",
                run, move.seconds, static_cast<double>(move.peak_kib) / 1024, cp.seconds, rm.seconds,
                move.seconds / (cp.seconds + rm.seconds), rename_seconds);
    std::fflush(stdout);
  }
  fs::remove_all(shm);

  // The installer: a script that only ends (so that starting it costs nothing) padded to size.
  std::mt19937_64 rng(7);
  const fs::path installer = o.work / "setup.bin";
  write_noise(installer, o.installer_mib << 20, rng, "#!/bin/true\n");
  std::string digest;
  {
    common::Sha256 d;
    std::ifstream in(installer, std::ios::binary);
    std::string buf(1 << 20, '\0');
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      d.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    digest = d.hex();
  }
  devservices::Server server;
  devservices::Storage storage(server);
  storage.put_file("/files/setup.exe", installer);
  storage.put_json("/launcher/manifest.json", "{\"version\":\"9.9.9\",\"url\":\"" + storage.url("/files/setup.exe") +
                                                  "\",\"size\":" + std::to_string(fs::file_size(installer)) +
                                                  ",\"sha256\":\"" + digest + "\"}");
  std::vector<double> dl_ours, dl_theirs;
  long dl_peak = 0;
  for (unsigned run = 1; run <= o.runs; ++run) {
    const fs::path tmpdir = o.work / "tmp";
    fs::remove_all(tmpdir);
    fs::create_directories(tmpdir);
    auto update = run_child({self, "--child-update", storage.url("/launcher/manifest.json")},
                            {"TMPDIR=" + tmpdir.string(), "XDG_CONFIG_HOME=" + (o.work / "config").string()});
    if (!ok(update)) die("the update failed");
    dl_peak = std::max(dl_peak, update.peak_kib);
    const fs::path out = o.work / "curl.bin";
    auto c = run_child({"curl", "-s", "-f", "-o", out.string(), storage.url("/files/setup.exe")});
    auto d = run_child({"openssl", "dgst", "-sha256", "-out", (o.work / "digest").string(), out.string()});
    if (!ok(c) || !ok(d)) die("curl or openssl failed");
    fs::remove(out);
    dl_ours.push_back(update.seconds);
    dl_theirs.push_back(c.seconds + d.seconds);
    std::printf("installer run %u: update %.2f s (peak RSS %.1f MiB) | curl %.2f s + openssl %.2f s | ratio %.3f\n", run,
                update.seconds, static_cast<double>(update.peak_kib) / 1024, c.seconds, d.seconds,
                update.seconds / (c.seconds + d.seconds));
    std::fflush(stdout);
  }
  fs::remove_all(o.work);

  std::printf("move time ratio (move / cp -a + rm -rf): %.3f (target <= 1.1)\n", median(ours) / median(theirs));
  std::printf("move peak RSS: %.1f MiB (target < 64 MiB)\n", static_cast<double>(peak_kib) / 1024);
  std::printf("same-disk move (the move alone): %.4f s (target well under 0.1 s)\n", median(renames));
  std::printf("installer time ratio (update / curl + openssl): %.3f (target <= 1.1)\n", median(dl_ours) / median(dl_theirs));
  std::printf("update peak RSS: %.1f MiB\n", static_cast<double>(dl_peak) / 1024);
  return 0;
}
