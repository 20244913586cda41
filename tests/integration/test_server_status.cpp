// The game server address and its status check against the game server stand-in.
#include <gtest/gtest.h>

#include <future>

#include "app/endpoints.hpp"
#include "app/server_status.hpp"
#include "common/runtime.hpp"
#include "core/data_dir.hpp"
#include "devservices/game_server.hpp"
#include "devservices/server.hpp"
#include "devservices/storage.hpp"
#include "support/async.hpp"
#include "support/temp_env.hpp"

using namespace std::chrono_literals;
using app::ServerStatus;

namespace app {
void PrintTo(const ServerStatus& s, std::ostream* os) {
  *os << "{online: " << s.online << ", players: " << s.players << ", max_players: " << s.max_players
      << ", hostname: \"" << s.hostname << "\", latency_ms: " << s.latency_ms << "}";
}
}  // namespace app

namespace {

std::filesystem::path override_file() { return core::app_dir() / "server-test.txt"; }

class ServerStatusTest : public ::testing::Test {
 protected:
  common::Runtime rt{2, 1};
  devservices::Server srv;
  devservices::GameServer game{srv};

  void SetUp() override { testsupport::write_text(override_file(), game.address()); }

  Result<ServerStatus> status(common::Millis limit = 4000ms) {
    return testsupport::run_task(rt, app::server_status(limit), 20s);
  }
};

}  // namespace

TEST(ServerAddress, OverrideFileWhenItHoldsAColonElseTheEndpoints) {
  const std::string from_endpoints = app::current_endpoints().server;
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, from_endpoints},
      {"surrounded by blank lines", "\n\n  127.0.0.1:30125 \r\n\n", "127.0.0.1:30125"},
      {"host name and port", "play.example:30120", "play.example:30120"},
      {"no colon", "127.0.0.1", from_endpoints},
      {"only white space", " \n\t ", from_endpoints},
      {"empty", "", from_endpoints},
      {"not UTF-8", "127.0.0.1:\xff", from_endpoints},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(override_file());
    if (c.file) testsupport::write_text(override_file(), *c.file);
    EXPECT_EQ(app::server_address(), c.expected) << c.name;
  }
}

TEST(ServerAddress, FollowsTheRefreshedEndpointsOnEveryCall) {
  common::Runtime rt(1, 1);
  devservices::Server srv;
  devservices::Storage storage(srv);
  storage.put_json("/launcher/server.json", R"({"server":"10.7.7.7:30121"})");
  std::promise<void> done;
  auto refreshed = done.get_future();
  rt.spawn([](std::string base, std::promise<void> p) -> asio::awaitable<void> {
    auto refreshing = app::refresh_endpoints(std::move(base), 2000ms);
    co_await std::move(refreshing);
    p.set_value();
  }(storage.base_url(), std::move(done)));
  refreshed.wait();
  EXPECT_EQ(app::server_address(), "10.7.7.7:30121");
}

TEST_F(ServerStatusTest, OnlineReplyWithCountsNameAndLatency) {
  game.set_players(7, 64, "Marrowgate | თბილისი");
  srv.stall_before_head("/dynamic.json", 120ms);
  auto r = status();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->online);
  EXPECT_EQ(r->players, 7u);
  EXPECT_EQ(r->max_players, 64u);
  EXPECT_EQ(r->hostname, "Marrowgate | თბილისი");
  EXPECT_GE(r->latency_ms, 120u);
  EXPECT_LT(r->latency_ms, 4000u);
  auto seen = srv.requests("/dynamic.json");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].headers.size(), 1u) << "only Host goes out";

  auto reply = common::json::compact(app::to_json(*r));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"online":true,"players":7,"max_players":64,"hostname":"Marrowgate | თბილისი","latency_ms":)" +
                        std::to_string(r->latency_ms) + "}");
}

TEST_F(ServerStatusTest, UnreachableRefusedErrorStatusOrSilentServerIsOffline) {
  const ServerStatus offline{};
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"connection refused",
       [&] {
         auto dead = std::make_unique<devservices::Server>();
         std::string address = dead->host_port();
         dead.reset();
         testsupport::write_text(override_file(), address);
       }},
      {"503", [&] { srv.fail_next("/dynamic.json", 503); }},
      {"404", [&] { srv.fail_next("/dynamic.json", 404); }},
      {"no answer within the limit", [&] { srv.stall_before_head("/dynamic.json", 3s); }},
  };
  for (const auto& c : cases) {
    testsupport::write_text(override_file(), game.address());
    c.arrange();
    auto started = std::chrono::steady_clock::now();
    auto r = status(600ms);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, offline) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms) << c.name;
  }
  auto reply = common::json::compact(app::to_json(offline));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"online":false,"players":0,"max_players":0,"hostname":"","latency_ms":0})");
}

