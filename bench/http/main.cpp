// Many small downloads at once: one HttpClient with at most 8 transfers in flight against
// `curl --parallel --parallel-max 8`, both fetching the same 2,000 files of 64 KiB from the same
// devservices process in the same run. The server runs apart from both clients, so that each
// side's process holds its client alone. Prints each side's throughput and their ratio.
//
//   bench_http [--files N] [--kib N] [--lanes N] [--runs N]
// (--kib at most 8192: the client's whole-body reads keep at most 8 MiB)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "common/http_client.hpp"
#include "common/runtime.hpp"
#include "devservices/server.hpp"
#include "platform/folders.hpp"
#include "platform/processes.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int files = 2000;
  int kib = 64;
  int lanes = 8;
  int runs = 5;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (v <= 0) continue;
    if (a == "--files") o.files = v;
    else if (a == "--kib") o.kib = v;
    else if (a == "--lanes") o.lanes = v;
    else if (a == "--runs") o.runs = v;
  }
  return o;
}

// Seconds for one pass of our client over every URL; -1 when a transfer failed.
double run_ours(common::Runtime& rt, const std::vector<std::string>& urls, int lanes, std::size_t expect_bytes) {
  common::HttpClient client;
  std::atomic<std::size_t> next{0};
  std::atomic<int> bad{0};
  // The lanes share one copy of the list, made before the clock starts.
  auto shared_urls = std::make_shared<const std::vector<std::string>>(urls);
  std::vector<std::promise<void>> done(static_cast<std::size_t>(lanes));
  std::vector<std::future<void>> ended;
  for (auto& d : done) ended.push_back(d.get_future());
  auto started = Clock::now();
  for (auto& d : done)
    rt.spawn([](common::HttpClient& c, std::shared_ptr<const std::vector<std::string>> us, std::atomic<std::size_t>& nx,
                std::atomic<int>& b, std::size_t size, std::promise<void> fin) -> asio::awaitable<void> {
      for (std::size_t i; (i = nx++) < us->size();) {
        common::HttpRequest req;
        req.url = (*us)[i];
        req.error_for_status = true;
        auto fetching = c.fetch(std::move(req));
        auto r = co_await std::move(fetching);
        if (!r || r->body.size() != size) ++b;
      }
      fin.set_value();
    }(client, shared_urls, next, bad, expect_bytes, std::move(d)));
  for (auto& e : ended) e.wait();
  double secs = std::chrono::duration<double>(Clock::now() - started).count();
  return bad ? -1 : secs;
}

double run_curl(const std::string& config, int lanes) {
  std::string cmd = "curl -q --silent --no-progress-meter --fail --parallel --parallel-max " + std::to_string(lanes) +
                    " --config '" + config + "' 2>/dev/null";
  auto started = Clock::now();
  int rc = std::system(cmd.c_str());
  double secs = std::chrono::duration<double>(Clock::now() - started).count();
  return rc == 0 ? secs : -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  const std::size_t size = static_cast<std::size_t>(o.kib) * 1024;

  auto tmp = platform::temp_dir().value_or("/tmp");
  std::uint16_t port = devservices::Server().port();  // free a moment ago
  std::filesystem::path root = tmp / ("mgx-bench-http-" + std::to_string(port));
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
  std::vector<std::string> urls;
  std::filesystem::create_directories(root / "sc");
  for (int i = 0; i < o.files; ++i) {
    std::string name = "cache_" + std::to_string(100000 + i);
    std::ofstream(root / "sc" / name, std::ios::binary) << bytes;
    urls.push_back("http://127.0.0.1:" + std::to_string(port) + "/sc/" + name);
  }
  platform::SpawnOptions server_opts;
  server_opts.program = MGX_DEVSERVICES;
  server_opts.args = {"--port", std::to_string(port), "--root", root.string()};
  auto server = platform::spawn(server_opts);
  if (!server) {
    std::fprintf(stderr, "bench_http: cannot start devservices: %s\n", server.error().c_str());
    return 1;
  }
  std::string config = (root / "urls.curlrc").string();
  {
    std::ofstream cfg(config, std::ios::trunc);
    for (const auto& u : urls) cfg << "url = \"" << u << "\"\noutput = \"/dev/null\"\n";
  }

  common::Runtime rt;  // as many workers as the program's shared runtime
  {
    // Wait until the server answers.
    common::HttpClient probe;
    for (int i = 0; i < 400; ++i) {
      std::promise<bool> ok;
      auto answered = ok.get_future();
      rt.spawn([](common::HttpClient& c, std::string u, std::promise<bool> p) -> asio::awaitable<void> {
        common::HttpRequest req;
        req.url = std::move(u);
        req.timeout = std::chrono::milliseconds(1000);
        auto fetching = c.fetch(std::move(req));
        auto r = co_await std::move(fetching);
        p.set_value(r && r->status == 200);
      }(probe, urls.front(), std::move(ok)));
      if (answered.get()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  const double total_mib = static_cast<double>(size) * o.files / (1024.0 * 1024.0);
  std::printf("bench_http: %d files of %d KiB, at most %d at once, %d runs each (best kept)\n", o.files, o.kib,
              o.lanes, o.runs);
  // One unmeasured pass each warms the server, the page cache and the programs.
  run_ours(rt, urls, o.lanes, size);
  run_curl(config, o.lanes);
  double ours = 1e9, curl = 1e9;
  for (int r = 0; r < o.runs; ++r) {
    double a = run_ours(rt, urls, o.lanes, size);
    double b = run_curl(config, o.lanes);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "bench_http: a transfer failed (ours %s, curl %s)\n", a < 0 ? "failed" : "ok",
                   b < 0 ? "failed" : "ok");
      (void)server->kill();
      std::filesystem::remove_all(root);
      return 1;
    }
    std::printf("  run %d: HttpClient %.3f s, curl %.3f s\n", r + 1, a, b);
    ours = std::min(ours, a);
    curl = std::min(curl, b);
  }
  (void)server->kill();
  (void)server->wait();
  std::filesystem::remove_all(root);
  std::printf("HttpClient: %.1f MiB/s (%.0f files/s)\n", total_mib / ours, o.files / ours);
  std::printf("curl:       %.1f MiB/s (%.0f files/s)\n", total_mib / curl, o.files / curl);
  std::printf("throughput ratio (HttpClient / curl): %.2f (target >= 1.0)\n", curl / ours);
  return 0;
}
