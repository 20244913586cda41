#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small HTTP/1.1 server on 127.0.0.1 that stands in for the remote services in tests, the demo
// and the benchmarks. It answers from content set per path (memory or file, with byte ranges),
// from routes that services add, and misbehaves per path on request.
namespace devservices {

using Millis = std::chrono::milliseconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string version;  // "HTTP/1.1"
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query
  std::string query;   // after "?", without it
  Headers headers;
  std::string body;

  // The last value of a header, its name compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// The bytes of an answer, shared by every response that sends them: kept in memory once, or read
// from a file as they are sent. Copies are cheap.
class Body {
 public:
  Body() = default;
  static Body text(std::string bytes);
  static Body shared(std::shared_ptr<const std::string> bytes);
  static Body file(std::filesystem::path path);

  bool is_file() const { return !m_file.empty(); }
  const std::shared_ptr<const std::string>& memory() const { return m_memory; }
  const std::filesystem::path& file_path() const { return m_file; }

 private:
  std::shared_ptr<const std::string> m_memory;
  std::filesystem::path m_file;
};

struct Response {
  int status = 200;
  Headers headers;  // Content-Length, Content-Range and Accept-Ranges are added by the server
  Body body;
  bool ranges = true;  // a 200 answer honours "Range" (206 with Content-Range, or 416)

  static Response text(int status, std::string body, std::string content_type = "text/plain");
  static Response json(std::string body, int status = 200);
};

// Routes return a response, or nothing to pass the request on (to later routes, then content).
using Handler = std::function<std::optional<Response>(const Request&)>;

// One misbehaviour for the requests of one path. Faults of a path form a queue: each request takes
// the one in front, which leaves the queue after `times` requests.
struct Fault {
  std::optional<int> status;                // answer this status (with a short text) instead
  std::optional<std::uint64_t> cut_after;   // end the body after so many bytes and close the connection
  bool ignore_range = false;                // answer 200 with the whole body despite "Range"
  Millis stall_before_head{0};              // wait this long before the status line
  std::optional<std::uint64_t> stall_at;    // with stall: pause after so many body bytes
  Millis stall{0};
  std::uint64_t pace_bytes = 0;             // with pace: send the body in pieces of so many bytes
  Millis pace{0};                           // and wait this long before each piece after the first
  bool corrupt = false;                     // same length, different bytes
  std::optional<std::string> body;          // send these bytes in place of the content
  bool chunked = false;                     // send the body chunked, without Content-Length
  // With chunked: so many copies of `trailer` (a line without its CRLF) after the last chunk;
  // `endless`: until the client goes away.
  std::uint64_t trailers = 0;
  std::string trailer = "X-Trailer: t";
  static constexpr std::uint64_t endless = static_cast<std::uint64_t>(-1);
  std::size_t times = static_cast<std::size_t>(-1);  // how many requests; the default: all
};

class Server {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0: any free port
    unsigned threads = 2;
    // Listen at once but answer nobody until start_accepting(), so that a program can add its
    // services first (connections made meanwhile wait in the backlog).
    bool defer_accept = false;
  };

  // Listens on 127.0.0.1 at once; throws when it cannot.
  Server();
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return m_port; }
  // "127.0.0.1:PORT", the form of a game server address.
  std::string host_port() const;
  // "http://127.0.0.1:PORT", no trailing "/".
  std::string base_url() const;
  std::string url(std::string_view path) const { return base_url() + std::string(path); }

  // Content by exact path ("/launcher/server.json").
  void set_content(const std::string& path, std::string bytes, std::string content_type = "application/octet-stream");
  void set_content(const std::string& path, Body body, std::string content_type = "application/octet-stream");
  void remove_content(const std::string& path);
  // Every file under `root` at `url_prefix` + its relative path ("/" maps "a/b" to "/a/b").
  void serve_folder(std::filesystem::path root, std::string url_prefix = "/");

  // Routes are tried in the order added, before content, for paths equal to `path` or, with a
  // trailing "/" in `path`, beginning with it.
  void route(std::string path, Handler handler);

  void add_fault(const std::string& path, Fault fault);
  void clear_faults(const std::string& path);
  // Shorthands for the common cases.
  void fail_next(const std::string& path, int status, std::size_t times = 1);
  void cut_body_after(const std::string& path, std::uint64_t bytes, std::size_t times = 1);
  void ignore_range(const std::string& path, std::size_t times = static_cast<std::size_t>(-1));
  void stall_before_head(const std::string& path, Millis how_long, std::size_t times = 1);
  void stall_after(const std::string& path, std::uint64_t bytes, Millis how_long, std::size_t times = 1);
  void corrupt_body(const std::string& path, std::size_t times = 1);

  // What arrived, per path (the target without its query).
  std::size_t request_count(const std::string& path) const;
  std::vector<Request> requests(const std::string& path) const;
  // The "Range" header of each request of a path, in order; empty text where none was sent.
  std::vector<std::string> range_headers(const std::string& path) const;
  // Connections accepted so far (a measure of connection reuse).
  std::size_t connection_count() const;
  // The most requests answered at the same moment so far (from the head's arrival to the
  // answer's end): how many a client keeps open at once.
  std::size_t peak_open_requests() const;
  void reset_counts();

  void start_accepting();

  // Stops listening, closes every connection and cancels every stall. The destructor does it too.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> m_impl;
  std::uint16_t m_port = 0;
};

}  // namespace devservices
