// The HTTP client against the loopback services: bodies, streaming, status failures, headers,
// limits, concurrency with connection reuse, and a client dropped with transfers in flight.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <future>
#include <thread>

#include "common/digest.hpp"
#include "common/http_client.hpp"
#include "common/runtime.hpp"
#include "devservices/server.hpp"
#include "support/async.hpp"

using namespace std::chrono_literals;
using common::HttpClient;
using common::HttpLimits;
using common::HttpRequest;
using common::HttpResponse;
using common::Millis;
using common::Runtime;
using devservices::Server;

using testsupport::run_task;

namespace {


HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

HttpLimits limits(std::optional<Millis> read_idle, std::optional<Millis> total) {
  HttpLimits l;
  l.read_idle = read_idle;
  l.total = total;
  return l;
}

asio::awaitable<common::HttpResult<HttpResponse>> fetch_with(HttpLimits l, HttpRequest req) {
  HttpClient client(l);
  auto fetching = client.fetch(std::move(req));
  co_return co_await std::move(fetching);
}

asio::awaitable<common::HttpResult<HttpResponse>> stream_with(HttpRequest req, common::BodySink sink) {
  HttpClient client;
  auto streaming = client.stream(std::move(req), std::move(sink));
  co_return co_await std::move(streaming);
}

std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class HttpClientTest : public ::testing::Test {
 protected:
  Runtime rt{2, 1};
  Server srv;
};

}  // namespace

TEST_F(HttpClientTest, WholeBodyWithStatusHeadersAndFinalUrl) {
  srv.set_content("/a.json", R"({"a":1})", "application/json");
  srv.route("/moved", [&](const devservices::Request&) -> std::optional<devservices::Response> {
    auto r = devservices::Response::text(302, "");
    r.headers.emplace_back("Location", "/a.json");
    return r;
  });
  auto r = run_task(rt, fetch_with({}, get(srv.url("/moved"))));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"a":1})");
  EXPECT_EQ(r->url, srv.url("/a.json"));
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(r->header("CONTENT-LENGTH"), "7");
  EXPECT_FALSE(r->header("Location")) << "headers are those of the final response";
}

TEST_F(HttpClientTest, StatusFailuresOnlyWhenAsked) {
  struct Case {
    int status;
    const char* text;
  };
  const Case cases[] = {
      {404, "HTTP status client error (404 Not Found) for url (URL)"},
      {400, "HTTP status client error (400 Bad Request) for url (URL)"},
      {503, "HTTP status server error (503 Service Unavailable) for url (URL)"},
      {599, "HTTP status server error (599 <unknown status code>) for url (URL)"},
  };
  for (const auto& c : cases) {
    std::string path = "/s" + std::to_string(c.status);
    srv.fail_next(path, c.status, 2);
    std::string expected = c.text;
    expected.replace(expected.find("URL"), 3, srv.url(path));

    auto asked = get(srv.url(path));
    asked.error_for_status = true;
    auto r = run_task(rt, fetch_with({}, asked));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, expected);

    auto plain = run_task(rt, fetch_with({}, get(srv.url(path))));
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(plain->status, c.status);
  }
  // Success statuses pass even when asked.
  srv.set_content("/ok", "fine");
  auto ok = get(srv.url("/ok"));
  ok.error_for_status = true;
  auto r = run_task(rt, fetch_with({}, ok));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "fine");
}

