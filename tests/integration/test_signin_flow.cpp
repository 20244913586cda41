// ctest-lock: loopback-53682
// The whole sign-in: the real opener (xdg-open with $BROWSER naming a browser stand-in), the real
// listener, the real HTTP client and the chat service of devservices on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "account/commands.hpp"
#include "account/login.hpp"
#include "common/digest.hpp"
#include "common/http_client.hpp"
#include "common/runtime.hpp"
#include "core/clock.hpp"
#include "core/data_dir.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "core/session.hpp"
#include "core/state.hpp"
#include "devservices/chat.hpp"
#include "devservices/server.hpp"
#include "platform/files.hpp"
#include "support/async.hpp"
#include "support/recording_app.hpp"
#include "support/temp_env.hpp"

namespace core {
// Readable failures: the session as its JSON.
void PrintTo(const Session& s, std::ostream* os) { *os << to_json(s).dump(); }
}  // namespace core

using core::Session;
using devservices::ChatService;
using testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kClientId = "1318840275365249024";

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}


class Signin : public testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("MGX_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "run under ctest";
    fs::path browser = fs::path(build) / "tools" / "fake_browser" / "fake_browser";
    ASSERT_TRUE(fs::exists(browser)) << browser;
    // xdg-open picks $BROWSER only when it sees no desktop and no display.
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION",
                          "GNOME_DESKTOP_SESSION_ID", "DESKTOP_SESSION", "XDG_SESSION_DESKTOP",
                          "FAKE_BROWSER_WAIT_FOR", "FAKE_BROWSER_MODE"})
      unsetenv(v);
    env.use_browser(fs::absolute(browser));
    setenv("FAKE_BROWSER_RECORD", record_path().c_str(), 1);
    state.settings.discord_client_id = kClientId;
  }

  fs::path record_path() const { return env.root() / "browser.log"; }
  std::vector<std::string> browser_record() const { return lines_of(record_path()); }
  // The browser writes its record on its own time: wait until it holds `lines` lines.
  std::vector<std::string> browser_record_of(std::size_t lines) const {
    for (int i = 0; i < 1000 && browser_record().size() < lines; ++i) std::this_thread::sleep_for(10ms);
    return browser_record();
  }
  std::string browser_page() const { return testsupport::read_text_or_empty(record_path().string() + ".page"); }

  account::SigninOptions options(std::chrono::steady_clock::duration limit = 30s) const {
    account::SigninOptions o;
    o.web_origin = chat.web_origin();
    o.callback_limit = limit;
    return o;
  }

  std::future<Result<Session>> start(account::SigninOptions o) {
    auto done = std::make_shared<std::promise<Result<Session>>>();
    auto fut = done->get_future();
    rt.spawn([](core::AppState& st, account::SigninOptions opt,
                std::shared_ptr<std::promise<Result<Session>>> p) -> asio::awaitable<void> {
      auto signing_in = account::discord_login(st, std::move(opt));
      p->set_value(co_await std::move(signing_in));
    }(state, std::move(o), done));
    return fut;
  }

  Result<Session> login(std::chrono::steady_clock::duration limit = 30s) {
    auto fut = start(options(limit));
    if (fut.wait_for(90s) != std::future_status::ready) {
      ADD_FAILURE() << "sign-in did not end";
      return fail("hung");
    }
    return fut.get();
  }

  // An earlier sign-in that a failed one must leave alone, in memory and on disk.
  Session keep_earlier_session() {
    Session earlier;
    earlier.access_token = "earlier-access";
    earlier.refresh_token = "earlier-refresh";
    earlier.expires_at = 4102444800;  // 2100-01-01
    earlier.user = core::DiscordUser{"1", "earlier", std::nullopt, std::nullopt};
    EXPECT_TRUE(core::write_stored_session(earlier).has_value());
    m_earlier_file = testsupport::read_text_or_empty(session_file());
    std::lock_guard lock(state.session_lock);
    state.session = earlier;
    return earlier;
  }
  void expect_earlier_session_kept(const Session& earlier) {
    {
      std::lock_guard lock(state.session_lock);
      EXPECT_EQ(state.session, earlier);
    }
    EXPECT_EQ(testsupport::read_text_or_empty(session_file()), m_earlier_file);
  }

  fs::path session_file() const { return env.app_dir() / "session.json"; }

  testsupport::IsolatedEnv env;
  devservices::Server server;
  ChatService chat{server, kClientId};
  core::AppState state;
  common::Runtime rt{2, 1};
  std::string m_earlier_file;
};

