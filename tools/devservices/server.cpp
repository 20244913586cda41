#include "devservices/server.hpp"

#include <asio.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace devservices {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t max_head_bytes = 64 * 1024;
constexpr std::size_t max_request_body = 16 * 1024 * 1024;
constexpr std::size_t chunk_bytes = 256 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Range {
  bool satisfiable = true;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// One "bytes=" range; several ranges or a malformed header are ignored, as a server may.
std::optional<Range> parse_range(std::string_view value, std::uint64_t size) {
  value = trim(value);
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = trim(value.substr(0, dash)), b = trim(value.substr(dash + 1));
  Range r;
  if (a.empty()) {
    auto n = parse_u64(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return Range{false, 0, 0};
    r.length = std::min(*n, size);
    r.first = size - r.length;
    return r;
  }
  auto first = parse_u64(a);
  if (!first) return std::nullopt;
  std::uint64_t last = size ? size - 1 : 0;
  if (!b.empty()) {
    auto l = parse_u64(b);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, last);
  }
  if (*first >= size) return Range{false, 0, 0};
  r.first = *first;
  r.length = last - *first + 1;
  return r;
}

// A relative path made only of plain names, so that a folder never serves what lies outside it.
std::optional<std::filesystem::path> safe_relative(std::string_view rel) {
  std::filesystem::path out;
  std::size_t pos = 0;
  while (pos <= rel.size()) {
    auto next = rel.find('/', pos);
    auto part = rel.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos)
      return std::nullopt;
    out /= std::string(part);
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return out;
}

struct Content {
  Body body;
  std::string content_type;
};

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (iequals(it->first, name)) return it->second;
  return std::nullopt;
}

Body Body::text(std::string bytes) { return shared(std::make_shared<const std::string>(std::move(bytes))); }

Body Body::shared(std::shared_ptr<const std::string> bytes) {
  Body b;
  b.m_memory = std::move(bytes);
  return b;
}

Body Body::file(std::filesystem::path path) {
  Body b;
  b.m_file = std::move(path);
  return b;
}

Response Response::text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = Body::text(std::move(body));
  return r;
}

Response Response::json(std::string body, int status) {
  return text(status, std::move(body), "application/json");
}

struct Server::Impl {
  // Shared with the connections; guarded by `mutex`.
  mutable std::mutex mutex;
  std::map<std::string, Content> content;
  // Replaced whole on change, so that a request takes them with one shared copy.
  using Folders = std::vector<std::pair<std::string, std::filesystem::path>>;  // url prefix, root
  using Routes = std::vector<std::pair<std::string, Handler>>;
  std::shared_ptr<const Folders> folders = std::make_shared<Folders>();
  std::shared_ptr<const Routes> routes = std::make_shared<Routes>();
  // Small files of served folders, kept while their size and time stay the same.
  struct Cached {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type time;
    std::shared_ptr<const std::string> bytes;
  };
  std::map<std::filesystem::path, Cached> file_cache;
  Body folder_body(const std::filesystem::path& file);
  std::map<std::string, std::deque<Fault>> faults;
  std::map<std::string, std::vector<Request>> log;
  std::size_t connections = 0;
  std::size_t answering = 0;       // requests between their head and the end of their answer
  std::size_t peak_answering = 0;

  std::vector<std::thread> threads;
  bool stopped = false;
  bool accepting = false;
  // Declared last so that it goes first: its destruction ends every pending connection, whose
  // frames hold sockets and timers of this context.
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  // Keeps the threads running while nothing is pending (before accepting starts).
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  struct Plan {
    Response response;
    Fault fault;
  };
  Plan answer(const Request& req);
  // One connection: its socket, the timer of its stalls and pacing, and the buffer that bodies sent
  // in pieces reuse. Owned by `serve`, which awaits every `send` on it.
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer timer;
    std::vector<char> scratch;
  };
  asio::awaitable<bool> send(Connection& conn, Request req, Plan plan, bool keep);
};

asio::awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    std::error_code ec;
    auto accepting = acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    tcp::socket socket = co_await std::move(accepting);
    if (ec) {
      if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    {
      std::lock_guard lock(mutex);
      ++connections;
    }
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}