TEST_F(HttpClientTest, SendsOnlyTheCallersHeaders) {
  srv.set_content("/h", "x");
  auto req = get(srv.url("/h"));
  req.headers = {{"Range", "bytes=0-"}};
  ASSERT_TRUE(run_task(rt, fetch_with({}, req)));
  auto seen = srv.requests("/h");
  ASSERT_EQ(seen.size(), 1u);
  std::vector<std::string> names;
  for (auto& [name, value] : seen[0].headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Range"}));
  EXPECT_EQ(seen[0].header("Range"), "bytes=0-");
}

TEST_F(HttpClientTest, PostCarriesItsBodyAndContentType) {
  std::string got_body, got_type;
  srv.route("/token", [&](const devservices::Request& req) -> std::optional<devservices::Response> {
    got_body = req.body;
    got_type = req.header("Content-Type").value_or("");
    return devservices::Response::json(R"({"ok":true})");
  });
  HttpRequest req = get(srv.url("/token"));
  req.method = "POST";
  req.body = "grant_type=authorization_code&code=abc";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  auto r = run_task(rt, fetch_with({}, req));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(got_body, "grant_type=authorization_code&code=abc");
  EXPECT_EQ(got_type, "application/x-www-form-urlencoded");
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsForRequestsAndRedirects) {
  srv.route("/to-file", [&](const devservices::Request&) -> std::optional<devservices::Response> {
    auto r = devservices::Response::text(302, "");
    r.headers.emplace_back("Location", "file:///etc/passwd");
    return r;
  });
  srv.route("/loop", [&](const devservices::Request&) -> std::optional<devservices::Response> {
    auto r = devservices::Response::text(302, "");
    r.headers.emplace_back("Location", "/loop");
    return r;
  });
  struct Case {
    std::string url;
    const char* starts;
  };
  const Case cases[] = {
      {"file:///etc/passwd", "Unsupported protocol"},
      {srv.url("/to-file"), "Unsupported protocol"},
      {srv.url("/loop"), "Number of redirects hit maximum amount"},
      {"http://127.0.0.1:1/", "Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    auto r = run_task(rt, fetch_with({}, get(c.url)));
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().text.starts_with(c.starts)) << r.error().text;
  }
  EXPECT_EQ(srv.request_count("/loop"), 11u) << "the first request and ten redirects";
}

TEST_F(HttpClientTest, StreamsRangesInChunksAndSeesTheHeadFirst) {
  std::string data = pattern(3 * 1024 * 1024 + 17);
  srv.set_content("/archive.zip", data);
  const std::uint64_t from = 1000001;
  auto task = [](Server& srv, std::string data, std::uint64_t from) -> asio::awaitable<common::HttpResult<HttpResponse>> {
    HttpClient client;
    auto req = get(srv.url("/archive.zip"));
    req.headers = {{"Range", "bytes=" + std::to_string(from) + "-"}};
    common::Sha256 digest;
    long head_status = 0;
    std::size_t chunks = 0, bytes = 0;
    bool head_before_body = true;
    common::BodySink sink = [&](std::span<const char> chunk) -> Result<void> {
      if (head_status == 0) head_before_body = false;
      digest.update(chunk);
      ++chunks;
      bytes += chunk.size();
      return {};
    };
    std::function<Result<void>(const HttpResponse&)> on_head = [&](const HttpResponse& head) -> Result<void> {
      head_status = head.status;
      EXPECT_EQ(head.header("Content-Range"),
                "bytes " + std::to_string(from) + "-" + std::to_string(data.size() - 1) + "/" + std::to_string(data.size()));
      return {};
    };
    auto streaming = client.stream(req, std::move(sink), std::move(on_head));
    auto r = co_await std::move(streaming);
    common::Sha256 expected;
    expected.update(std::string_view(data).substr(from));
    EXPECT_TRUE(head_before_body);
    EXPECT_EQ(head_status, 206);
    EXPECT_GT(chunks, 1u);
    EXPECT_EQ(bytes, data.size() - from);
    EXPECT_EQ(digest.hex(), expected.hex());
    co_return r;
  };
  auto r = run_task(rt, task(srv, data, from));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 206);
  EXPECT_TRUE(r->body.empty());
}