TEST_F(Signin, SucceedsThroughTheBrowser) {
  Session earlier = keep_earlier_session();
  std::uint64_t before = core::now_secs();
  auto got = login();
  std::uint64_t after = core::now_secs();
  ASSERT_TRUE(got.has_value()) << got.error();

  EXPECT_EQ(got->access_token, chat.access_token());
  EXPECT_EQ(got->refresh_token, chat.refresh_token());
  EXPECT_GE(got->expires_at, before + 604800);
  EXPECT_LE(got->expires_at, after + 604800);
  // The profile's extra keys (flags, locale, banner, ...) are dropped.
  EXPECT_EQ(got->user, (core::DiscordUser{"80351110224678912", "marrowgate_tester", "Marrowgate Tester",
                                             "8342729096ea3675442027381ff50dfe"}));
  EXPECT_TRUE(chat.refusals().empty()) << testing::PrintToString(chat.refusals());

  // Stored in the state and in "session.json", readable by the owner alone.
  {
    std::lock_guard lock(state.session_lock);
    EXPECT_EQ(state.session, *got);
    EXPECT_NE(state.session, earlier);
  }
  auto written = common::json::pretty(core::to_json(*got));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(testsupport::read_text_or_empty(session_file()), *written);
  struct stat st{};
  ASSERT_EQ(::stat(session_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The browser was sent to the authorization page, redirected to the listener, and shown the page.
  auto rec = browser_record_of(4);
  ASSERT_EQ(rec.size(), 4u) << testing::PrintToString(rec);
  EXPECT_THAT(rec[0], testing::StartsWith("open " + chat.web_origin() + "/oauth2/authorize?"));
  EXPECT_THAT(rec[1], testing::StartsWith("hop 302 " + chat.web_origin() + "/oauth2/authorize?"));
  EXPECT_THAT(rec[2], testing::StartsWith("hop 200 http://127.0.0.1:53682/callback?code="));
  EXPECT_EQ(rec[3], "done");
  EXPECT_THAT(browser_page(), HasSubstr("You can close this tab"));
}

// The chat service as a person meets it: a page with an "Authorise" button, pressed by the
// browser stand-in, and only then the redirect to the listener. Each page answers once.
TEST_F(Signin, ThroughTheAuthorisationPageItsButtonSignsIn) {
  chat.set_consent_page(true);
  setenv("FAKE_BROWSER_MODE", "press", 1);
  auto got = login();
  unsetenv("FAKE_BROWSER_MODE");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->access_token, chat.access_token());
  EXPECT_EQ(chat.issued_codes().size(), 1u);
  EXPECT_TRUE(chat.refusals().empty()) << testing::PrintToString(chat.refusals());

  auto rec = browser_record_of(6);
  ASSERT_EQ(rec.size(), 6u) << testing::PrintToString(rec);
  EXPECT_THAT(rec[1], testing::StartsWith("hop 200 " + chat.web_origin() + "/oauth2/authorize?"));
  EXPECT_EQ(rec[2], "press authorise");
  EXPECT_EQ(rec[3], "post 302 " + chat.web_origin() + "/oauth2/authorize");
  EXPECT_THAT(rec[4], testing::StartsWith("hop 200 http://127.0.0.1:53682/callback?code="));
  EXPECT_EQ(rec[5], "done");

  // The form once more (a second press, a stale page), and forms without a usable ticket.
  struct Case {
    const char* what;
    std::string content_type;
    std::string body;
    std::string refusal;
  } cases[] = {
      {"a ticket already answered", "application/x-www-form-urlencoded", "", "authorise: unknown ticket"},
      {"a ticket never issued", "application/x-www-form-urlencoded", "ticket=ticket-made-up", "authorise: unknown ticket"},
      {"no ticket", "application/x-www-form-urlencoded", "other=1", "authorise: no ticket"},
      {"not a form", "application/json", R"({"ticket":"x"})", "authorise: content type"},
  };
  // A page of its own: the ticket it carries.
  common::HttpClient http;
  common::HttpRequest show;
  show.url = rec[1].substr(std::string("hop 200 ").size());
  auto page = testsupport::run_task(rt, http.fetch(show));
  ASSERT_TRUE(page.has_value()) << page.error().text;
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr(">Authorise</button>"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page->body, m, std::regex("name=\"ticket\" value=\"([^\"]+)\"")));
  const std::string ticket = m[1];
  auto press = [&](const std::string& content_type, const std::string& body) {
    common::HttpRequest r;
    r.method = "POST";
    r.url = chat.web_origin() + "/oauth2/authorize";
    r.headers = {{"Content-Type", content_type}};
    r.body = body;
    return testsupport::run_task(rt, http.fetch(std::move(r)));
  };
  // The first press is answered with a code (the redirect leads to no listener now).
  (void)press("application/x-www-form-urlencoded", "ticket=" + ticket);
  EXPECT_EQ(chat.issued_codes().size(), 2u);
  EXPECT_TRUE(chat.refusals().empty()) << testing::PrintToString(chat.refusals());
  cases[0].body = "ticket=" + ticket;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = chat.refusals().size();
    auto r = press(c.content_type, c.body);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->status, 400);
    auto refusals = chat.refusals();
    ASSERT_EQ(refusals.size(), before + 1);
    EXPECT_EQ(refusals.back(), c.refusal);
  }
}

