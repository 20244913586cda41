#pragma once
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app_handle.hpp"
#include "app/state.hpp"

namespace testsupport {

// An application without windows that keeps every event it is asked to emit.
class RecordingApp : public app::Application {
 public:
  app::AppState& state() override { return m_state; }
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(m_mutex);
    m_events.emplace_back(std::string(event), std::move(payload_json));
  }
  void exit(int code) override {
    std::lock_guard lock(m_mutex);
    m_exit_code = code;
  }

  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  int exit_code() const {
    std::lock_guard lock(m_mutex);
    return m_exit_code;
  }

 private:
  app::AppState m_state;
  mutable std::mutex m_mutex;
  std::vector<std::pair<std::string, std::string>> m_events;
  int m_exit_code = -1;
};

}  // namespace testsupport
