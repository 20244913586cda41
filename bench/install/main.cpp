// The client install (download, SHA-256 check, unpack) against the standard tools doing the same
// work one after the other: curl -o, openssl dgst -sha256, unzip -q. Both sides fetch the same
// archive from the same loopback storage in the same run. Prints the time ratio and the peak
// resident memory of the install, which runs in a child process of its own.
//
//   bench_install [--size-mib N] [--files N] [--runs N] [--work DIR]
// --size-mib is the archive's size (default 512), --files its file count (default 2000).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "child.hpp"
#include "null_app.hpp"
#include "client/install.hpp"
#include "common/digest.hpp"
#include "common/runtime.hpp"
#include "core/application.hpp"
#include "core/state.hpp"
#include "devservices/server.hpp"
#include "devservices/storage.hpp"

namespace fs = std::filesystem;

namespace {

using bench::ChildResult;
using bench::median;
using bench::run_child;

struct Options {
  std::uint64_t size_mib = 512;
  unsigned files = 2000;
  unsigned runs = 3;
  fs::path work;
};

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "bench_install: %s\n", msg.c_str());
  std::exit(2);
}

// Half of the files are text-like (they deflate to about a third), half are noise (stored as they
// are), roughly as a game client's executables, scripts and packed assets mix.
void write_source_file(const fs::path& path, std::uint64_t size, bool compressible, std::mt19937_64& rng) {
  std::ofstream out(path, std::ios::binary);
  std::string buf;
  buf.reserve(1 << 16);
  static const char* const words[] = {"marrow", "gate",  "client", "asset", "vehicle", "stream", "texture",
                                      "ped",    "world", "script", "native", "resource", "0x1f",  "\n"};
  while (size > 0) {
    buf.clear();
    while (buf.size() < (1u << 16)) {
      std::uint64_t r = rng();
      if (compressible) {
        buf += words[r % 14];
        buf += static_cast<char>('a' + (r >> 8) % 26);
        buf += ' ';
      } else {
        buf.append(reinterpret_cast<const char*>(&r), sizeof r);
      }
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, buf.size()));
    out.write(buf.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
  if (!out) die("cannot write " + path.string());
}

fs::path build_archive(const Options& o) {
  fs::path archive = o.work / ("client-" + std::to_string(o.size_mib) + "m-" + std::to_string(o.files) + ".zip");
  if (fs::exists(archive)) return archive;
  std::printf("building %s ...\n", archive.c_str());
  std::fflush(stdout);
  fs::path src = o.work / "source";
  fs::remove_all(src);
  std::mt19937_64 rng(20240611);
  // The noise half is stored as is and the text half deflates to about a quarter: this much
  // content makes an archive of about the size asked for.
  std::uint64_t total = (o.size_mib << 20) * 8 / 5;
  std::uint64_t each = total / o.files;
  std::vector<std::pair<std::string, fs::path>> entries;
  for (unsigned i = 0; i < o.files; ++i) {
    std::string name = "data/pack" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".bin";
    fs::path p = src / name;
    fs::create_directories(p.parent_path());
    // Sizes vary from a quarter to seven quarters of the mean.
    std::uint64_t size = each / 4 + rng() % (each * 3 / 2 + 1);
    write_source_file(p, size, i % 2 == 0, rng);
    entries.emplace_back(name, p);
  }
  fs::path exe = src / "Marrowgate.exe";
  write_source_file(exe, 4 << 20, false, rng);
  entries.insert(entries.begin(), {"Marrowgate.exe", exe});

  fs::path tmp = archive;
  tmp += ".tmp";
  int err = 0;
  zip_t* z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) die("cannot create the archive");
  for (const auto& [name, path] : entries) {
    zip_source_t* s = zip_source_file(z, path.c_str(), 0, -1);
    zip_int64_t idx = s ? zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) die(std::string("cannot add an entry: ") + zip_strerror(z));
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFAULT, 6);
  }
  if (zip_close(z) != 0) die(std::string("cannot write the archive: ") + zip_strerror(z));
  fs::rename(tmp, archive);
  fs::remove_all(src);
  return archive;
}

