// ctest-lock: loopback-53682
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "account/listener.hpp"
#include "common/runtime.hpp"

using account::CallbackListener;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

const std::string kState = "st4teValue_-0123456789";

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

const std::string kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Marrowgate</title>\n"
    "<style>body{margin:0;height:100vh;display:grid;place-items:center;background:#0a0908;color:#efe6d2;"
    "font:600 22px/1.4 'Barlow Condensed',Arial,sans-serif;letter-spacing:.12em;text-transform:uppercase}\n"
    "small{display:block;opacity:.55;font-size:13px;letter-spacing:.3em;margin-top:10px}</style></head>\n"
    "<body><div>Marrowgate<small>You can close this tab</small></div>"
    "<script>setTimeout(()=>window.close(),1200)</script></body></html>";

std::string page_response() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(kPage.size()) + "\r\nConnection: close\r\n\r\n" + kPage;
}

// A browser stand-in on the test thread: blocking sockets on an io_context of its own.
struct Client {
  asio::io_context io;

  tcp::socket connect() {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), account::callback_port));
    return s;
  }

  // Everything the listener sends until it closes; a reset after a partial answer ends it too.
  static std::string read_all(tcp::socket& s) {
    std::string out;
    char buf[4096];
    asio::error_code ec;
    for (;;) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) break;
    }
    return out;
  }

  std::string exchange(const std::string& request) {
    tcp::socket s = connect();
    if (!request.empty()) asio::write(s, asio::buffer(request));
    return read_all(s);
  }

  // Connects, sends and closes without reading: what a peer that gives up does.
  void send_and_close(const std::string& request) {
    tcp::socket s = connect();
    if (!request.empty()) asio::write(s, asio::buffer(request));
  }
};

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:53682\r\n\r\n"; }

// The listener and its wait, running on a runtime of their own.
class Wait {
 public:
  explicit Wait(std::chrono::steady_clock::duration limit = 20s, std::string state = kState) : m_rt(2, 1) {
    auto bound = CallbackListener::bind(m_rt.executor());
    if (!bound) throw std::runtime_error("bind failed: " + bound.error());
    m_listener.emplace(std::move(*bound));
    m_rt.spawn([](Wait& self, std::string st, std::chrono::steady_clock::duration lim) -> asio::awaitable<void> {
      auto waiting = account::callback_deadline(*self.m_listener, std::move(st), lim);
      self.m_done.set_value(co_await std::move(waiting));
    }(*this, std::move(state), limit));
    m_outcome = m_done.get_future();
  }
  ~Wait() {
    m_rt.shutdown();
  }