TEST_F(ServerStatusTest, BodyThatIsNotJsonOrArrivesTooLateFails) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* starts;
  };
  const Case cases[] = {
      {"an HTML page", [&] { game.set_dynamic("<!DOCTYPE html><html><body>502</body></html>", "text/html"); },
       "error decoding response body: "},
      {"a byte-order mark", [&] { game.set_dynamic("\xEF\xBB\xBF{\"clients\":1}"); }, "error decoding response body: "},
      {"trailing text", [&] { game.set_dynamic(R"({"clients":1} {})"); }, "error decoding response body: "},
      {"body stalls past the limit",
       [&] {
         game.set_players(1, 2, "slow");
         srv.stall_after("/dynamic.json", 5, 3s);
       },
       "Timeout was reached"},
      {"head arrives, body never starts",
       [&] {
         game.set_players(1, 2, "silent body");
         srv.stall_after("/dynamic.json", 0, 3s);
       },
       "Timeout was reached"},
      {"body cut short",
       [&] {
         game.set_players(1, 2, "cut");
         srv.cut_body_after("/dynamic.json", 5);
       },
       "Transferred a partial file"},
      {"body beyond the limit",
       [&] { game.set_dynamic(R"({"clients":1})" + std::string(common::max_whole_body_bytes, ' ')); },
       "response body exceeds 8 MiB limit for url (http://"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto r = status(800ms);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.starts)) << c.name << ": " << r.error();
    srv.clear_faults("/dynamic.json");
  }
}

TEST_F(ServerStatusTest, CountsAndNameFromWhateverTheBodyHolds) {
  struct Case {
    const char* body;
    std::uint32_t players;
    std::uint32_t max_players;
    const char* hostname;
  };
  const Case cases[] = {
      {R"({"clients":3,"sv_maxclients":"48","hostname":"h"})", 3, 48, "h"},
      {R"({"clients":3,"sv_maxclients":48})", 3, 48, ""},
      {R"({"sv_maxclients":"+48"})", 0, 48, ""},
      {R"({"sv_maxclients":" 48"})", 0, 0, ""},
      {R"({"sv_maxclients":"48 "})", 0, 0, ""},
      {R"({"sv_maxclients":"4.8"})", 0, 0, ""},
      {R"({"sv_maxclients":"-48"})", 0, 0, ""},
      {R"({"sv_maxclients":""})", 0, 0, ""},
      {R"({"sv_maxclients":"+"})", 0, 0, ""},
      {R"({"sv_maxclients":"18446744073709551615"})", 0, 4294967295u, ""},
      {R"({"sv_maxclients":"18446744073709551616"})", 0, 0, ""},
      {R"({"sv_maxclients":"4294967297"})", 0, 1, ""},
      {R"({"sv_maxclients":48.0})", 0, 0, ""},
      {R"({"sv_maxclients":-1})", 0, 0, ""},
      {R"({"sv_maxclients":true})", 0, 0, ""},
      {R"({"clients":"12"})", 0, 0, ""},
      {R"({"clients":-3})", 0, 0, ""},
      {R"({"clients":4294967298})", 2, 0, ""},
      {R"({"clients":1.5,"hostname":7})", 0, 0, ""},
      {R"({"hostname":null})", 0, 0, ""},
      {R"([])", 0, 0, ""},
      {R"("text")", 0, 0, ""},
      {R"(  {"Clients":5,"HOSTNAME":"x"}  )", 0, 0, ""},
  };
  for (const auto& c : cases) {
    game.set_dynamic(c.body);
    auto r = status();
    ASSERT_TRUE(r) << c.body << ": " << r.error();
    EXPECT_TRUE(r->online) << c.body;
    EXPECT_EQ(r->players, c.players) << c.body;
    EXPECT_EQ(r->max_players, c.max_players) << c.body;
    EXPECT_EQ(r->hostname, c.hostname) << c.body;
  }
}