TEST_F(Signin, RequestsCarryExactlyTheirValues) {
  auto got = login();
  ASSERT_TRUE(got.has_value()) << got.error();

  // The authorization URL: fixed pairs in a fixed order, the form encoding, fresh PKCE values.
  auto opened = browser_record_of(4).at(0).substr(5);
  std::smatch m;
  std::regex url_form(std::regex_replace(chat.web_origin(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                      "/oauth2/authorize\\?client_id=" + kClientId +
                      "&response_type=code"
                      "&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A53682%2Fcallback"
                      "&scope=identify\\+guilds\\.members\\.read"
                      "&state=([A-Za-z0-9_-]{22})"
                      "&code_challenge=([A-Za-z0-9_-]{43})"
                      "&code_challenge_method=S256&prompt=none");
  ASSERT_TRUE(std::regex_match(opened, m, url_form)) << opened;
  std::string state_value = m[1], challenge = m[2];

  auto tokens = server.requests(ChatService::token_path);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].method, "POST");
  EXPECT_EQ(tokens[0].header("Content-Type"), std::optional<std::string>("application/x-www-form-urlencoded"));
  EXPECT_EQ(tokens[0].header("User-Agent"), std::nullopt);
  std::regex body_form("client_id=" + kClientId + "&grant_type=authorization_code&code=([A-Za-z0-9-]+)"
                       "&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A53682%2Fcallback"
                       "&code_verifier=([A-Za-z0-9_-]{64})");
  ASSERT_TRUE(std::regex_match(tokens[0].body, m, body_form)) << tokens[0].body;
  std::string code = m[1], verifier = m[2];
  EXPECT_EQ(chat.issued_codes(), std::vector<std::string>{code});
  // S256 over the verifier's text.
  common::Sha256 sha;
  sha.update(verifier);
  EXPECT_EQ(common::base64url_nopad(sha.bytes()), challenge);

  auto profiles = server.requests(ChatService::profile_path);
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].method, "GET");
  EXPECT_EQ(profiles[0].header("Authorization"), std::optional<std::string>("Bearer " + chat.access_token()));
  EXPECT_EQ(profiles[0].body, "");

  // The verifier leaves the process in the token request alone; no secret reaches the log.
  for (const auto& r : server.requests(ChatService::authorize_path)) EXPECT_EQ(r.target.find(verifier), std::string::npos);
  for (const auto& r : profiles) {
    EXPECT_EQ(r.target.find(verifier), std::string::npos);
    for (const auto& [k, v] : r.headers) EXPECT_EQ(v.find(verifier), std::string::npos) << k;
  }
  for (const auto& line : browser_record()) EXPECT_EQ(line.find(verifier), std::string::npos) << line;
  core::log_line("signin-test: marker");  // the log exists and is where the program writes
  std::string log = testsupport::read_text_or_empty(env.app_dir() / "launcher.log");
  ASSERT_THAT(log, HasSubstr("signin-test: marker"));
  for (const std::string& secret : {verifier, code, chat.access_token(), chat.refresh_token(), state_value})
    EXPECT_EQ(log.find(secret), std::string::npos) << "in the log: " << secret;

  // A second sign-in makes new values.
  ASSERT_TRUE(login().has_value());
  auto second = browser_record_of(8);
  ASSERT_EQ(second.size(), 8u);
  EXPECT_EQ(second[4].find(state_value), std::string::npos);
  EXPECT_EQ(second[4].find(challenge), std::string::npos);
}

