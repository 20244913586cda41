/*
 * Builds the two built-in plug-ins and the URL allow-list test used by shell-operation grants.
 * url_matches lowers the URL's scheme and then tries each glob pattern in turn, while the opener
 * plug-in pairs a page script that reroutes link clicks to `shell('opener.open_url', …)` with the
 * native operation that hands the URL to the system opener.
 */
#include "platform/opener.hpp"
#include "platform/webview/context.hpp"
#include "platform/webview/plugins.hpp"

namespace platform::webview {

namespace {

// Only `*` is special and matches any run, including an empty one; every other character must
// match exactly. Trace "ac" against "*b": the star records mark 0, then 'a' and 'c' each fail
// against 'b' and retry one character later, and the text runs out with p at 1, so false; "ab"
// ends with p at 2 and matches.
bool glob_match(std::string_view text, std::string_view pattern) {
  // Iterative "*" matching with one backtrack point: linear enough for URLs.
  std::size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string lower_scheme(std::string_view url) {
  std::string out(url);
  auto colon = out.find(':');
  if (colon == std::string::npos) return out;
  for (std::size_t i = 0; i < colon; ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  return out;
}

// Clicks that would open a new browsing context leave the web view for the system's handler.
constexpr const char* opener_script = R"JS(
    api.opener = Object.freeze({ openUrl: (url) => shell('opener.open_url', { url: String(url) }) });
    window.addEventListener('click', (e) => {
      if (e.defaultPrevented || e.button !== 0) return;
      const a = e.target instanceof Element ? e.target.closest('a[href]') : null;
      if (!a) return;
      if (a.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
      let url;
      try {
        url = new URL(a.href, window.location.href);
      } catch (err) {
        return;
      }
      if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
      e.preventDefault();
      shell('opener.open_url', { url: url.href }).catch((err) => console.error(err));
    });
)JS";

}  // namespace

// Patterns themselves are compared case-sensitively, and an empty list allows nothing.
bool url_matches(std::string_view url, const std::vector<std::string>& patterns) {
  const std::string u = lower_scheme(url);
  for (const auto& p : patterns)
    if (glob_match(u, p)) return true;
  return false;
}

Plugin opener_plugin() {
  Plugin p;
  p.name = "opener";
  p.page_script = opener_script;
  p.operations.emplace(std::string(ops::open_url), [](const common::json::Value& args) -> Result<common::json::Value> {
    auto it = args.is_object() ? args.find("url") : args.end();
    // Arguments other than an object with a string `url` fail before the opener is called; success
    // answers JSON null.
    if (!args.is_object() || it == args.end() || !it->is_string()) return fail("opener.open_url: the url is missing");
    if (auto r = platform::open_url(it->get<std::string>()); !r) return fail(r.error());
    return nullptr;
  });
  return p;
}

// Has no page script and no operations; pick_folder in the shell looks only for a plug-in with
// this name.
Plugin dialog_plugin() {
  Plugin p;
  p.name = "dialog";
  return p;
}

}  // namespace platform::webview
