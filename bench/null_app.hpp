#pragma once

// An application without pages for the benchmarks' children: their events go nowhere, as when no
// window listens, and nothing that would open a window can.

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "core/application.hpp"
#include "core/state.hpp"

namespace bench {

class NullApp : public core::Application {
 public:
  core::AppState& state() override { return m_state; }
  void emit(std::string_view, std::string) override {}
  void exit(int) override {}
  bool has_window(std::string_view) override { return false; }
  void set_title(std::string_view, std::string) override {}
  void minimize(std::string_view) override {}
  void unminimize(std::string_view) override {}
  void show(std::string_view) override {}
  void hide(std::string_view) override {}
  void focus(std::string_view) override {}
  void set_always_on_top(std::string_view, bool) override {}
  void navigate(std::string_view, std::string) override {}
  void close(std::string_view) override {}
  std::future<Result<void>> create_window(core::WindowSpec) override {
    std::promise<Result<void>> p;
    p.set_value(fail("no windows"));
    return p.get_future();
  }
  std::optional<std::filesystem::path> pick_folder(std::string, std::optional<std::filesystem::path>) override {
    return std::nullopt;
  }

 private:
  core::AppState m_state;
};

}  // namespace bench
