// The loopback stand-ins themselves: ranges, every fault, folder serving, the request log, and
// the program started as a process. Raw sockets where the exact bytes on the wire matter.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <cstdlib>
#include <future>

#include "common/http_client.hpp"
#include "common/runtime.hpp"
#include "devservices/game_server.hpp"
#include "devservices/server.hpp"
#include "devservices/side_service.hpp"
#include "devservices/storage.hpp"
#include "platform/processes.hpp"
#include "support/temp_env.hpp"

using namespace std::chrono_literals;
using devservices::Server;

namespace {

// Sends `request` as is and reads until the server closes the connection or `limit` passes.
std::string raw_exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit = 3000ms) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(request));
  std::string out;
  std::array<char, 65536> buf;
  std::error_code ec;
  auto deadline = std::chrono::steady_clock::now() + limit;
  s.non_blocking(true);
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (ec) break;
    out.append(buf.data(), n);
  }
  return out;
}

std::string body_of(const std::string& response) {
  auto pos = response.find("\r\n\r\n");
  return pos == std::string::npos ? "" : response.substr(pos + 4);
}

class DevservicesTest : public ::testing::Test {
 protected:
  common::Runtime rt{2, 1};
  Server srv;

  common::HttpResult<common::HttpResponse> get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
                                   std::optional<common::Millis> timeout = std::nullopt) {
    common::HttpRequest req;
    req.url = srv.url(path);
    req.headers = std::move(headers);
    req.timeout = timeout;
    std::promise<common::HttpResult<common::HttpResponse>> done;
    auto fut = done.get_future();
    rt.spawn([](common::HttpRequest r, std::promise<common::HttpResult<common::HttpResponse>> p) -> asio::awaitable<void> {
      common::HttpClient client;
      auto fetching = client.fetch(std::move(r));
      p.set_value(co_await std::move(fetching));
    }(std::move(req), std::move(done)));
    if (fut.wait_for(20s) != std::future_status::ready) std::abort();
    return fut.get();
  }
};

const std::string digits = "0123456789abcdefghijklmnopqrstuvwxyz";

}  // namespace

TEST_F(DevservicesTest, RangesFromMemoryAndFromFiles) {
  testsupport::TempDir dir;
  testsupport::write_text(dir.path() / "a.bin", digits);
  srv.set_content("/mem", digits);
  srv.set_content("/file", devservices::Body::file(dir.path() / "a.bin"));
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"", 200, digits, ""},
      {"bytes=10-", 206, digits.substr(10), "bytes 10-35/36"},
      {"bytes=0-0", 206, "0", "bytes 0-0/36"},
      {"bytes=30-99", 206, digits.substr(30), "bytes 30-35/36"},
      {"bytes=-4", 206, "wxyz", "bytes 32-35/36"},
      {"bytes=36-", 416, "", "bytes */36"},
      {"bytes=5-2", 200, digits, ""},
      {"bytes=0-1,4-5", 200, digits, ""},
      {"items=0-1", 200, digits, ""},
  };
  for (const char* path : {"/mem", "/file"}) {
    for (const auto& c : cases) {
      std::vector<std::pair<std::string, std::string>> h;
      if (!c.range.empty()) h.emplace_back("Range", c.range);
      auto r = get(path, h);
      ASSERT_TRUE(r) << path << " " << c.range << ": " << r.error().text;
      EXPECT_EQ(r->status, c.status) << path << " " << c.range;
      EXPECT_EQ(r->body, c.body) << path << " " << c.range;
      EXPECT_EQ(r->header("Content-Range").value_or(""), c.content_range) << path << " " << c.range;
    }
  }
  EXPECT_EQ(srv.range_headers("/mem").at(1), "bytes=10-");
  EXPECT_EQ(srv.range_headers("/mem").at(0), "");
}

