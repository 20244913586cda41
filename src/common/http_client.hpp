#pragma once
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_error.hpp"
#include "common/result.hpp"

// HTTP/1.1 (and HTTPS with the system's trust anchors) over the curl multi interface.
// Transfers never block the runtime's workers; one client runs many transfers at once and
// reuses its connections. Only http and https are spoken, for requests and redirects alike.
// No header of the program's own is added (no User-Agent); proxies come from the environment.
namespace common {

using Millis = std::chrono::milliseconds;

// What the client keeps of a server's reply is bounded, so that a server cannot make it grow
// without end:
// - A whole-body read keeps at most max_whole_body_bytes (8 MiB: nearly every document the program
//   reads whole is a small JSON file), or the request's own whole_body_limit where a document grows
//   with the server (the resource manifest). A longer body, announced or sent, fails the read with
//   "response body exceeds 8 MiB limit for url (URL)" (the request's limit in its place).
// - Of one response's head together with the trailers of its chunked body, at most
//   max_head_lines lines and max_head_bytes bytes (status line included); beyond them the
//   transfer fails with "response headers exceed 400 lines limit for url (URL)" or
//   "response headers exceed 300 KiB limit for url (URL)". Each head of a redirect chain counts
//   on its own; only the final one is kept.
// URL is the final one, after redirects.
inline constexpr std::uint64_t max_whole_body_bytes = 8 * 1024 * 1024;
inline constexpr std::size_t max_head_lines = 400;
inline constexpr std::size_t max_head_bytes = 300 * 1024;

// Set fields by assignment (`limits.total = ...`): designated initialisers that leave fields out
// draw -Wmissing-field-initializers from g++ 12.
struct HttpLimits {
  std::optional<Millis> connect;    // establishing the connection (name lookup, TCP and TLS)
  // Longest stretch without receiving a byte, measured by the client itself (milliseconds, not
  // curl's whole-second low-speed check). Its failure: "Timeout was reached: Operation timed out
  // after N milliseconds without receiving data (M bytes received)".
  std::optional<Millis> read_idle;
  std::optional<Millis> total;      // the whole request, from start to the body's end
  // Connections kept open after use (curl's connection cache, CURLMOPT_MAXCONNECTS): a client
  // talks to one host for its bulk work, so this is the per-host idle cap. 0: up to 100.
  std::size_t max_idle_per_host = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Range", "bytes=100-"}
  std::string body;
  std::optional<Millis> timeout;  // this request alone, in place of the client's total limit
  bool error_for_status = false;  // a status from 400 to 599 becomes a failure
  // The most body bytes the reply may carry, for a body whose length is known beforehand (a
  // download of a listed size). A reply whose Content-Length announces more fails once `on_head`
  // has accepted its head; one that sends more fails at the chunk that would go beyond the limit,
  // which no sink receives, so a sink never gets more than the limit in all. The failure reads
  // "response body exceeds N bytes limit for url (URL)" (N in KiB or MiB when it divides evenly).
  // Whole-body reads are held to whole_body_limit besides.
  std::optional<std::uint64_t> body_limit;
  // The most a whole-body read keeps (no effect on a streamed read). Raise it only for a document
  // whose size grows with what the server holds.
  std::uint64_t whole_body_limit = max_whole_body_bytes;
  // In place of body_limit for a 206 reply, which carries only the range asked for: for a resumed
  // download, the bytes still missing. Any other reply is held to body_limit.
  std::optional<std::uint64_t> partial_body_limit;
};

struct HttpResponse {
  long status = 0;
  std::string url;  // the final URL, after redirects
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty for streamed requests

  // The last value of a header of the final response, its name compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// Receives each chunk of a streamed body as it arrives, on the client's own transfer thread (never a
// runtime worker), so it may write to a file. Answering a failure aborts the transfer, which then
// fails with that text. Neither it nor `on_head` is called once the request has completed.
using BodySink = std::function<Result<void>(std::span<const char> chunk)>;

// Dropping a client ends its transfers at once; their tasks resume with the failure
// "request cancelled: the HTTP client was closed" (HttpErrorKind::cancelled). A refusal of
// `on_head` or of the sink is HttpErrorKind::refused and carries the caller's own text.
class HttpClient {
 public:
  explicit HttpClient(HttpLimits limits = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Whether the client could be built; its error text (curl's own words) otherwise. Every request
  // of a client that could not be built fails with that same text.
  Result<void> build_result() const;

  // Whole-body read. Error texts are curl's own words: curl_easy_strerror, ": " and curl's detail
  // ("Couldn't connect to server: Failed to connect to 127.0.0.1 port 1 after 0 ms: ..."), or the
  // limit failures above. With error_for_status, a status failure reads
  // "HTTP status client error (404 Not Found) for url (URL)" (server error for 5xx), URL being
  // the final one. `on_head` (optional) sees the status and headers of the reply before its body,
  // after the status check, and may refuse the transfer. The task resumes on its own executor.
  asio::awaitable<HttpResult<HttpResponse>> fetch(HttpRequest request,
                                              std::function<Result<void>(const HttpResponse& head)> on_head);
  // Without `on_head`. (The coroutines take no default argument: g++ 12 destroys such an argument
  // twice.)
  asio::awaitable<HttpResult<HttpResponse>> fetch(HttpRequest request) { return fetch(std::move(request), nullptr); }

  // Streamed read: `on_head` (optional) sees the status and headers before the first chunk and
  // may refuse the transfer; `sink` receives the body, held only to the request's body limits.
  asio::awaitable<HttpResult<HttpResponse>> stream(HttpRequest request, BodySink sink,
                                               std::function<Result<void>(const HttpResponse& head)> on_head);
  asio::awaitable<HttpResult<HttpResponse>> stream(HttpRequest request, BodySink sink) {
    return stream(std::move(request), std::move(sink), nullptr);
  }

 private:
  struct Impl;
  std::shared_ptr<Impl> m_impl;
};

}  // namespace common
