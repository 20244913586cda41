// The launcher's own start-up (settings, session, shell, set-up hook) serving the benchmark page;
// the page's first script calls `bench_ready`, which prints the moment it arrived.
#include <chrono>
#include <cstdio>

#include "core/dispatcher.hpp"
#include "launcher/run.hpp"
#include "pages/asset_table.hpp"

namespace bench {
extern const pages::AssetTable page_assets;
}

int main(int argc, char** argv) {
  launcher::RunOptions options;
  options.assets = &bench::page_assets;
  options.extra_commands = [](core::Dispatcher& d) {
    d.add_sync("bench_ready", [](const core::CommandArgs&, const core::AppHandle&) -> Result<common::json::Value> {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
      std::printf("READY %lld\n", static_cast<long long>(ns.count()));
      std::fflush(stdout);
      return nullptr;
    });
  };
  return launcher::run(argc, argv, options);
}