  bool finished_within(std::chrono::milliseconds d) { return m_outcome.wait_for(d) == std::future_status::ready; }
  Result<std::string> outcome() {
    EXPECT_TRUE(finished_within(20000ms));
    return m_outcome.get();
  }
  // Closes the listening socket (the sign-in's end) on the runtime.
  void close_listener() {
    std::promise<void> closed;
    asio::post(m_rt.io(), [&] {
      asio::error_code ec;
      m_listener->acceptor().close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }

 private:
  common::Runtime m_rt;
  std::optional<CallbackListener> m_listener;
  std::promise<Result<std::string>> m_done;
  std::future<Result<std::string>> m_outcome;
};

}  // namespace

TEST(Listener, CallbackOutcomes) {
  struct Case {
    const char* name;
    std::string path;
    Result<std::string> expected;
  };
  const std::string st = "&state=" + kState;
  std::vector<Case> cases = {
      {"code", "/callback?code=abc" + st, std::string("abc")},
      {"state first", "/callback?state=" + kState + "&code=xyz", std::string("xyz")},
      {"empty code is a code", "/callback?code=" + st, std::string("")},
      {"code without =", "/callback?code" + st, std::string("")},
      {"repeated code keeps the last", "/callback?code=one&code=two" + st, std::string("two")},
      {"repeated state keeps the last", "/callback?state=wrong&code=c" + st, std::string("c")},
      {"last state wrong", "/callback?code=c" + st + "&state=wrong", fail("oauth_state_mismatch")},
      {"longer path", "/callbackXYZ/more?code=k" + st, std::string("k")},
      {"form decoding", "/callback?code=a%2Bb+c%2f%zz" + st, std::string("a+b c/%zz")},
      {"invalid UTF-8 becomes U+FFFD", "/callback?code=%FFx" + st, std::string("\xEF\xBF\xBDx")},
      {"empty pieces skipped", "/callback?&&code=q&&" + st + "&", std::string("q")},
      {"fragment ends the query", "/callback?code=f" + st + "#code=g", std::string("f")},
      {"fragment before query", "/callback#?code=f" + st, fail("oauth_state_mismatch")},
      {"wrong state", "/callback?code=abc&state=other", fail("oauth_state_mismatch")},
      {"state differs in case", "/callback?code=abc&state=ST4TEVALUE_-0123456789", fail("oauth_state_mismatch")},
      {"no state", "/callback?code=abc", fail("oauth_state_mismatch")},
      {"no parameters", "/callback", fail("oauth_state_mismatch")},
      {"error wins over code", "/callback?code=abc&error=access_denied" + st, fail("oauth_error: access_denied")},
      {"empty error", "/callback?error=" + st, fail("oauth_error: ")},
      {"error with wrong state", "/callback?error=access_denied&state=x", fail("oauth_state_mismatch")},
      {"no code", "/callback?" + st.substr(1), fail("oauth_no_code")},
  };
  for (const auto& c : cases) {
    Wait wait;
    Client client;
    // The page is sent before the wait ends, whatever the callback carries.
    EXPECT_EQ(client.exchange(get(c.path)), page_response()) << c.name;
    EXPECT_EQ(wait.outcome(), c.expected) << c.name;
  }
}

TEST(Listener, ResponsesAreExact) {
  // Fixed sizes: the browser relies on Content-Length, and a missing "Connection: close" would
  // keep it waiting for more.
  EXPECT_EQ(kNotFound.size(), 45u);
  EXPECT_EQ(std::string(account::callback::not_found_response()), kNotFound);
  EXPECT_EQ(account::callback::page_response(), page_response());
  EXPECT_NE(page_response().find("Content-Length: 504\r\n"), std::string::npos);
}

TEST(Listener, OtherRequestsGetNotFoundAndTheWaitGoesOn) {
  Wait wait;
  Client client;
  EXPECT_EQ(client.exchange(get("/favicon.ico")), kNotFound);
  EXPECT_EQ(client.exchange(get("/Callback?code=x&state=" + kState)), kNotFound);  // letter case counts
  EXPECT_EQ(client.exchange(get("/")), kNotFound);
  EXPECT_EQ(client.exchange("GET\r\n\r\n"), kNotFound);  // no path: "/"
  // Closed without sending anything: read as an empty request, path "/".
  { tcp::socket s = client.connect(); s.shutdown(tcp::socket::shutdown_send); EXPECT_EQ(Client::read_all(s), kNotFound); }
  // Garbage: not UTF-8, no line feed.
  EXPECT_EQ(client.exchange(std::string("\x00\xff\xfe\x80 \x01\x02 junk", 13)), kNotFound);
  // Oversized: only the first 8,192 bytes are read; the rest is left unread. The peer may see a
  // reset after the answer, which is fine; the listener must go on.
  {
    std::string huge = "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n";
    std::string got = client.exchange(huge);
    EXPECT_TRUE(kNotFound.starts_with(got) || got == kNotFound) << got.size();
  }
  // A callback whose request line is cut by the buffer loses its tail.
  {
    std::string cut = "GET /callback?state=" + kState + "&pad=" + std::string(8200, 'p') + "&code=lost HTTP/1.1\r\n\r\n";
    EXPECT_FALSE(wait.finished_within(50ms));
    EXPECT_EQ(client.exchange(cut), page_response());
    EXPECT_EQ(wait.outcome(), Result<std::string>(fail("oauth_no_code")));
  }
}

TEST(Listener, UnicodeWhiteSpaceSplitsTheRequestLine) {
  using account::callback::request_path;
  struct Case {
    const char* name;
    std::string received;
    std::string path;
  };
  std::vector<Case> cases = {
      {"plain", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "/a"},
      {"runs of blanks", "  GET \t\t /b   HTTP/1.1\r\n", "/b"},
      {"no-break space", "GET\xC2\xA0/c\xC2\xA0HTTP/1.1\r\n", "/c"},
      {"ideographic space", "GET\xE3\x80\x80/d", "/d"},
      {"next line U+0085", "GET\xC2\x85/e", "/e"},
      {"vertical tab and form feed", "GET\x0B\x0C/f\x0B", "/f"},
      {"only the first line", "GET\r\n/g HTTP/1.1\r\n", "/"},
      {"bare line feed", "GET /h\nX /i\n", "/h"},
      {"carriage return inside", "GET /j\rk\r\n", "/j"},
      {"nothing", "", "/"},
      {"one piece", "GET", "/"},
      {"invalid bytes kept as U+FFFD", "GET /\xFF", "/\xEF\xBF\xBD"},
      {"zero width space is not white space", "GET\xE2\x80\x8B/k", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_path(c.received), c.path) << c.name;
}

TEST(Listener, TrailingControlCharactersDropFromTheUrl) {
  using account::callback::decide;
  EXPECT_EQ(decide("/callback?state=s&code=ab\x01\x02", "s"), Result<std::string>(std::string("ab")));
  EXPECT_EQ(decide("/callback?state=s&code=a\x01" "b", "s"), Result<std::string>(std::string("a\x01" "b")));
}

TEST(Listener, SilentConnectionHoldsTheLoopUntilTheDeadline) {
  Wait wait(1500ms);
  Client client;
  auto started = std::chrono::steady_clock::now();
  tcp::socket silent = client.connect();
  // A callback behind the silent connection waits in the backlog and is never answered.
  tcp::socket queued = client.connect();
  asio::write(queued, asio::buffer(get("/callback?code=late&state=" + kState)));
  auto outcome = wait.outcome();
  EXPECT_EQ(outcome, Result<std::string>(fail("oauth_timeout")));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
  // The connection in hand is closed without an answer.
  EXPECT_EQ(Client::read_all(silent), "");
  // The queued one stays unanswered while the listener exists.
  queued.non_blocking(true);
  char b;
  asio::error_code ec;
  queued.read_some(asio::buffer(&b, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

TEST(Listener, DeadlineWithoutAnyConnection) {
  auto started = std::chrono::steady_clock::now();
  Wait wait(300ms);
  EXPECT_EQ(wait.outcome(), Result<std::string>(fail("oauth_timeout")));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST(Listener, NothingIsAcceptedAfterTheWaitEnded) {
  Wait wait;
  Client client;
  EXPECT_EQ(client.exchange(get("/callback?code=c&state=" + kState)), page_response());
  EXPECT_EQ(wait.outcome(), Result<std::string>(std::string("c")));
  tcp::socket later = client.connect();  // lands in the backlog
  asio::write(later, asio::buffer(get("/favicon.ico")));
  std::this_thread::sleep_for(200ms);
  later.non_blocking(true);
  char b;
  asio::error_code ec;
  later.read_some(asio::buffer(&b, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block) << "answered after the wait ended";
  // Closing the listener (the end of the sign-in) lets go of it.
  wait.close_listener();
  later.non_blocking(false);
  std::string rest = Client::read_all(later);
  EXPECT_EQ(rest, "");
}

TEST(Listener, PortIsHeldWhileTheListenerLives) {
  common::Runtime rt(1, 1);
  {
    auto first = CallbackListener::bind(rt.executor());
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->port(), account::callback_port);
    auto second = CallbackListener::bind(rt.executor());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "Address already in use");
  }
  // Another program listening on the port. (It sets address reuse only so that connections of
  // earlier tests lingering on the port do not keep it from binding.)
  {
    asio::io_context io;
    tcp::acceptor other(io);
    other.open(tcp::v4());
    other.set_option(tcp::acceptor::reuse_address(true));
    other.bind(tcp::endpoint(asio::ip::address_v4::loopback(), account::callback_port));
    other.listen();
    auto mine = CallbackListener::bind(rt.executor());
    ASSERT_FALSE(mine.has_value());
    EXPECT_EQ(mine.error(), "Address already in use");
  }
  auto again = CallbackListener::bind(rt.executor());
  EXPECT_TRUE(again.has_value()) << again.error();
  rt.shutdown();
}

TEST(Listener, PortIsFreeAgainRightAfterServedConnections) {
  // The listener closes its connections first, which leaves them lingering on its side; that must
  // not keep the next sign-in from binding.
  for (int round = 0; round < 2; ++round) {
    Wait wait;
    Client client;
    EXPECT_EQ(client.exchange(get("/favicon.ico")), kNotFound);
    EXPECT_EQ(client.exchange(get("/callback?code=r&state=" + kState)), page_response());
    EXPECT_EQ(wait.outcome(), Result<std::string>(std::string("r"))) << "round " << round;
  }
}
