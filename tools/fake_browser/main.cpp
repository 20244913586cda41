// A browser stand-in for sign-in tests. Started as `fake_browser URL` (xdg-open does so when
// $BROWSER names it), it loads the URL and follows its redirects, as a browser showing the chat
// service's authorization page would, and records what it saw. It talks to 127.0.0.1 only.
//
// Environment:
//   FAKE_BROWSER_RECORD    file to append to: "open URL", then "hop STATUS URL" per response,
//                          then "done" (or "error TEXT"); the last page's body goes to FILE.page
//   FAKE_BROWSER_WAIT_FOR  a file to wait for (at most 60 s) before loading anything
//   FAKE_BROWSER_MODE      "follow" (the default), "ignore" (record the URL, load nothing) or
//                          "press" (as "follow", and a page whose form has a button with the id
//                          "authorise" gets that form sent, as a person pressing it would)
#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void record(const std::string& line) {
  std::string path = env("FAKE_BROWSER_RECORD");
  if (path.empty()) return;
  std::ofstream(path, std::ios::app) << line << '\n';
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The value of attribute `name` in the tag that starts at `tag` ("" when it has none).
std::string attribute(const std::string& html, std::size_t tag, const std::string& name) {
  const std::size_t end = html.find('>', tag);
  const std::size_t at = html.find(" " + name + "=\"", tag);
  if (at == std::string::npos || at > end) return "";
  const std::size_t from = at + name.size() + 3;
  const std::size_t to = html.find('"', from);
  return to == std::string::npos ? "" : html.substr(from, to - from);
}

// Only the page's own escapes of the characters that may not stand in an attribute.
std::string unescape_html(std::string s) {
  const std::pair<const char*, const char*> entities[] = {{"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities)
    for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, std::strlen(from), to);
  return s;
}

// The form around the button with the id "authorise": its absolute action URL and its fields,
// form-encoded. Nothing when the page has no such button in a POST form.
std::optional<std::pair<std::string, std::string>> authorise_form(const std::string& url, const std::string& html) {
  const std::size_t button = html.find("id=\"authorise\"");
  if (button == std::string::npos) return std::nullopt;
  const std::size_t form = html.rfind("<form", button);
  if (form == std::string::npos || attribute(html, form, "method") != "post") return std::nullopt;
  std::string action = unescape_html(attribute(html, form, "action"));
  if (action.starts_with("/")) action = url.substr(0, url.find('/', std::strlen("http://"))) + action;
  CURL* curl = curl_easy_init();
  std::string fields;
  for (std::size_t input = html.find("<input", form); input != std::string::npos && input < button;
       input = html.find("<input", input + 1)) {
    const std::string name = unescape_html(attribute(html, input, "name"));
    const std::string value = unescape_html(attribute(html, input, "value"));
    char* n = curl_easy_escape(curl, name.c_str(), static_cast<int>(name.size()));
    char* v = curl_easy_escape(curl, value.c_str(), static_cast<int>(value.size()));
    fields += (fields.empty() ? "" : "&") + std::string(n) + "=" + v;
    curl_free(n);
    curl_free(v);
  }
  curl_easy_cleanup(curl);
  return std::pair(action, fields);
}

bool loopback(const std::string& url) { return url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_browser URL\n");
    return 2;
  }
  std::string url = argv[1];
  record("open " + url);
  if (env("FAKE_BROWSER_MODE") == "ignore") return 0;

  if (std::string wait = env("FAKE_BROWSER_WAIT_FOR"); !wait.empty()) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(wait) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string body;
  std::optional<std::string> post_fields;  // the next request sends this form
  const bool press = env("FAKE_BROWSER_MODE") == "press";
  for (int hop = 0; hop < 6; ++hop) {
    if (!loopback(url)) {
      record("error refusing to leave the loopback interface: " + url);
      return 0;
    }
    CURL* curl = curl_easy_init();
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (post_fields) curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, post_fields->c_str());
    const bool posted = post_fields.has_value();
    post_fields.reset();
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    std::string next = location ? location : "";
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
      record(std::string("error ") + curl_easy_strerror(rc));
      return 0;
    }
    record(std::string(posted ? "post " : "hop ") + std::to_string(status) + " " + url);
    if (status >= 300 && status < 400 && !next.empty()) {
      url = next;
      continue;
    }
    if (auto form = press && status == 200 ? authorise_form(url, body) : std::nullopt) {
      record("press authorise");
      url = form->first;
      post_fields = form->second;
      continue;
    }
    if (std::string path = env("FAKE_BROWSER_RECORD"); !path.empty()) std::ofstream(path + ".page") << body;
    record("done");
    return 0;
  }
  record("error too many redirects");
  return 0;
}