TEST_F(DevservicesTest, FaultsQueuePerPathAndWearOff) {
  srv.set_content("/x", digits);
  srv.fail_next("/x", 503, 2);
  srv.ignore_range("/x", 1);
  srv.corrupt_body("/x", 1);
  devservices::Fault replace;
  replace.body = std::string(30, '-') + "er";
  replace.times = 1;
  srv.add_fault("/x", replace);
  std::vector<std::pair<std::string, std::string>> range = {{"Range", "bytes=30-"}};
  std::vector<std::pair<int, std::string>> got;
  for (int i = 0; i < 6; ++i) {
    auto r = get("/x", range);
    ASSERT_TRUE(r) << r.error().text;
    got.emplace_back(r->status, r->body);
  }
  std::string corrupted = digits.substr(30);
  for (auto& c : corrupted) c = static_cast<char>(c ^ 0x5a);
  EXPECT_EQ(got[0], (std::pair<int, std::string>{503, "Service Unavailable"}));
  EXPECT_EQ(got[1], (std::pair<int, std::string>{503, "Service Unavailable"}));
  EXPECT_EQ(got[2], (std::pair<int, std::string>{200, digits}));
  EXPECT_EQ(got[3], (std::pair<int, std::string>{206, corrupted}));
  EXPECT_EQ(got[4], (std::pair<int, std::string>{206, "er"})) << "a replacement body is ranged like the content";
  EXPECT_EQ(got[5], (std::pair<int, std::string>{206, digits.substr(30)}));
  EXPECT_EQ(srv.request_count("/x"), 6u);
  EXPECT_EQ(srv.request_count("/y"), 0u);
}