TEST_F(Signin, CallbackOutcomesFailAndKeepTheEarlierSession) {
  struct Case {
    ChatService::Consent consent;
    std::string expected;
  };
  std::vector<Case> cases = {
      {ChatService::Consent::deny, "oauth_error: access_denied"},
      {ChatService::Consent::wrong_state, "oauth_state_mismatch"},
      {ChatService::Consent::error_and_code, "oauth_error: access_denied"},
      {ChatService::Consent::no_code, "oauth_no_code"},
      // An empty code is exchanged as it is; the token endpoint refuses it.
      {ChatService::Consent::empty_code, "token_exchange_failed: HTTP status client error (400 Bad Request) for url (" +
                                             chat.web_origin() + "/api/v10/oauth2/token)"},
  };
  Session earlier = keep_earlier_session();
  for (const auto& c : cases) {
    chat.set_consent(c.consent);
    server.reset_counts();
    auto got = login();
    ASSERT_FALSE(got.has_value()) << c.expected;
    EXPECT_EQ(got.error(), c.expected);
    expect_earlier_session_kept(earlier);
    // Only the empty code reaches the token endpoint; nothing reaches the profile.
    EXPECT_EQ(server.request_count(ChatService::token_path), c.consent == ChatService::Consent::empty_code ? 1u : 0u);
    EXPECT_EQ(server.request_count(ChatService::profile_path), 0u);
  }
  EXPECT_EQ(chat.refusals(), std::vector<std::string>{"token: unknown code"});
}