TEST_F(HttpClientTest, RefusalsFromTheCallbacksEndTheTransferWithTheirText) {
  srv.set_content("/big", pattern(4 * 1024 * 1024));
  srv.fail_next("/gone", 404);
  auto task = [](Server& srv) -> asio::awaitable<std::vector<std::string>> {
    HttpClient client;
    std::vector<std::string> out;
    std::size_t after_refusal = 0;
    bool refused = false;
    common::BodySink refusing_sink = [&](std::span<const char>) -> Result<void> {
      if (refused) ++after_refusal;
      refused = true;
      return fail("disk_full: 3");
    };
    auto first = client.stream(get(srv.url("/big")), std::move(refusing_sink));
    auto r1 = co_await std::move(first);
    out.push_back(r1 ? "ok" : r1.error().text);
    EXPECT_EQ(after_refusal, 0u);

    std::size_t body_calls = 0;
    common::BodySink counting_sink = [&](std::span<const char>) -> Result<void> { ++body_calls; return {}; };
    std::function<Result<void>(const HttpResponse&)> refusing_head = [](const HttpResponse& head) -> Result<void> {
      return fail("unexpected status " + std::to_string(head.status));
    };
    auto second = client.stream(get(srv.url("/big")), std::move(counting_sink), std::move(refusing_head));
    auto r2 = co_await std::move(second);
    out.push_back(r2 ? "ok" : r2.error().text);
    EXPECT_EQ(body_calls, 0u);

    auto gone = get(srv.url("/gone"));
    gone.error_for_status = true;
    bool sink_called = false;
    common::BodySink noting_sink = [&](std::span<const char>) -> Result<void> {
      sink_called = true;
      return {};
    };
    auto third = client.stream(gone, std::move(noting_sink));
    auto r3 = co_await std::move(third);
    out.push_back(r3 ? "ok" : r3.error().text);
    EXPECT_FALSE(sink_called) << "an error page never reaches the sink";
    co_return out;
  };
  auto texts = run_task(rt, task(srv));
  EXPECT_EQ(texts, (std::vector<std::string>{"disk_full: 3", "unexpected status 200",
                                             "HTTP status client error (404 Not Found) for url (" + srv.url("/gone") + ")"}));
}

TEST_F(HttpClientTest, CutBodyAndRefusedConnectionFailInCurlsWords) {
  srv.set_content("/cut", pattern(100000));
  srv.cut_body_after("/cut", 5000);
  auto r = run_task(rt, fetch_with({}, get(srv.url("/cut"))));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Transferred a partial file")) << r.error().text;
  // The fault was for one request: the next one gets the whole body.
  r = run_task(rt, fetch_with({}, get(srv.url("/cut"))));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body.size(), 100000u);
}

// Read-idle measures the longest silence; the total limit the whole exchange; a per-request limit
// replaces the client's total.
TEST_F(HttpClientTest, ReadIdleVersusTotalVersusPerRequestLimits) {
  std::string body = pattern(40000);
  srv.set_content("/stall", body);
  srv.set_content("/trickle", body);
  srv.set_content("/slowhead", body);
  struct Case {
    const char* name;
    std::string path;
    HttpLimits limits;
    std::optional<Millis> per_request;
    bool ok;
    Millis at_most;  // a failure must come about this soon
  };
  const Case cases[] = {
      {"silence longer than read-idle", "/stall", limits(300ms, std::nullopt), std::nullopt, false, 1200ms},
      {"silence shorter than read-idle", "/stall", limits(2000ms, std::nullopt), std::nullopt, true, 0ms},
      {"steady trickle outlives read-idle", "/trickle", limits(800ms, std::nullopt), std::nullopt, true, 0ms},
      {"steady trickle exceeds total", "/trickle", limits(std::nullopt, 500ms), std::nullopt, false, 1200ms},
      {"slow head exceeds total", "/slowhead", limits(std::nullopt, 300ms), std::nullopt, false, 1000ms},
      {"per-request limit shorter than client total", "/slowhead", limits(std::nullopt, 10000ms), 300ms, false, 1000ms},
      {"per-request limit longer than client total", "/slowhead", limits(std::nullopt, 200ms), 5000ms, true, 0ms},
  };
  for (const auto& c : cases) {
    srv.clear_faults(c.path);
    if (c.path == "/stall") srv.stall_after("/stall", 10000, 900ms);
    if (c.path == "/slowhead") srv.stall_before_head("/slowhead", 700ms);
    if (c.path == "/trickle") {
      devservices::Fault f;
      f.pace_bytes = 5000;
      f.pace = 150ms;  // about 1.05 s in all, never more than 150 ms silent
      srv.add_fault("/trickle", f);
    }
    auto req = get(srv.url(c.path));
    req.timeout = c.per_request;
    auto started = std::chrono::steady_clock::now();
    auto r = run_task(rt, fetch_with(c.limits, req));
    auto took = std::chrono::steady_clock::now() - started;
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text;
      EXPECT_EQ(r->body, body) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().text.starts_with("Timeout was reached: Operation timed out")) << c.name << ": " << r.error().text;
      EXPECT_LT(took, c.at_most) << c.name;
    }
  }
}

