#pragma once
#include <filesystem>
#include <future>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/application.hpp"
#include "core/state.hpp"

namespace testsupport {

// An application without real windows that keeps every event it is asked to emit and every
// window operation it is asked to carry out ("minimize main", "navigate main about:blank", ...).
// It starts with one window, "main"; created windows join, closed ones leave.
class RecordingApp : public core::Application {
 public:
  core::AppState& state() override { return m_state; }
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(m_mutex);
    m_events.emplace_back(std::string(event), std::move(payload_json));
  }
  void exit(int code) override {
    std::lock_guard lock(m_mutex);
    m_exit_code = code;
  }

  bool has_window(std::string_view label) override {
    std::lock_guard lock(m_mutex);
    return m_windows.contains(std::string(label));
  }
  void set_title(std::string_view label, std::string title) override { record("set_title", label, title); }
  void minimize(std::string_view label) override { record("minimize", label); }
  void unminimize(std::string_view label) override { record("unminimize", label); }
  void show(std::string_view label) override { record("show", label); }
  void hide(std::string_view label) override { record("hide", label); }
  void focus(std::string_view label) override { record("focus", label); }
  void set_always_on_top(std::string_view label, bool on_top) override {
    record("set_always_on_top", label, on_top ? "true" : "false");
  }
  void navigate(std::string_view label, std::string url) override { record("navigate", label, url); }
  void close(std::string_view label) override {
    record("close", label);
    std::lock_guard lock(m_mutex);
    m_windows.erase(std::string(label));
  }
  std::future<Result<void>> create_window(core::WindowSpec spec) override {
    record("create_window", spec.label, spec.page);
    std::promise<Result<void>> p;
    {
      std::lock_guard lock(m_mutex);
      if (m_windows.insert(spec.label).second)
        p.set_value({});
      else
        p.set_value(fail("a window labelled `" + spec.label + "` already exists"));
    }
    return p.get_future();
  }

  // No folder is ever chosen: the dialog counts as cancelled.
  std::optional<std::filesystem::path> pick_folder(std::string, std::optional<std::filesystem::path>) override {
    return std::nullopt;
  }

  // Test control: which windows exist.
  void set_windows(std::set<std::string> labels) {
    std::lock_guard lock(m_mutex);
    m_windows = std::move(labels);
  }

  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  std::vector<std::string> window_ops() const {
    std::lock_guard lock(m_mutex);
    return m_ops;
  }
  int exit_code() const {
    std::lock_guard lock(m_mutex);
    return m_exit_code;
  }

 private:
  void record(std::string_view op, std::string_view label, std::string_view arg = {}) {
    std::lock_guard lock(m_mutex);
    std::string line = std::string(op) + " " + std::string(label);
    if (!arg.empty()) line += " " + std::string(arg);
    m_ops.push_back(std::move(line));
  }

  core::AppState m_state;
  mutable std::mutex m_mutex;
  std::vector<std::pair<std::string, std::string>> m_events;
  std::vector<std::string> m_ops;
  std::set<std::string> m_windows{"main"};
  int m_exit_code = -1;
};

}  // namespace testsupport