TEST_F(DevservicesTest, CutBodyClosesTheConnectionAfterTheGivenBytes) {
  srv.set_content("/x", digits);
  srv.cut_body_after("/x", 7);
  std::string reply = raw_exchange(srv.port(), "GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(reply.find("Content-Length: 36\r\n"), std::string::npos) << reply;
  EXPECT_EQ(body_of(reply), digits.substr(0, 7));
}

TEST_F(DevservicesTest, StallsHoldTheHeadOrTheBody) {
  srv.set_content("/x", digits);
  srv.stall_before_head("/x", 5s);
  auto r = get("/x", {}, 300ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Timeout was reached")) << r.error().text;

  srv.stall_after("/x", 10, 400ms);
  auto started = std::chrono::steady_clock::now();
  r = get("/x");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, digits);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
}

TEST_F(DevservicesTest, StopEndsStalledConnectionsAtOnce) {
  auto own = std::make_unique<Server>();
  own->set_content("/x", digits);
  own->stall_before_head("/x", 60s, 10);
  std::uint16_t port = own->port();
  std::thread client([port] { (void)raw_exchange(port, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", 10000ms); });
  while (own->request_count("/x") == 0) std::this_thread::sleep_for(5ms);
  auto started = std::chrono::steady_clock::now();
  own.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  client.join();
}

TEST_F(DevservicesTest, StoppedServerRefusesNewConnections) {
  Server own;
  own.set_content("/x", digits);
  std::uint16_t port = own.port();
  own.stop();
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
}

TEST_F(DevservicesTest, FolderServesOnlyWhatLiesInside) {
  testsupport::TempDir dir;
  testsupport::write_text(dir.path() / "root" / "launcher" / "server.json", "{}");
  testsupport::write_text(dir.path() / "secret.txt", "secret");
  srv.serve_folder(dir.path() / "root");
  auto r = get("/launcher/server.json");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "{}");
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  for (const char* target : {"/../secret.txt", "/launcher/../../secret.txt", "/launcher//server.json", "/launcher"}) {
    std::string reply = raw_exchange(srv.port(), std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 ")) << target << ": " << reply;
  }
}

TEST_F(DevservicesTest, RoutesAnswerBeforeContentAndMayPass) {
  srv.set_content("/api/thing", "content");
  srv.route("/api/", [](const devservices::Request& req) -> std::optional<devservices::Response> {
    if (req.query == "pass=1") return std::nullopt;
    return devservices::Response::json(R"({"method":")" + req.method + R"(","body":")" + req.body + "\"}");
  });
  auto r = get("/api/thing?pass=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "content");
  std::string reply = raw_exchange(
      srv.port(), "POST /api/other HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_EQ(body_of(reply), R"({"method":"POST","body":"abc"})");
  auto seen = srv.requests("/api/other");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "abc");
  EXPECT_EQ(seen[0].header("content-length"), "3");
}

TEST_F(DevservicesTest, KeepAliveHeadAndPipelinedRequests) {
  srv.set_content("/a", "first");
  srv.set_content("/b", "second");
  std::string reply = raw_exchange(srv.port(),
                                   "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n"
                                   "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"
                                   "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto first_end = reply.find("\r\n\r\n");
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_NE(reply.substr(0, first_end).find("Content-Length: 5"), std::string::npos);
  EXPECT_TRUE(reply.substr(first_end + 4).starts_with("HTTP/1.1 200 OK")) << "a HEAD answer has no body";
  EXPECT_TRUE(reply.ends_with("\r\n\r\nfirst")) << reply;
  EXPECT_NE(reply.find("second"), std::string::npos);
  EXPECT_EQ(srv.connection_count(), 1u);
}

TEST_F(DevservicesTest, ServicesAnswerTheirPaths) {
  devservices::Storage storage(srv);
  devservices::GameServer game(srv);
  devservices::SideService side(srv);
  EXPECT_EQ(game.address(), "127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_EQ(side.base_url(), srv.base_url() + "/vps");
  storage.put_json("/client/manifest.json", R"({"from":"storage"})");
  side.set_client_manifest(R"({"from":"side"})");
  game.set_players(5, 32, "name");
  struct Case {
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"/client/manifest.json", R"({"from":"storage"})"},
      {"/vps/client/manifest.json", R"({"from":"side"})"},
      {"/vps/sync", R"({"ok":true})"},
      {"/dynamic.json",
       R"({"clients":5,"gametype":"Freeroam","hostname":"name","mapname":"los_santos","sv_maxclients":"32"})"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error().text;
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }
  EXPECT_EQ(side.path("/sc/manifest.json"), "/vps/sc/manifest.json");
}

TEST(DevservicesProgram, ServesItsFolderAndItsServices) {
  const char* build = std::getenv("MGX_BUILD_DIR");
  ASSERT_TRUE(build);
  testsupport::TempDir dir;
  testsupport::write_text(dir.path() / "launcher" / "server.json", R"({"server":"127.0.0.1:1"})");
  testsupport::write_text(dir.path() / "vps" / "client" / "manifest.json", "{}");
  std::uint16_t port = Server().port();  // free a moment ago
  platform::SpawnOptions opts;
  opts.program = std::filesystem::path(build) / "tools" / "devservices" / "devservices";
  opts.args = {"--port", std::to_string(port), "--root", dir.path().string()};
  auto child = platform::spawn(opts);
  ASSERT_TRUE(child) << child.error();

  common::Runtime rt(1, 1);
  std::promise<std::vector<std::string>> done;
  auto answered = done.get_future();
  rt.spawn([](std::string base, std::promise<std::vector<std::string>> out) -> asio::awaitable<void> {
    common::HttpClient client;
    std::vector<std::string> bodies;
    common::HttpRequest probe;
    probe.url = base + "/vps/sync";
    probe.timeout = std::chrono::milliseconds(2000);
    for (int i = 0; i < 200; ++i) {
      auto probing = client.fetch(probe);
      auto answer = co_await std::move(probing);
      if (answer) break;
      auto pause = common::sleep_for(25ms);
      co_await std::move(pause);
    }
    for (const char* path : {"/launcher/server.json", "/vps/client/manifest.json", "/vps/sync", "/dynamic.json"}) {
      common::HttpRequest req;
      req.url = base + path;
      req.timeout = std::chrono::milliseconds(5000);
      auto fetching = client.fetch(req);
      auto r = co_await std::move(fetching);
      bodies.push_back(r ? std::to_string(r->status) + " " + r->body : r.error().text);
    }
    out.set_value(bodies);
  }("http://127.0.0.1:" + std::to_string(port), std::move(done)));
  auto bodies = answered.get();
  (void)child->kill();
  (void)child->wait();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0], R"(200 {"server":"127.0.0.1:1"})");
  EXPECT_EQ(bodies[1], "200 {}");
  EXPECT_EQ(bodies[2], R"(200 {"ok":true})");
  EXPECT_TRUE(bodies[3].starts_with(R"(200 {"clients":3,)")) << bodies[3];
}