TEST_F(HttpClientTest, TransfersDoNotBlockTheRuntimeAndResumeOnItsWorker) {
  Runtime one(1, 1);
  srv.set_content("/slow", "late");
  srv.stall_before_head("/slow", 800ms);
  std::promise<std::chrono::steady_clock::time_point> timer_done;
  auto timer_fired = timer_done.get_future();
  auto task = [](Runtime& one, Server& srv,
                 std::promise<std::chrono::steady_clock::time_point> timer_done) -> asio::awaitable<bool> {
    HttpClient client;
    auto worker = std::this_thread::get_id();
    one.spawn([](std::promise<std::chrono::steady_clock::time_point> p) -> asio::awaitable<void> {
      auto sleeping = common::sleep_for(50ms);
      co_await std::move(sleeping);
      p.set_value(std::chrono::steady_clock::now());
    }(std::move(timer_done)));
    auto fetching = client.fetch(get(srv.url("/slow")));
    auto r = co_await std::move(fetching);
    EXPECT_TRUE(r && r->body == "late");
    co_return std::this_thread::get_id() == worker;
  };
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_task(one, task(one, srv, std::move(timer_done)))) << "the awaiting task resumes on the runtime's worker";
  auto fired = timer_fired.get();
  EXPECT_LT(fired - started, 600ms) << "the only worker stayed free while the transfer waited";
}

// Runs `lanes` tasks at once on the runtime, each fetching paths from the shared queue until it is
// empty, all on one client; waits for them from the test's thread.
int fetch_all(Runtime& rt, HttpClient& client, Server& srv, const std::vector<std::string>& paths, int lanes,
              const std::function<bool(std::size_t, const HttpResponse&)>& check) {
  std::atomic<std::size_t> next{0};
  std::atomic<int> good{0};
  std::vector<std::future<void>> ended;
  for (int lane = 0; lane < lanes; ++lane) {
    std::promise<void> done;
    ended.push_back(done.get_future());
    rt.spawn([](HttpClient& c, Server& s, std::vector<std::string> ps, std::atomic<std::size_t>& nx,
                std::atomic<int>& g, std::function<bool(std::size_t, const HttpResponse&)> ok,
                std::promise<void> fin) -> asio::awaitable<void> {
      for (std::size_t i; (i = nx++) < ps.size();) {
        auto fetching = c.fetch(get(s.url(ps[i])));
        auto r = co_await std::move(fetching);
        if (r && ok(i, *r)) ++g;
      }
      fin.set_value();
    }(client, srv, paths, next, good, check, std::move(done)));
  }
  for (auto& e : ended) e.wait();
  return good.load();
}

TEST_F(HttpClientTest, ManyConcurrentTransfersReuseConnections) {
  constexpr int files = 160, lanes = 8;
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    paths.push_back("/f/" + std::to_string(i));
    srv.set_content(paths.back(), pattern(65536, i));
  }
  HttpClient client;
  int good = fetch_all(rt, client, srv, paths, lanes, [](std::size_t i, const HttpResponse& r) {
    return r.status == 200 && r.body == pattern(65536, static_cast<unsigned>(i));
  });
  EXPECT_EQ(good, files);
  EXPECT_LE(srv.connection_count(), static_cast<std::size_t>(lanes));
  EXPECT_EQ(srv.request_count("/f/0") + srv.request_count("/f/159"), 2u);
}

