#include "core/application.hpp"

#include "core/state.hpp"

namespace core {

namespace {

class ShellApplication final : public Application {
 public:
  ShellApplication(std::shared_ptr<platform::webview::Shell> shell, std::unique_ptr<AppState> state)
      : m_shell(std::move(shell)), m_state(state ? std::move(state) : std::make_unique<AppState>()) {}

  AppState& state() override { return *m_state; }
  void emit(std::string_view event, std::string payload_json) override { m_shell->emit(event, std::move(payload_json)); }
  void exit(int code) override { m_shell->exit(code); }

  bool has_window(std::string_view label) override { return m_shell->has_window(label); }
  void set_title(std::string_view label, std::string title) override { m_shell->set_title(label, std::move(title)); }
  void minimize(std::string_view label) override { m_shell->minimize(label); }
  void unminimize(std::string_view label) override { m_shell->unminimize(label); }
  void show(std::string_view label) override { m_shell->show(label); }
  void hide(std::string_view label) override { m_shell->hide(label); }
  void focus(std::string_view label) override { m_shell->focus(label); }
  void set_always_on_top(std::string_view label, bool on_top) override { m_shell->set_always_on_top(label, on_top); }
  void navigate(std::string_view label, std::string url) override { m_shell->navigate(label, std::move(url)); }
  void close(std::string_view label) override { m_shell->close(label); }
  std::future<Result<void>> create_window(WindowSpec spec) override { return m_shell->create_window(std::move(spec)); }
  std::optional<std::filesystem::path> pick_folder(std::string title,
                                                   std::optional<std::filesystem::path> start) override {
    return m_shell->pick_folder(std::move(title), std::move(start));
  }

 private:
  std::shared_ptr<platform::webview::Shell> m_shell;
  std::unique_ptr<AppState> m_state;
};

}  // namespace

AppHandle make_application(std::shared_ptr<platform::webview::Shell> shell, std::unique_ptr<AppState> state) {
  return std::make_shared<ShellApplication>(std::move(shell), std::move(state));
}

}  // namespace core
