// The HTTP client's reading of a server's reply: the input is the whole answer a server sends to
// every connection (status line, head, body, chunked trailers, redirects to itself). It reaches the
// client as the reply of an HTTP proxy on loopback, so that whatever host a redirect names, no name
// is looked up and every request comes back here. The client's promises hold whatever the bytes:
// its head callback runs at most once and before the body, a streamed body stays within its limits,
// a whole body within the whole-body limit, and a failure says what failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.hpp"
#include "fuzz_support.hpp"

namespace {

// Answers every connection with the current reply once its request head has arrived, then ends
// its side of the connection and reads on until the client closes.
class ReplyServer {
 public:
  ReplyServer() {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(m_listen, 64) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    m_port = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  std::uint16_t port() const { return m_port; }

  void set_reply(std::string reply) {
    std::lock_guard lock(m_mutex);
    m_reply = std::move(reply);
  }

 private:
  struct Connection {
    int fd;
    std::string request;
    bool answered = false;
  };

  void answer(Connection& c) {
    std::string reply;
    {
      std::lock_guard lock(m_mutex);
      reply = m_reply;
    }
    std::size_t sent = 0;
    while (sent < reply.size()) {
      ssize_t n = send(c.fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    shutdown(c.fd, SHUT_WR);
    c.answered = true;
  }

  [[noreturn]] void serve() {
    std::vector<Connection> conns;
    for (;;) {
      std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
      for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      for (std::size_t i = conns.size(); i-- > 0;) {
        if (!fds[i + 1].revents) continue;
        Connection& c = conns[i];
        char buf[4096];
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
          close(c.fd);
          conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        if (c.answered) continue;
        c.request.append(buf, static_cast<std::size_t>(n));
        if (c.request.find("\r\n\r\n") != std::string::npos) answer(c);
      }
      if (fds[0].revents & POLLIN) {
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns.push_back({fd, {}, false});
      }
    }
  }

  int m_listen = -1;
  std::uint16_t m_port = 0;
  std::mutex m_mutex;
  std::string m_reply;
};

ReplyServer& server() {
  static ReplyServer* s = [] {
    auto* made = new ReplyServer;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(made->port());
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      setenv(name, proxy.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    return made;
  }();
  return *s;
}

common::HttpClient& client() {
  static auto* c = [] {
    server();  // the proxy settings are read when the client is made
    common::HttpLimits limits;
    limits.connect = std::chrono::seconds(2);
    limits.read_idle = std::chrono::seconds(2);
    limits.total = std::chrono::seconds(5);
    return new common::HttpClient(limits);
  }();
  return *c;
}

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

void check_failure(const common::HttpError& e) {
  FUZZ_CHECK(!e.text.empty());
  if (e.kind == common::HttpErrorKind::status) FUZZ_CHECK(e.head_arrived && e.status >= 400 && e.status <= 599);
  if (!e.head_arrived) FUZZ_CHECK(e.status == 0);
}

constexpr std::uint64_t stream_limit = 16;
constexpr std::uint64_t partial_limit = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  server().set_reply(std::string(fuzz::text_of(data, size)));

  // A whole-body read with the status check, as the program reads its documents.
  {
    int heads = 0;
    common::HttpRequest request;
    request.url = "http://files.fuzz.invalid/doc.json";
    request.error_for_status = true;
    auto reply = run(client().fetch(std::move(request), [&](const common::HttpResponse&) -> Result<void> {
      ++heads;
      return {};
    }));
    FUZZ_CHECK(heads <= 1);
    if (reply) {
      FUZZ_CHECK(heads == 1);
      FUZZ_CHECK(reply->status < 400 || reply->status > 599);
      FUZZ_CHECK(reply->headers.size() <= common::max_head_lines);
      FUZZ_CHECK(reply->body.size() <= common::max_whole_body_bytes);
    } else {
      check_failure(reply.error());
    }
  }

  // A streamed, bounded read, as a resumed download reads the client archive.
  {
    int heads = 0;
    long head_status = 0;
    std::uint64_t received = 0;
    bool body_before_head = false;
    common::HttpRequest request;
    request.url = "http://files.fuzz.invalid/client.zip";
    request.headers = {{"Range", "bytes=8-"}};
    request.body_limit = stream_limit;
    request.partial_body_limit = partial_limit;
    auto reply = run(client().stream(
        std::move(request),
        [&](std::span<const char> chunk) -> Result<void> {
          if (heads == 0) body_before_head = true;
          received += chunk.size();
          return {};
        },
        [&](const common::HttpResponse& head) -> Result<void> {
          ++heads;
          head_status = head.status;
          return {};
        }));
    FUZZ_CHECK(heads <= 1);
    FUZZ_CHECK(!body_before_head);
    FUZZ_CHECK(received <= (head_status == 206 ? partial_limit : stream_limit));
    if (reply) {
      FUZZ_CHECK(heads == 1);
      FUZZ_CHECK(reply->body.empty());
      FUZZ_CHECK(reply->headers.size() <= common::max_head_lines);
    } else {
      check_failure(reply.error());
    }
  }
  return 0;
}