TEST_F(HttpClientTest, IdleConnectionCapClosesConnectionsBeyondIt) {
  srv.set_content("/x", pattern(1000));
  std::vector<std::string> burst(6, "/x");
  auto ok = [](std::size_t, const HttpResponse& r) { return r.status == 200; };
  auto second_burst_connections = [&](std::size_t cap) {
    HttpLimits l;
    l.max_idle_per_host = cap;
    HttpClient client(l);
    srv.stall_before_head("/x", 200ms, burst.size());  // keeps a burst's transfers overlapping
    EXPECT_EQ(fetch_all(rt, client, srv, burst, 6, ok), 6);
    std::size_t before = srv.connection_count();
    srv.stall_before_head("/x", 200ms, burst.size());
    EXPECT_EQ(fetch_all(rt, client, srv, burst, 6, ok), 6);
    return srv.connection_count() - before;
  };
  EXPECT_EQ(second_burst_connections(6), 0u) << "a cap as large as the burst keeps every connection";
  EXPECT_GE(second_burst_connections(2), 4u) << "only two connections were kept between bursts";
}

TEST_F(HttpClientTest, DroppingTheClientEndsItsTransfers) {
  srv.set_content("/hang", "never");
  srv.stall_before_head("/hang", 20s, 100);
  std::vector<std::future<common::HttpResult<HttpResponse>>> results;
  {
    HttpClient client;
    for (int i = 0; i < 5; ++i) {
      std::promise<common::HttpResult<HttpResponse>> result;
      results.push_back(result.get_future());
      // Made here: the tasks that await the transfers hold no reference to the client, which goes
      // while they wait (a transfer is built to outlive its client).
      auto fetching = client.fetch(get(srv.url("/hang")));
      rt.spawn([](asio::awaitable<common::HttpResult<HttpResponse>> transfer,
                  std::promise<common::HttpResult<HttpResponse>> out) -> asio::awaitable<void> {
        out.set_value(co_await std::move(transfer));
      }(std::move(fetching), std::move(result)));
    }
    while (srv.request_count("/hang") < results.size()) std::this_thread::sleep_for(10ms);
  }
  for (auto& fut : results) {
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "request cancelled: the HTTP client was closed");
  }
}

namespace {

asio::awaitable<common::HttpResult<HttpResponse>> noted_fetch(HttpRequest req) {
  HttpClient client;
  auto fetching = client.fetch(std::move(req));
  co_return co_await std::move(fetching);
}

devservices::Fault chunked_fault() {
  devservices::Fault f;
  f.chunked = true;
  return f;
}

std::string body_limit_text(const std::string& limit, const std::string& url) {
  return "response body exceeds " + limit + " limit for url (" + url + ")";
}

std::string head_limit_text(const std::string& limit, const std::string& url) {
  return "response headers exceed " + limit + " limit for url (" + url + ")";
}

}  // namespace

