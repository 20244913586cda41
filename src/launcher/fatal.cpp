#include "launcher/fatal.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include "common/runtime.hpp"
#include "platform/webview/shell.hpp"

namespace launcher {

namespace {

[[noreturn]] void die_without_thread(const std::system_error& error) {
  die(std::string("error while running Marrowgate launcher: unable to create thread: ") + error.code().message());
}

}  // namespace

void die(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  platform::webview::end_process(101);
}

void start_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    die_without_thread(error);
  }
}

common::Runtime& shared_runtime() {
  try {
    return common::Runtime::shared();
  } catch (const std::system_error& error) {
    die_without_thread(error);
  }
}

}  // namespace launcher