namespace {

std::optional<Request> parse_head(std::string_view head) {
  Request req;
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  if (!req.version.starts_with("HTTP/1.")) return std::nullopt;
  if (req.target.empty() || req.target.front() != '/') return std::nullopt;
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  std::size_t pos = eol + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    if (h.empty()) break;
    auto colon = h.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    req.headers.emplace_back(std::string(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
  }
  return req;
}

bool wants_close(const Request& req) {
  auto c = req.header("Connection");
  bool http10 = req.version == "HTTP/1.0";
  if (c && iequals(*c, "close")) return true;
  if (http10) return !(c && iequals(*c, "keep-alive"));
  return false;
}

// Waits `d` on a connection's timer.
asio::awaitable<void> wait_on(asio::steady_timer& timer, Millis d) {
  timer.expires_after(d);
  auto waiting = timer.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

}  // namespace

asio::awaitable<void> Server::Impl::serve(tcp::socket accepted) {
  Connection conn(std::move(accepted));
  tcp::socket& socket = conn.socket;
  std::string buf;
  try {
    for (;;) {
      auto reading_head =
          asio::async_read_until(socket, asio::dynamic_buffer(buf, max_head_bytes), "\r\n\r\n", asio::use_awaitable);
      std::size_t n = co_await std::move(reading_head);
      auto parsed = parse_head(std::string_view(buf).substr(0, n));
      buf.erase(0, n);
      if (!parsed) {
        std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        auto refusing = asio::async_write(socket, asio::buffer(bad), asio::use_awaitable);
        co_await std::move(refusing);
        break;
      }
      Request req = std::move(*parsed);
      if (auto te = req.header("Transfer-Encoding"); te && !iequals(*te, "identity")) {
        std::string bad = "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        auto refusing = asio::async_write(socket, asio::buffer(bad), asio::use_awaitable);
        co_await std::move(refusing);
        break;
      }
      std::uint64_t length = 0;
      if (auto cl = req.header("Content-Length")) {
        auto v = parse_u64(*cl);
        if (!v || *v > max_request_body) {
          std::string bad = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          auto refusing = asio::async_write(socket, asio::buffer(bad), asio::use_awaitable);
          co_await std::move(refusing);
          break;
        }
        length = *v;
      }
      if (buf.size() < length) {
        auto rest = asio::transfer_exactly(length - buf.size());
        auto reading_body = asio::async_read(socket, asio::dynamic_buffer(buf), rest, asio::use_awaitable);
        co_await std::move(reading_body);
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      bool keep = !wants_close(req);
      struct Answering {
        Impl& impl;
        explicit Answering(Impl& i) : impl(i) {
          std::lock_guard lock(impl.mutex);
          impl.peak_answering = std::max(impl.peak_answering, ++impl.answering);
        }
        ~Answering() {
          std::lock_guard lock(impl.mutex);
          --impl.answering;
        }
      } answering_now(*this);
      Plan plan = answer(req);
      auto sending = send(conn, std::move(req), std::move(plan), keep);
      const bool sent = co_await std::move(sending);
      if (!sent || !keep) break;
    }
  } catch (const std::exception&) {
    // The peer went away or sent something unreadable: the connection ends.
  }
  std::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

Server::Impl::Plan Server::Impl::answer(const Request& req) {
  Plan plan;
  std::shared_ptr<const Routes> route_list;
  std::optional<Content> found;
  std::shared_ptr<const Folders> folder_list;
  {
    std::lock_guard lock(mutex);
    log[req.path].push_back(req);
    if (auto it = faults.find(req.path); it != faults.end() && !it->second.empty()) {
      Fault& f = it->second.front();
      plan.fault = f;
      if (f.times != static_cast<std::size_t>(-1) && --f.times == 0) it->second.pop_front();
    }
    route_list = routes;
    if (auto it = content.find(req.path); it != content.end()) found = it->second;
    folder_list = folders;
  }
  Response& res = plan.response;
  if (plan.fault.status) {
    res = Response::text(*plan.fault.status, reason(*plan.fault.status));
    res.ranges = false;
  } else {
    bool answered = false;
    for (auto& [path, handler] : *route_list) {
      bool match = path.ends_with('/') ? req.path.starts_with(path) : req.path == path;
      if (!match) continue;
      try {
        if (auto r = handler(req)) {
          res = std::move(*r);
          answered = true;
          break;
        }
      } catch (const std::exception& e) {
        res = Response::text(500, e.what());
        answered = true;
        break;
      }
    }
    if (!answered && found) {
      res.status = 200;
      res.body = found->body;
      res.headers.emplace_back("Content-Type", found->content_type);
      answered = true;
    }
    if (!answered) {
      for (auto& [prefix, root] : *folder_list) {
        if (!req.path.starts_with(prefix)) continue;
        auto rel = safe_relative(std::string_view(req.path).substr(prefix.size()));
        if (!rel) continue;
        std::error_code ec;
        auto file = root / *rel;
        if (!std::filesystem::is_regular_file(file, ec)) continue;
        res.status = 200;
        res.body = folder_body(file);
        res.headers.emplace_back("Content-Type", file.extension() == ".json" ? "application/json" : "application/octet-stream");
        answered = true;
        break;
      }
    }
    if (!answered) res = Response::text(404, "Not Found");
  }
  if (plan.fault.body) res.body = Body::text(*plan.fault.body);
  return plan;
}

Body Server::Impl::folder_body(const std::filesystem::path& file) {
  constexpr std::uintmax_t max_cached = 4 * 1024 * 1024;
  std::error_code ec1, ec2;
  auto size = std::filesystem::file_size(file, ec1);
  auto time = std::filesystem::last_write_time(file, ec2);
  if (ec1 || ec2 || size > max_cached) return Body::file(file);
  {
    std::lock_guard lock(mutex);
    if (auto it = file_cache.find(file); it != file_cache.end() && it->second.size == size && it->second.time == time)
      return Body::shared(it->second.bytes);
  }
  std::ifstream in(file, std::ios::binary);
  std::string bytes(size, '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return Body::file(file);
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard lock(mutex);
  file_cache[file] = Cached{size, time, shared};
  return Body::shared(shared);
}

asio::awaitable<bool> Server::Impl::send(Connection& conn, Request req, Plan plan, bool keep) {
  tcp::socket& socket = conn.socket;
  std::vector<char>& scratch = conn.scratch;
  Response& res = plan.response;
  const Fault& fault = plan.fault;
  if (fault.stall_before_head.count() > 0) {
    auto stalling = wait_on(conn.timer, fault.stall_before_head);
    co_await std::move(stalling);
  }

  std::uint64_t size = 0;
  std::ifstream file;
  if (res.body.is_file()) {
    file.open(res.body.file_path(), std::ios::binary);
    std::error_code ec;
    size = std::filesystem::file_size(res.body.file_path(), ec);
    if (!file || ec) {
      res = Response::text(500, "cannot read " + res.body.file_path().string());
      size = res.body.memory()->size();
    }
  } else if (res.body.memory()) {
    size = res.body.memory()->size();
  }

  std::uint64_t first = 0, length = size;
  std::string head;
  int status = res.status;
  std::string content_range;
  if (status == 200 && res.ranges) {
    if (auto range = req.header("Range"); range && !fault.ignore_range) {
      if (auto r = parse_range(*range, size)) {
        if (!r->satisfiable) {
          status = 416;
          length = 0;
          content_range = "bytes */" + std::to_string(size);
        } else {
          status = 206;
          first = r->first;
          length = r->length;
          content_range = "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" +
                          std::to_string(size);
        }
      }
    }
  }
  head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (auto& [name, value] : res.headers) head += name + ": " + value + "\r\n";
  if (res.ranges && res.status == 200) head += "Accept-Ranges: bytes\r\n";
  if (!content_range.empty()) head += "Content-Range: " + content_range + "\r\n";
  if (fault.chunked)
    head += "Transfer-Encoding: chunked\r\n";
  else
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (!keep) head += "Connection: close\r\n";
  head += "\r\n";
  const bool has_body = req.method != "HEAD";
  if (!has_body) length = 0;

  bool cut = fault.cut_after && *fault.cut_after < length;
  std::uint64_t limit = cut ? *fault.cut_after : length;
  const std::string* memory = res.body.is_file() ? nullptr : res.body.memory().get();

  bool paced = fault.pace_bytes > 0 && fault.pace.count() > 0;
  if (memory && !fault.corrupt && !fault.stall_at && !cut && !paced && !fault.chunked) {
    std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(memory->data() + first, length)};
    auto writing = asio::async_write(socket, parts, asio::use_awaitable);
    co_await std::move(writing);
    co_return true;
  }

  auto writing_head = asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
  co_await std::move(writing_head);
  if (file.is_open()) file.seekg(static_cast<std::streamoff>(first));
  std::uint64_t sent = 0;
  bool stalled = !fault.stall_at || fault.stall.count() == 0;
  for (;;) {
    if (!stalled && sent == *fault.stall_at) {
      stalled = true;
      auto stalling = wait_on(conn.timer, fault.stall);
      co_await std::move(stalling);
    }
    if (sent >= limit) break;
    std::uint64_t want = std::min<std::uint64_t>(limit - sent, chunk_bytes);
    if (paced) {
      if (sent > 0) {
        auto pacing = wait_on(conn.timer, fault.pace);
        co_await std::move(pacing);
      }
      want = std::min(want, fault.pace_bytes);
    }
    if (!stalled && *fault.stall_at > sent) want = std::min(want, *fault.stall_at - sent);
    const char* data = nullptr;
    if (memory && !fault.corrupt) {
      data = memory->data() + first + sent;
    } else {
      scratch.resize(want);
      if (memory) {
        std::copy_n(memory->data() + first + sent, want, scratch.data());
      } else if (!file.read(scratch.data(), static_cast<std::streamsize>(want))) {
        co_return false;  // the file shrank under us: end the connection mid-body
      }
      if (fault.corrupt)
        for (auto& c : scratch) c = static_cast<char>(c ^ 0x5a);
      data = scratch.data();
    }
    // The piece goes out framed as a chunk when the fault asks for chunks.
    const std::size_t n = static_cast<std::size_t>(want);
    if (!fault.chunked) {
      auto writing_piece = asio::async_write(socket, asio::buffer(data, n), asio::use_awaitable);
      co_await std::move(writing_piece);
    } else {
      char size_line[24];
      int k = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      std::array<asio::const_buffer, 3> parts{asio::buffer(size_line, static_cast<std::size_t>(k)),
                                              asio::buffer(data, n), asio::buffer("\r\n", 2)};
      auto writing_chunk = asio::async_write(socket, parts, asio::use_awaitable);
      co_await std::move(writing_chunk);
    }
    sent += want;
  }
  if (cut || !fault.chunked || !has_body) co_return !cut;
  auto ending_chunks = asio::async_write(socket, asio::buffer("0\r\n", 3), asio::use_awaitable);
  co_await std::move(ending_chunks);
  if (fault.trailers > 0) {
    // Trailer lines go out in batches; an endless run ends when the client closes the connection.
    const std::string line = fault.trailer + "\r\n";
    const std::uint64_t per_batch = std::max<std::uint64_t>(1, chunk_bytes / line.size());
    std::string batch;
    for (std::uint64_t i = 0; i < std::min(per_batch, fault.trailers); ++i) batch += line;
    for (std::uint64_t left = fault.trailers; left > 0;) {
      std::uint64_t n = std::min(left, per_batch);
      auto writing_trailers = asio::async_write(socket, asio::buffer(batch.data(), n * line.size()), asio::use_awaitable);
      co_await std::move(writing_trailers);
      if (fault.trailers != Fault::endless) left -= n;
    }
  }
  auto ending_body = asio::async_write(socket, asio::buffer("\r\n", 2), asio::use_awaitable);
  co_await std::move(ending_body);
  co_return true;
}

Server::Server() : Server(Options{}) {}

Server::Server(Options options) : m_impl(std::make_shared<Impl>()) {
  auto& impl = *m_impl;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
  impl.acceptor.emplace(impl.io);
  impl.acceptor->open(ep.protocol());
  impl.acceptor->set_option(tcp::acceptor::reuse_address(true));
  impl.acceptor->bind(ep);
  impl.acceptor->listen(asio::socket_base::max_listen_connections);
  m_port = impl.acceptor->local_endpoint().port();
  if (!options.defer_accept) start_accepting();
  impl.work.emplace(impl.io.get_executor());
  unsigned n = options.threads ? options.threads : 1;
  for (unsigned i = 0; i < n; ++i) impl.threads.emplace_back([&impl] { impl.io.run(); });
}

Server::~Server() { stop(); }

void Server::start_accepting() {
  std::lock_guard lock(m_impl->mutex);
  if (m_impl->accepting || m_impl->stopped) return;
  m_impl->accepting = true;
  asio::co_spawn(m_impl->io, m_impl->accept_loop(), asio::detached);
}

void Server::stop() {
  {
    std::lock_guard lock(m_impl->mutex);
    if (m_impl->stopped) return;
    m_impl->stopped = true;
  }
  // Stopping the context abandons every connection, stall and read where it stands; the
  // context's destruction then frees them.
  m_impl->io.stop();
  for (auto& t : m_impl->threads) t.join();
  m_impl->threads.clear();
  // A stopped server refuses new connections instead of leaving them waiting in the backlog.
  if (m_impl->acceptor) {
    asio::error_code ec;
    m_impl->acceptor->close(ec);
  }
}

std::string Server::host_port() const { return "127.0.0.1:" + std::to_string(m_port); }
std::string Server::base_url() const { return "http://" + host_port(); }

void Server::set_content(const std::string& path, std::string bytes, std::string content_type) {
  set_content(path, Body::text(std::move(bytes)), std::move(content_type));
}

void Server::set_content(const std::string& path, Body body, std::string content_type) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->content[path] = Content{std::move(body), std::move(content_type)};
}

void Server::remove_content(const std::string& path) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->content.erase(path);
}

void Server::serve_folder(std::filesystem::path root, std::string url_prefix) {
  if (url_prefix.empty() || url_prefix.back() != '/') url_prefix += '/';
  std::lock_guard lock(m_impl->mutex);
  auto next = std::make_shared<Impl::Folders>(*m_impl->folders);
  next->emplace_back(std::move(url_prefix), std::move(root));
  m_impl->folders = std::move(next);
}

void Server::route(std::string path, Handler handler) {
  std::lock_guard lock(m_impl->mutex);
  auto next = std::make_shared<Impl::Routes>(*m_impl->routes);
  next->emplace_back(std::move(path), std::move(handler));
  m_impl->routes = std::move(next);
}

void Server::add_fault(const std::string& path, Fault fault) {
  if (fault.times == 0) return;
  std::lock_guard lock(m_impl->mutex);
  m_impl->faults[path].push_back(std::move(fault));
}

void Server::clear_faults(const std::string& path) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->faults.erase(path);
}

void Server::fail_next(const std::string& path, int status, std::size_t times) {
  Fault f;
  f.status = status;
  f.times = times;
  add_fault(path, std::move(f));
}

void Server::cut_body_after(const std::string& path, std::uint64_t bytes, std::size_t times) {
  Fault f;
  f.cut_after = bytes;
  f.times = times;
  add_fault(path, std::move(f));
}

void Server::ignore_range(const std::string& path, std::size_t times) {
  Fault f;
  f.ignore_range = true;
  f.times = times;
  add_fault(path, std::move(f));
}

void Server::stall_before_head(const std::string& path, Millis how_long, std::size_t times) {
  Fault f;
  f.stall_before_head = how_long;
  f.times = times;
  add_fault(path, std::move(f));
}

void Server::stall_after(const std::string& path, std::uint64_t bytes, Millis how_long, std::size_t times) {
  Fault f;
  f.stall_at = bytes;
  f.stall = how_long;
  f.times = times;
  add_fault(path, std::move(f));
}

void Server::corrupt_body(const std::string& path, std::size_t times) {
  Fault f;
  f.corrupt = true;
  f.times = times;
  add_fault(path, std::move(f));
}

std::size_t Server::request_count(const std::string& path) const {
  std::lock_guard lock(m_impl->mutex);
  auto it = m_impl->log.find(path);
  return it == m_impl->log.end() ? 0 : it->second.size();
}

std::vector<Request> Server::requests(const std::string& path) const {
  std::lock_guard lock(m_impl->mutex);
  auto it = m_impl->log.find(path);
  return it == m_impl->log.end() ? std::vector<Request>{} : it->second;
}

std::vector<std::string> Server::range_headers(const std::string& path) const {
  std::vector<std::string> out;
  for (const auto& r : requests(path)) out.push_back(r.header("Range").value_or(""));
  return out;
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->connections;
}

std::size_t Server::peak_open_requests() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->peak_answering;
}

void Server::reset_counts() {
  std::lock_guard lock(m_impl->mutex);
  m_impl->log.clear();
  m_impl->connections = 0;
  m_impl->peak_answering = m_impl->answering;
}

}  // namespace devservices