// A whole-body read keeps at most the cap, whether the head announces the length or the body
// comes in chunks; a caller may hold it to less but not to more.
TEST_F(HttpClientTest, WholeBodyReadsAreCapped) {
  const std::uint64_t cap = common::max_whole_body_bytes;
  auto over = std::make_shared<const std::string>(pattern(cap + 1));
  auto exact = std::make_shared<const std::string>(over->substr(0, cap));
  srv.set_content("/exact", devservices::Body::shared(exact));
  srv.set_content("/over", devservices::Body::shared(over));
  srv.set_content("/small", pattern(2000));
  struct Case {
    const char* name;
    std::string path;
    bool chunked;
    std::optional<std::uint64_t> caller_limit;
    std::optional<std::string> exceeds;  // the limit the failure names; none: the read succeeds
  };
  const Case cases[] = {
      {"announced, at the cap", "/exact", false, std::nullopt, std::nullopt},
      {"chunked, at the cap", "/exact", true, std::nullopt, std::nullopt},
      {"announced, one byte over", "/over", false, std::nullopt, "8 MiB"},
      {"chunked, one byte over", "/over", true, std::nullopt, "8 MiB"},
      {"within the caller's limit", "/small", true, 2000, std::nullopt},
      {"beyond the caller's limit", "/small", true, 1999, "1999 bytes"},
      {"beyond the caller's limit, announced", "/small", false, 1024, "1 KiB"},
      {"a caller's limit above the cap does not raise it", "/over", true, 2 * cap, "8 MiB"},
  };
  for (const auto& c : cases) {
    srv.clear_faults(c.path);
    if (c.chunked) srv.add_fault(c.path, chunked_fault());
    auto req = get(srv.url(c.path));
    req.body_limit = c.caller_limit;
    auto r = run_task(rt, fetch_with({}, req));
    if (!c.exceeds) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text;
      EXPECT_EQ(r->body.size(), c.path == "/small" ? 2000u : cap) << c.name;
      EXPECT_EQ(r->header("Transfer-Encoding").has_value(), c.chunked) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, body_limit_text(*c.exceeds, srv.url(c.path))) << c.name;
  }

  // The read that also notes the head goes through the same cap, and the head did arrive.
  srv.clear_faults("/over");
  srv.add_fault("/over", chunked_fault());
  auto noted = run_task(rt, noted_fetch(get(srv.url("/over"))));
  ASSERT_FALSE(noted);
  EXPECT_EQ(noted.error().text, body_limit_text("8 MiB", srv.url("/over")));
  EXPECT_TRUE(noted.error().head_arrived);
}

// A streamed body is held to the caller's limit (for a 206 reply, its partial limit) and never
// reaches the sink beyond it; without a limit a stream takes bodies of any length.
TEST_F(HttpClientTest, StreamedBodiesAreHeldToTheCallersLimit) {
  const std::string data = pattern(100000);
  srv.set_content("/file", data);
  srv.set_content("/large", devservices::Body::shared(std::make_shared<const std::string>(pattern(common::max_whole_body_bytes + 4096))));
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::uint64_t> range_from;
    std::function<void()> fault;
    std::optional<std::uint64_t> limit, partial_limit;
    std::optional<std::string> exceeds;
    std::uint64_t expected_bytes;  // the body of a success
  };
  auto chunked = [&] { srv.add_fault("/file", chunked_fault()); };
  auto whole_despite_range = [&] { srv.ignore_range("/file"); };
  const Case cases[] = {
      {"announced, at the limit", "/file", std::nullopt, {}, 100000, std::nullopt, std::nullopt, 100000},
      {"chunked, at the limit", "/file", std::nullopt, chunked, 100000, std::nullopt, std::nullopt, 100000},
      {"announced, beyond the limit", "/file", std::nullopt, {}, 99999, std::nullopt, "99999 bytes", 0},
      {"chunked, beyond the limit", "/file", std::nullopt, chunked, 50000, std::nullopt, "50000 bytes", 0},
      {"206 within the bytes still missing", "/file", 40000, {}, 100000, 60000, std::nullopt, 60000},
      {"206 beyond the bytes still missing", "/file", 40000, {}, 100000, 59999, "59999 bytes", 0},
      {"206 chunked beyond the bytes still missing", "/file", 40000, chunked, 100000, 30000, "30000 bytes", 0},
      {"200 despite the range is held to the whole limit", "/file", 40000, whole_despite_range, 100000, 60000,
       std::nullopt, 100000},
      {"no limit: longer than any whole-body read", "/large", std::nullopt, chunked, std::nullopt, std::nullopt,
       std::nullopt, common::max_whole_body_bytes + 4096},
  };
  for (const auto& c : cases) {
    srv.clear_faults("/file");
    if (c.fault) c.fault();
    if (c.path == "/large") {
      srv.clear_faults("/large");
      srv.add_fault("/large", chunked_fault());
    }
    auto req = get(srv.url(c.path));
    if (c.range_from) req.headers = {{"Range", "bytes=" + std::to_string(*c.range_from) + "-"}};
    req.body_limit = c.limit;
    req.partial_body_limit = c.partial_limit;
    std::uint64_t received = 0;
    common::BodySink count = [&received](std::span<const char> chunk) -> Result<void> {
      received += chunk.size();
      return {};
    };
    auto r = run_task(rt, stream_with(req, std::move(count)));
    if (!c.exceeds) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text;
      EXPECT_EQ(received, c.expected_bytes) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, body_limit_text(*c.exceeds, srv.url(c.path))) << c.name;
    EXPECT_LE(received, c.partial_limit && c.range_from ? *c.partial_limit : *c.limit) << c.name;
  }
}