TEST_F(Signin, TokenReplies) {
  const std::string at = "AT-9f8e7d", rt_ = "RT-1a2b3c";
  const std::string decode = "error decoding response body: ";
  struct Case {
    std::string name;
    std::string body;
    int status;
    Result<std::pair<std::string, std::int64_t>> expected;  // refresh token, expiry offset
  };
  const std::string token_url = chat.web_origin() + "/api/v10/oauth2/token";
  std::vector<Case> cases = {
      {"array of three", R"([")" + at + R"(",")" + rt_ + R"(",3600])", 200, std::pair<std::string, std::int64_t>(rt_, 3600)},
      {"array of two", R"([")" + at + R"(",")" + rt_ + R"("])", 200, std::pair<std::string, std::int64_t>(rt_, 0)},
      {"array of one", R"([")" + at + R"("])", 200, std::pair<std::string, std::int64_t>("", 0)},
      {"empty array", "[]", 200, fail(decode + "invalid length 0, expected struct TokenResp with 3 elements")},
      {"array of four", R"([")" + at + R"(","r",1,2])", 200, fail(decode + "invalid length 4, expected fewer elements in array")},
      {"refresh_token missing", R"({"access_token":")" + at + R"(","expires_in":60})", 200, std::pair<std::string, std::int64_t>("", 60)},
      {"refresh_token null", R"({"access_token":")" + at + R"(","refresh_token":null,"expires_in":60})", 200,
       fail(decode + "invalid type: null, expected a string")},
      {"expires_in missing", R"({"access_token":")" + at + R"(","refresh_token":")" + rt_ + R"("})", 200,
       std::pair<std::string, std::int64_t>(rt_, 0)},
      {"expires_in null", R"({"access_token":")" + at + R"(","expires_in":null})", 200, fail(decode + "invalid type: null, expected u64")},
      {"expires_in negative", R"({"access_token":")" + at + R"(","expires_in":-1})", 200, fail(decode + "invalid value: integer `-1`, expected u64")},
      {"expires_in fraction", R"({"access_token":")" + at + R"(","expires_in":1.5})", 200,
       fail(decode + "invalid type: floating point `1.5`, expected u64")},
      {"access_token missing", R"({"refresh_token":"r"})", 200, fail(decode + "missing field `access_token`")},
      {"access_token null", R"({"access_token":null})", 200, fail(decode + "invalid type: null, expected a string")},
      {"access_token twice", R"({"access_token":")" + at + R"(","access_token":"b"})", 200, fail(decode + "duplicate field `access_token`")},
      {"other keys skipped", R"({"scope":[1,{}],"access_token":")" + at + R"(","token_type":null,"expires_in":5})", 200,
       std::pair<std::string, std::int64_t>("", 5)},
      {"other key twice", R"({"x":1,"x":2,"access_token":")" + at + R"("})", 200, std::pair<std::string, std::int64_t>("", 0)},
      {"a string", R"("token")", 200, fail(decode + R"(invalid type: string "token", expected struct TokenResp)")},
      {"status 401", R"({"error":"invalid_client"})", 401,
       fail("token_exchange_failed: HTTP status client error (401 Unauthorized) for url (" + token_url + ")")},
      {"status 503", "", 503, fail("token_exchange_failed: HTTP status server error (503 Service Unavailable) for url (" + token_url + ")")},
      {"status 302 without location is read as a reply", R"([")" + at + R"("])", 302, std::pair<std::string, std::int64_t>("", 0)},
      {"reply beyond the body limit", R"([")" + at + R"("])" + std::string(common::max_whole_body_bytes, ' '), 200,
       fail("response body exceeds 8 MiB limit for url (" + token_url + ")")},
  };
  Session earlier = keep_earlier_session();
  chat.set_access_token(at);
  for (const auto& c : cases) {
    chat.set_token_reply(c.body, c.status);
    std::uint64_t before = core::now_secs();
    auto got = login();
    std::uint64_t after = core::now_secs();
    if (!c.expected) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.expected.error()) << c.name;
      expect_earlier_session_kept(earlier);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(got->access_token, at) << c.name;
    EXPECT_EQ(got->refresh_token, c.expected->first) << c.name;
    EXPECT_GE(got->expires_at, before + c.expected->second) << c.name;
    EXPECT_LE(got->expires_at, after + c.expected->second) << c.name;
    keep_earlier_session();
  }
  // Trailing text after the reply, and a reply that is no JSON at all.
  for (std::string body : {R"({"access_token":"x"} x)", "not json"}) {
    chat.set_token_reply(body);
    auto got = login();
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error(), testing::StartsWith(decode)) << body;
    expect_earlier_session_kept(earlier);
  }
}

