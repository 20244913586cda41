#pragma once
#include <filesystem>
#include <memory>
#include <string>

namespace fake_client {

// The game process's window: a small top-level window on $DISPLAY that records the keys it gets.
// The record file gets "window 0x…" once the window is mapped, then one line per key event:
// "press NAME" or "release NAME" (the key's unshifted keysym name, e.g. "F8", "a").
class GameWindow {
 public:
  // None when there is no display to open (the game then runs without a window).
  static std::unique_ptr<GameWindow> open(const std::string& title, bool set_pid, const std::filesystem::path& record);
  ~GameWindow();
  GameWindow(const GameWindow&) = delete;
  GameWindow& operator=(const GameWindow&) = delete;

  // Handles what has arrived and waits up to `ms` for more.
  void pump(int ms);

  struct State;

 private:
  explicit GameWindow(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

}  // namespace fake_client