// What the client keeps of a head and the trailers of a chunked body is bounded in lines and
// bytes; a reply past either ends with the limit's text, endless trailers included.
TEST_F(HttpClientTest, HeadsAndTrailersAreBounded) {
  srv.set_content("/t", "ok");
  // Replies with as many extra head lines as the query asks; "/wide-moved" redirects to "/wide".
  auto wide = [](std::size_t n, int status) {
    auto r = devservices::Response::text(status, "ok");
    for (std::size_t i = 0; i < n; ++i) r.headers.emplace_back("X-Pad-" + std::to_string(i), "p");
    return r;
  };
  srv.route("/wide", [wide](const devservices::Request& req) -> std::optional<devservices::Response> {
    return wide(std::stoul(req.query), 200);
  });
  srv.route("/wide-moved", [wide](const devservices::Request& req) -> std::optional<devservices::Response> {
    auto r = wide(std::stoul(req.query), 302);
    r.headers.emplace_back("Location", "/wide?" + req.query);
    return r;
  });
  auto trailers = [&](std::uint64_t lines, std::string line) {
    return [&srv = srv, lines, line] {
      devservices::Fault f;
      f.chunked = true;
      f.trailers = lines;
      f.trailer = line;
      srv.add_fault("/t", f);
    };
  };
  const std::string short_line = "X-Trailer: tttttttt";
  const std::string long_line = "X-Trailer: " + std::string(4000, 't');
  auto fetch_path = [&](const std::string& path) { return run_task(rt, fetch_with({}, get(srv.url(path)))); };

  // The lines every reply of the stand-in carries, to put the boundaries exactly at the limit.
  trailers(0, short_line)();
  auto plain = fetch_path("/t");
  ASSERT_TRUE(plain) << plain.error().text;
  const std::size_t chunked_head = plain->headers.size();
  auto bare = fetch_path("/wide?0");
  ASSERT_TRUE(bare) << bare.error().text;
  const std::size_t route_head = bare->headers.size();
  const std::string at_limit = std::to_string(common::max_head_lines - route_head);
  const std::string over_limit = std::to_string(common::max_head_lines - route_head + 1);

  const std::string lines_text = std::to_string(common::max_head_lines) + " lines";
  const std::size_t all_lines = common::max_head_lines;
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> fault;
    std::optional<std::string> exceeds;
    std::size_t kept = 0;  // header lines of a success, trailers included
  };
  const Case cases[] = {
      {"trailers up to the line limit", "/t", trailers(all_lines - chunked_head, short_line), std::nullopt, all_lines},
      {"one trailer line more", "/t", trailers(all_lines - chunked_head + 1, short_line), lines_text},
      {"endless short trailers", "/t", trailers(devservices::Fault::endless, short_line), lines_text},
      {"long trailers within the bytes", "/t", trailers(70, long_line), std::nullopt, chunked_head + 70},
      {"long trailers beyond the bytes", "/t", trailers(80, long_line), "300 KiB"},
      {"endless long trailers", "/t", trailers(devservices::Fault::endless, long_line), "300 KiB"},
      // A trailer that reads like a status line starts no new head, which would begin the count anew.
      {"endless trailers like status lines", "/t", trailers(devservices::Fault::endless, "HTTP/1.1: 200 OK"), lines_text},
      {"head lines up to the limit", "/wide?" + at_limit, {}, std::nullopt, all_lines},
      {"one head line more", "/wide?" + over_limit, {}, lines_text},
      {"each head of a redirect counts alone", "/wide-moved?" + at_limit, {}, std::nullopt, all_lines},
  };
  for (const auto& c : cases) {
    srv.clear_faults("/t");
    if (c.fault) c.fault();
    auto r = fetch_path(c.path);
    if (!c.exceeds) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text;
      EXPECT_EQ(r->body, "ok") << c.name;
      EXPECT_EQ(r->headers.size(), c.kept) << c.name;
      std::size_t kept_bytes = 0;
      for (const auto& [name, value] : r->headers) kept_bytes += name.size() + value.size();
      EXPECT_LE(kept_bytes, common::max_head_bytes) << c.name;
      EXPECT_EQ(r->header("X-Trailer").has_value(), c.path == "/t") << c.name << ": trailers are kept";
      EXPECT_FALSE(r->header("Location")) << c.name << ": only the final head is kept";
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, head_limit_text(*c.exceeds, srv.url(c.path))) << c.name;
  }
}

