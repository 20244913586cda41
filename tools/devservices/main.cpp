// The loopback services as a process, for the demo and the benchmarks:
//   devservices [--port N] [--root FOLDER] [--threads N]
// Prints its base URL on the first line of standard output, then serves until SIGINT/SIGTERM.
#include <asio.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "devservices/server.hpp"
#include "devservices/service.hpp"

namespace {

[[noreturn]] void usage(const char* why) {
  std::cerr << "devservices: " << why << "\nusage: devservices [--port N] [--root FOLDER] [--threads N]\n";
  std::exit(2);
}

unsigned long number(const std::string& s, unsigned long max) {
  try {
    std::size_t used = 0;
    unsigned long v = std::stoul(s, &used);
    if (used != s.size() || v > max) usage("bad number");
    return v;
  } catch (const std::exception&) {
    usage("bad number");
  }
}

}  // namespace

int main(int argc, char** argv) {
  devservices::Server::Options server_options;
  server_options.threads = 4;
  server_options.defer_accept = true;
  devservices::ProgramOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) usage("missing value");
    std::string value = argv[++i];
    if (arg == "--port")
      server_options.port = static_cast<std::uint16_t>(number(value, 65535));
    else if (arg == "--root")
      options.root = value;
    else if (arg == "--threads")
      server_options.threads = static_cast<unsigned>(number(value, 256));
    else
      usage("unknown argument");
  }

  try {
    devservices::Server server(server_options);
    std::vector<std::shared_ptr<void>> services;
    for (const auto& entry : devservices::registered_services()) {
      services.push_back(entry.start(server, options));
      std::cerr << "devservices: " << entry.name << " service ready\n";
    }
    server.start_accepting();
    std::cout << server.base_url() << std::endl;

    asio::io_context signals_io;
    asio::signal_set signals(signals_io, SIGINT, SIGTERM);
    signals.async_wait([](const std::error_code&, int) {});
    signals_io.run();
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "devservices: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
