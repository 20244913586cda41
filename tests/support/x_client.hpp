#pragma once
// A plain Xlib client for window tests: makes windows the way other programs do, reads what the
// code under test wrote on them, moves the focus and types keys through XTest. It works on the
// protocol directly, independent of the code it checks. No Xlib type shows here.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using XWindow = unsigned long;

class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool ok() const;

  struct WindowSpec {
    std::string title{};         // set as WM_NAME (Latin-1) and _NET_WM_NAME; empty: neither
    std::optional<long> pid{};   // _NET_WM_PID
    bool map = true;             // and wait until it is viewable
    XWindow transient_for = 0;   // WM_TRANSIENT_FOR
    bool override_redirect = false;
    XWindow parent = 0;          // 0: the root
  };
  // A window of this client that records the keys it gets and the changes of its properties.
  XWindow create(const WindowSpec& spec);
  void destroy(XWindow w);
  // Marks the window as a managed client (what a reparenting manager would do).
  void set_wm_state(XWindow w);

  struct Property {
    std::string type;  // the type atom's name
    int format = 0;
    std::string bytes;                 // format 8
    std::vector<std::uint32_t> items;  // format 32, low 32 bits
  };
  std::optional<Property> property(XWindow w, const std::string& name);
  void set_property(XWindow w, const std::string& name, const std::string& type, const std::string& bytes);
  void set_cardinals(XWindow w, const std::string& name, const std::vector<std::uint32_t>& items);

  // Whether a window manager that keeps the EWMH root properties runs.
  bool ewmh_manager();
  // Gives the window the input focus (through the manager when one runs); true once it has it and
  // the manager has caught up with its own focus changes (one it still owed a window it had just
  // mapped would otherwise take the focus away again).
  bool focus(XWindow w);
  XWindow input_focus();
  // Keys go wherever the pointer is (no window has the focus).
  void focus_pointer_root();

  // Types a key through XTest: presses the modifiers ("Shift_L", "Control_L"), presses and
  // releases the key, releases the modifiers.
  void type(const std::string& key, const std::vector<std::string>& modifiers = {});
  void type_keycode(int keycode);
  // Holds F8 with exactly these modifiers on the window, as another program might.
  void grab_f8(XWindow w, unsigned int modifiers);
  // Lets `keycode` produce `key` as well (a keyboard mapping change seen by every client).
  void map_key(int keycode, const std::string& key);
  // A keycode that produces nothing.
  int unused_keycode();

  // The key presses a window of ours has received so far ("F8", "a"), oldest first; modifier keys
  // are left out.
  std::vector<std::string> keys(XWindow w);
  // How many times the named property of a window of ours has changed so far.
  int property_changes(XWindow w, const std::string& name);

  void sync();

  struct State;

 private:
  void drain();
  // Asks the manager for the frame extents of an unmapped window of ours and waits for its
  // answer, which comes only after it has handled everything this client sent it before.
  bool manager_caught_up();
  std::unique_ptr<State> m_state;
};

}  // namespace testsupport