TEST_F(Signin, ExpiryBeyondTheClockSaturates) {
  chat.set_access_token("AT");
  chat.set_token_reply(R"({"access_token":"AT","expires_in":18446744073709551615})");
  auto got = login();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->expires_at, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(Signin, ReplyWithoutExpirySignsInButIsNotAValidSession) {
  chat.set_access_token("AT");
  chat.set_token_reply(R"({"access_token":"AT","refresh_token":"RT"})");
  auto got = login();
  ASSERT_TRUE(got.has_value()) << got.error();
  std::lock_guard lock(state.session_lock);
  EXPECT_EQ(state.session, *got);
  EXPECT_EQ(core::visible_session(state.session, core::now_secs()), core::empty_session());
}

TEST_F(Signin, ProfileReplies) {
  const std::string decode = "error decoding response body: ";
  struct Case {
    std::string name;
    std::string body;
    int status;
    Result<core::DiscordUser> expected;
  };
  const std::string profile_url = chat.web_origin() + "/api/v10/users/@me";
  std::vector<Case> cases = {
      {"array of two strings", R"(["42","bob"])", 200, core::DiscordUser{"42", "bob", std::nullopt, std::nullopt}},
      {"array of four", R"(["42","bob",null,"av"])", 200, core::DiscordUser{"42", "bob", std::nullopt, "av"}},
      {"nulls and missing keys", R"({"id":"7","username":"u","global_name":null})", 200,
       core::DiscordUser{"7", "u", std::nullopt, std::nullopt}},
      {"id a number", R"({"id":80351110224678912,"username":"u"})", 200,
       fail(decode + "invalid type: integer `80351110224678912`, expected a string")},
      {"username null", R"({"id":"1","username":null})", 200, fail(decode + "invalid type: null, expected a string")},
      {"username missing", R"({"id":"1"})", 200, fail(decode + "missing field `username`")},
      {"array of one", R"(["1"])", 200, fail(decode + "invalid length 1, expected struct DiscordUser with 4 elements")},
      {"array of five", R"(["1","u",null,null,1])", 200, fail(decode + "invalid length 5, expected fewer elements in array")},
      {"a number", "17", 200, fail(decode + "invalid type: integer `17`, expected struct DiscordUser")},
      {"id twice", R"({"id":"1","id":"2","username":"u"})", 200, fail(decode + "duplicate field `id`")},
      // A status failure of the profile carries no code of its own.
      {"status 401", R"({"message":"401: Unauthorized"})", 401,
       fail("HTTP status client error (401 Unauthorized) for url (" + profile_url + ")")},
      {"status 500", "", 500, fail("HTTP status server error (500 Internal Server Error) for url (" + profile_url + ")")},
      {"reply beyond the body limit", R"(["42","bob"])" + std::string(common::max_whole_body_bytes, ' '), 200,
       fail("response body exceeds 8 MiB limit for url (" + profile_url + ")")},
  };
  Session earlier = keep_earlier_session();
  for (const auto& c : cases) {
    chat.set_profile_reply(c.body, c.status);
    auto got = login();
    if (!c.expected) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.expected.error()) << c.name;
      expect_earlier_session_kept(earlier);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(got->user, std::optional(*c.expected)) << c.name;
    keep_earlier_session();
  }
}

TEST_F(Signin, ProfileIsAskedWithTheTokenFromTheReply) {
  // The token reply names a token the chat service never issued: the profile refuses it.
  chat.set_token_reply(R"({"access_token":"not-issued","expires_in":60})");
  auto got = login();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "HTTP status client error (401 Unauthorized) for url (" + chat.web_origin() + "/api/v10/users/@me)");
  EXPECT_EQ(chat.refusals(), std::vector<std::string>{"profile: bearer token"});
}

TEST_F(Signin, FailedWriteKeepsTheEarlierSession) {
  Session earlier = keep_earlier_session();
  fs::remove(session_file());
  fs::create_directory(session_file());  // nothing can be written there
  std::string expected = platform::write_file_atomic(session_file(), "x", platform::owner_only_file_mode).error();
  auto got = login();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), expected);
  std::lock_guard lock(state.session_lock);
  EXPECT_EQ(state.session, earlier);
  EXPECT_TRUE(fs::is_directory(session_file()));
}

TEST_F(Signin, SecondSigninWhileTheFirstWaits) {
  fs::path go = env.root() / "go";
  setenv("FAKE_BROWSER_WAIT_FOR", go.c_str(), 1);
  auto first = start(options());
  // The browser has been asked to open: the first sign-in holds the port and waits.
  for (int i = 0; i < 500 && browser_record().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(browser_record().size(), 1u);

  auto second = start(options());
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << "the second sign-in waited";
  auto refused = second.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "loopback_bind_failed: Address already in use");
  EXPECT_EQ(browser_record().size(), 1u) << "the second sign-in opened the browser";
  EXPECT_NE(first.wait_for(100ms), std::future_status::ready);

  std::ofstream(go) << "go";
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  auto got = first.get();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->access_token, chat.access_token());
}

