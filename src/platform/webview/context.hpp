#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The configuration record that the web-view shell is built with: everything it needs to know
// about this application, fixed before the shell starts. No GTK or WebKit type appears here.
namespace platform::webview {

// A window that the shell creates by itself when its loop starts.
struct WindowConfig {
  std::string label;
  std::string page;  // an embedded page, e.g. "index.html"
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool center = true;
  bool decorations = true;
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // No zoom hot keys: WebKitGTK has none of its own (no Ctrl with the wheel, plus or minus), and
  // the shell adds none.
};

// One answer of the embedded-page scheme.
struct Response {
  int status = 200;
  std::string media_type;
  std::string body;
  std::string csp;  // the Content-Security-Policy header; empty for none
};

// Which of the shell's own page-side operations pages may use: only pages served from the
// embedded assets, in windows whose label is listed. The URL opener additionally accepts only
// URLs matching one of the patterns ("https://*": "*" stands for any text).
struct Grant {
  std::vector<std::string> windows;
  std::vector<std::string> operations;
  std::vector<std::string> url_patterns;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  // Answers a request path of the embedded-page scheme ("/index.html"); none: not found.
  std::function<std::optional<Response>(std::string_view path)> serve;
  Grant grant;
  std::optional<std::string> window_icon_png;  // the default window icon, PNG bytes
};

// The page-side operations of the shell, as pages name them.
namespace ops {
inline constexpr std::string_view minimize = "window.minimize";
inline constexpr std::string_view close = "window.close";
inline constexpr std::string_view start_dragging = "window.start_dragging";
inline constexpr std::string_view toggle_maximize = "window.toggle_maximize";
inline constexpr std::string_view open_url = "opener.open_url";
}  // namespace ops

// Whether `url` matches one of `patterns` ("*" matches any run of characters; the scheme is
// compared without regard to letter case).
bool url_matches(std::string_view url, const std::vector<std::string>& patterns);

}  // namespace platform::webview
