// A browser stand-in for sign-in tests. Started as `fake_browser URL` (xdg-open does so when
// $BROWSER names it), it loads the URL and follows its redirects, as a browser showing the chat
// service's authorization page would, and records what it saw. It talks to 127.0.0.1 only.
//
// Environment:
//   FAKE_BROWSER_RECORD    file to append to: "open URL", then "hop STATUS URL" per response,
//                          then "done" (or "error TEXT"); the last page's body goes to FILE.page
//   FAKE_BROWSER_WAIT_FOR  a file to wait for (at most 60 s) before loading anything
//   FAKE_BROWSER_MODE      "follow" (the default) or "ignore" (record the URL, load nothing)
#include <curl/curl.h>

#include <chrono>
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
  for (int hop = 0; hop < 5; ++hop) {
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
    record("hop " + std::to_string(status) + " " + url);
    if (status >= 300 && status < 400 && !next.empty()) {
      url = next;
      continue;
    }
    if (std::string path = env("FAKE_BROWSER_RECORD"); !path.empty()) std::ofstream(path + ".page") << body;
    record("done");
    return 0;
  }
  record("error too many redirects");
  return 0;
}