TEST_F(Signin, DeadlineEndsTheWaitAndFreesThePort) {
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(account::SigninOptions{}.callback_limit), 180s);
  Session earlier = keep_earlier_session();
  setenv("FAKE_BROWSER_MODE", "ignore", 1);
  auto got = login(700ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "oauth_timeout");
  expect_earlier_session_kept(earlier);
  EXPECT_EQ(browser_record_of(1).size(), 1u);

  unsetenv("FAKE_BROWSER_MODE");
  auto next = login();
  EXPECT_TRUE(next.has_value()) << next.error();
}

TEST_F(Signin, ChatServiceThatNeverAnswersEndsTheSigninAndFreesThePort) {
  EXPECT_EQ(account::SigninOptions{}.request_limit, 60s);
  struct Case {
    const char* path;
  };
  for (const Case& c : {Case{ChatService::token_path}, Case{ChatService::profile_path}}) {
    Session earlier = keep_earlier_session();
    server.stall_before_head(c.path, 30s);
    account::SigninOptions o = options();
    o.request_limit = 500ms;
    auto fut = start(std::move(o));
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready) << c.path;
    auto got = fut.get();
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_TRUE(got.error().starts_with("Timeout was reached")) << c.path << ": " << got.error();
    expect_earlier_session_kept(earlier);
    server.clear_faults(c.path);
    auto next = login();
    EXPECT_TRUE(next.has_value()) << c.path << ": " << next.error();
  }
}

TEST_F(Signin, FailuresBeforeTheBrowserOpens) {
  Session earlier = keep_earlier_session();
  // No client id: nothing is bound, nothing opened.
  {
    std::lock_guard lock(state.settings_lock);
    state.settings.discord_client_id = "";
  }
  auto got = login();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "discord_client_id_missing");
  {
    std::lock_guard lock(state.settings_lock);
    state.settings.discord_client_id = kClientId;
  }
  // The port is held by another program.
  {
    asio::io_context io;
    asio::ip::tcp::acceptor other(io);
    other.open(asio::ip::tcp::v4());
    other.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    other.bind({asio::ip::address_v4::loopback(), 53682});
    other.listen();
    got = login();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "loopback_bind_failed: Address already in use");
  }
  EXPECT_TRUE(browser_record().empty());
  // The opener cannot start: its text, and the port is let go.
  {
    const char* saved = std::getenv("PATH");
    std::string path = saved ? saved : "";
    setenv("PATH", (env.root() / "empty").c_str(), 1);
    got = login();
    setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "cannot start xdg-open: No such file or directory");
  }
  expect_earlier_session_kept(earlier);
  EXPECT_TRUE(login().has_value());
}

TEST_F(Signin, ClientIdOfSpacesIsSentAsItIs) {
  devservices::Server other_server;
  ChatService spaces(other_server, "  ");
  {
    std::lock_guard lock(state.settings_lock);
    state.settings.discord_client_id = "  ";
  }
  account::SigninOptions o;
  o.web_origin = spaces.web_origin();
  auto fut = start(o);
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  auto got = fut.get();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_THAT(browser_record().at(0), HasSubstr("/oauth2/authorize?client_id=++&response_type=code&"));
  auto tokens = other_server.requests(ChatService::token_path);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_THAT(tokens[0].body, testing::StartsWith("client_id=++&grant_type="));
}

TEST_F(Signin, CommandIsRegistered) {
  auto app = std::make_shared<testsupport::RecordingApp>();
  core::Dispatcher d(&rt);
  account::register_account_commands(d);
  ASSERT_TRUE(d.contains("discord_login"));
  // The command reads the client id from the managed state; without one it ends at once.
  app->state().settings.discord_client_id = "";
  std::promise<Result<std::string>> reply;
  ASSERT_TRUE(d.invoke("discord_login", common::json::Value::object(), app,
                       [&](Result<std::string> r) { reply.set_value(std::move(r)); }));
  auto fut = reply.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get(), Result<std::string>(fail("discord_client_id_missing")));
}

}  // namespace