namespace {

// Answers every connection with the same bytes once its request head has arrived, then ends the
// connection: replies that no well-behaved server sends.
class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply) : m_reply(std::move(reply)) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(m_listen, 8) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("raw reply server: cannot listen");
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~RawReplyServer() {
    shutdown(m_listen, SHUT_RDWR);  // wakes the accept
    m_thread.join();
    close(m_listen);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
  }

 private:
  void serve() {
    for (;;) {
      int fd = accept(m_listen, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      char buf[4096];
      ssize_t n = 0;
      while (request.find("\r\n\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0)
        request.append(buf, static_cast<std::size_t>(n));
      send(fd, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
      shutdown(fd, SHUT_WR);
      while (recv(fd, buf, sizeof buf, 0) > 0) {
      }
      close(fd);
    }
  }

  std::string m_reply;
  int m_listen = -1;
  std::uint16_t m_port = 0;
  std::thread m_thread;
};

}  // namespace

// A reply whose first header line is folded (begins with white space), on a client whose earlier
// transfer stored the trailers of a chunked reply: one libcurl handle serving both read the freed
// trailer to append the fold to it (found by fuzzing; the sanitizers stop the test if it recurs).
// Each reply is read as a handle of its own reads it, again and again.
TEST_F(HttpClientTest, AFoldedFirstHeaderLineAfterTrailersTouchesNoFreedHeader) {
  devservices::Fault trailers = chunked_fault();
  trailers.trailers = 2;
  srv.set_content("/t", "ok");
  srv.add_fault("/t", trailers);
  for (const char* status : {"200 OK", "302 Found"}) {
    RawReplyServer folded(std::string("HTTP/1.1 ") + status + "\r\n X-Folded: onto nothing\r\nContent-Length: 2\r\n\r\nok");
    auto alone = run_task(rt, fetch_with({}, get(folded.url("/alone"))));
    HttpClient client;
    for (int round = 0; round < 3; ++round) {
      auto fetching = client.fetch(get(srv.url("/t")));
      auto first = run_task(rt, std::move(fetching));
      ASSERT_TRUE(first) << first.error().text;
      EXPECT_EQ(first->header("X-Trailer"), "t") << "the trailers are stored";
      auto again = client.fetch(get(folded.url("/folded")));
      auto second = run_task(rt, std::move(again));
      ASSERT_EQ(second.has_value(), alone.has_value()) << status;
      if (second) {
        EXPECT_EQ(second->status, alone->status);
        EXPECT_EQ(second->body, alone->body);
      }
    }
  }
}