std::string sha256_of(const fs::path& p) {
  fs::path cache = p;
  cache += ".sha256";
  if (std::ifstream in(cache); in) {
    std::string s;
    in >> s;
    if (s.size() == 64) return s;
  }
  common::Sha256 h;
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.update(std::span<const char>(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  std::string hex = h.hex();
  std::ofstream(cache) << hex;
  return hex;
}

int child_install(const std::string& manifest_url) {
  common::Runtime rt(2, 2);
  auto app = std::make_shared<bench::NullApp>();
  client::InstallOptions o = client::default_install_options();
  o.sources = client::ManifestSources{manifest_url, manifest_url};
  o.runtime = &rt;
  std::promise<Result<std::string>> done;
  auto fut = done.get_future();
  rt.spawn([](std::shared_ptr<bench::NullApp> a, client::InstallOptions opts,
              std::promise<Result<std::string>> p) -> asio::awaitable<void> {
    auto installing = client::install_client(std::move(a), std::move(opts));
    p.set_value(co_await std::move(installing));
  }(app, std::move(o), std::move(done)));
  auto r = fut.get();
  if (!r) {
    std::fprintf(stderr, "install failed: %s\n", r.error().c_str());
    return 1;
  }
  bench::write_own_peak();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child-install") == 0) return child_install(argv[2]);

  Options o;
  const char* tmp = std::getenv("TMPDIR");
  o.work = fs::path(tmp && *tmp ? tmp : "/tmp") / "mgx-bench-install";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--size-mib") o.size_mib = std::stoull(argv[i + 1]);
    else if (k == "--files") o.files = static_cast<unsigned>(std::stoul(argv[i + 1]));
    else if (k == "--runs") o.runs = static_cast<unsigned>(std::stoul(argv[i + 1]));
    else if (k == "--work") o.work = argv[i + 1];
    else die("unknown option " + k);
  }
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
  std::printf("warning: this build has sanitizers or assertions on; build the bench in Release\n");
#endif
  fs::create_directories(o.work);
  fs::path archive = build_archive(o);
  std::uint64_t size = fs::file_size(archive);
  std::string digest = sha256_of(archive);

  devservices::Server server;
  devservices::Storage storage(server);
  storage.put_file("/files/Marrowgate-client.zip", archive);
  std::string url = storage.url("/files/Marrowgate-client.zip");
  storage.put_json("/client/manifest.json", "{\"version\":\"bench\",\"url\":\"" + url + "\",\"size\":" +
                                                std::to_string(size) + ",\"sha256\":\"" + digest + "\"}");
  std::string manifest_url = storage.url("/client/manifest.json");

  std::printf("archive: %.1f MiB, %u files\n", static_cast<double>(size) / (1 << 20), o.files + 1);
  fs::path launcher_dir = o.work / "launcher";
  fs::path tools_dir = o.work / "tools";
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<double> ours, theirs;
  long peak_kib = 0;
  for (unsigned run = 1; run <= o.runs; ++run) {
    fs::remove_all(launcher_dir);
    fs::remove_all(tools_dir);
    fs::create_directories(tools_dir / "out");
    ::sync();

    auto child = run_child({self, "--child-install", manifest_url},
                           {"MGX_CLIENT_DIR=" + (launcher_dir / "client").string(),
                            "XDG_CONFIG_HOME=" + (launcher_dir / "config").string()});
    if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0) die("the install failed");
    if (!fs::exists(launcher_dir / "client" / "Marrowgate.exe")) die("the install left no client");
    peak_kib = std::max(peak_kib, child.peak_kib);
    ::sync();

    fs::path zip = tools_dir / "client.zip";
    auto c = run_child({"curl", "-s", "-f", "-o", zip.string(), url});
    auto d = run_child({"openssl", "dgst", "-sha256", "-out", (tools_dir / "digest").string(), zip.string()});
    auto u = run_child({"unzip", "-q", "-o", zip.string(), "-d", (tools_dir / "out").string()});
    if (c.status != 0 || d.status != 0 || u.status != 0) die("a standard tool failed");
    double tools = c.seconds + d.seconds + u.seconds;
    ours.push_back(child.seconds);
    theirs.push_back(tools);
    std::printf("run %u: install %.2f s (peak RSS %.1f MiB) | curl %.2f s + openssl %.2f s + unzip %.2f s = %.2f s"
                " | ratio %.3f\n",
                run, child.seconds, static_cast<double>(child.peak_kib) / 1024, c.seconds, d.seconds, u.seconds,
                tools, child.seconds / tools);
    std::fflush(stdout);
  }
  fs::remove_all(launcher_dir);
  fs::remove_all(tools_dir);
  double ratio = median(ours) / median(theirs);
  std::printf("median: install %.2f s, tools %.2f s\n", median(ours), median(theirs));
  std::printf("time ratio (install / tools): %.3f (target <= 1.1)\n", ratio);
  std::printf("install peak RSS: %.1f MiB (target < 64 MiB)\n", static_cast<double>(peak_kib) / 1024);
  return 0;
}
