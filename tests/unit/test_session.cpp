#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/clock.hpp"
#include "core/session.hpp"
#include "support/temp_env.hpp"

using testsupport::IsolatedEnv;
using testsupport::read_text;
using testsupport::write_text;

namespace {

core::Session sample() {
  core::Session s;
  s.access_token = "acc";
  s.refresh_token = "ref";
  s.expires_at = 1900000000;
  s.user = core::DiscordUser{"80351110224678912", "nelly", std::string("Nelly"), std::nullopt};
  return s;
}

TEST(StoredSession, ReadingRulesAtStartUp) {
  struct Case {
    const char* what;
    std::string file;
    bool signed_in;  // a session other than the empty one is held
    bool has_user;
  };
  const std::vector<Case> cases = {
      {"absent", "", false, false},
      {"empty", "", false, false},
      {"white space", " \n ", false, false},
      {"not JSON", "hello", false, false},
      {"no expires_at", R"({"access_token":"a","refresh_token":"r"})", false, false},
      {"no refresh_token", R"({"access_token":"a","expires_at":5})", false, false},
      {"access_token null", R"({"access_token":null,"refresh_token":"r","expires_at":5})", false, false},
      {"key twice", R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_at":5})", false, false},
      {"text after the brace", R"({"access_token":"a","refresh_token":"r","expires_at":5}x)", false, false},
      {"expires_at as string", R"({"access_token":"a","refresh_token":"r","expires_at":"5"})", false, false},
      {"expires_at negative", R"({"access_token":"a","refresh_token":"r","expires_at":-5})", false, false},
      {"expires_at fraction", R"({"access_token":"a","refresh_token":"r","expires_at":5.5})", false, false},
      {"byte-order mark", "\xEF\xBB\xBF{\"access_token\":\"a\",\"refresh_token\":\"r\",\"expires_at\":5}", false, false},
      {"no user", R"({"access_token":"a","refresh_token":"r","expires_at":5})", true, false},
      {"user null", R"({"access_token":"a","refresh_token":"r","expires_at":5,"user":null})", true, false},
      {"unknown keys", R"({"x":[1,{"y":null}],"access_token":"a","refresh_token":"r","expires_at":5})", true, false},
      {"user with id and name", R"({"access_token":"a","refresh_token":"r","expires_at":5,"user":{"id":"1","username":"u"}})", true, true},
      {"user without username", R"({"access_token":"a","refresh_token":"r","expires_at":5,"user":{"id":"1"}})", false, false},
      {"user as short array", R"({"access_token":"a","refresh_token":"r","expires_at":5,"user":["1","u"]})", true, true},
      {"array of four", R"(["a","r",5,{"id":"1","username":"u","global_name":null,"avatar":"h"}])", true, true},
      {"array of four, user null", R"(["a","r",5,null])", true, false},
      {"array of three", R"(["a","r",5])", false, false},
      {"array of five", R"(["a","r",5,null,1])", false, false},
      {"expired session", R"({"access_token":"a","refresh_token":"r","expires_at":0})", true, false},
  };
  for (const auto& c : cases) {
    IsolatedEnv env;
    auto file = env.app_dir() / "session.json";
    if (std::string(c.what) != "absent") write_text(file, c.file);
    core::Session s = core::load_stored_session();
    EXPECT_EQ(s != core::empty_session(), c.signed_in) << c.what;
    EXPECT_EQ(s.user.has_value(), c.has_user) << c.what;
    if (std::string(c.what) != "absent") {
      EXPECT_EQ(read_text(file), c.file) << c.what << ": file must stay untouched";
    }
  }
}

TEST(StoredSession, WrittenPrettyOwnerOnlyAndReadBack) {
  IsolatedEnv env;
  auto file = env.app_dir() / "session.json";
  write_text(file, "old");
  std::filesystem::permissions(file, std::filesystem::perms::all);
  ASSERT_TRUE(core::write_stored_session(sample()).has_value());
  EXPECT_EQ(read_text(file),
            "{\n  \"access_token\": \"acc\",\n  \"refresh_token\": \"ref\",\n  \"expires_at\": 1900000000,\n"
            "  \"user\": {\n    \"id\": \"80351110224678912\",\n    \"username\": \"nelly\",\n"
            "    \"global_name\": \"Nelly\",\n    \"avatar\": null\n  }\n}");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(core::load_stored_session(), sample());

  std::filesystem::remove(file);
  ASSERT_TRUE(core::write_stored_session(sample()).has_value());
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SessionReply, CompactWithNullsNeverLeftOut) {
  EXPECT_EQ(*core::session_reply(core::empty_session()),
            R"({"access_token":"","refresh_token":"","expires_at":0,"user":null})");
  EXPECT_EQ(*core::session_reply(sample()),
            R"({"access_token":"acc","refresh_token":"ref","expires_at":1900000000,"user":{"id":"80351110224678912","username":"nelly","global_name":"Nelly","avatar":null}})");
}

TEST(SessionValidity, SixtySecondMargin) {
  const std::uint64_t now = 1'700'000'000;
  auto with = [](std::string token, std::uint64_t exp) {
    core::Session s = sample();
    s.access_token = std::move(token);
    s.expires_at = exp;
    return s;
  };
  struct Case {
    core::Session s;
    bool valid;
  };
  const std::vector<Case> cases = {
      {with("acc", now + 60), false},
      {with("acc", now + 61), true},
      {with("", now + 10000), false},
      {with("acc", 0), false},
      {with("acc", now - 5), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::session_is_valid(c.s, now), c.valid) << c.s.expires_at;
    EXPECT_EQ(core::visible_session(c.s, now), c.valid ? c.s : core::empty_session());
  }
  core::Session no_user = with("acc", now + 100);
  no_user.user.reset();
  EXPECT_EQ(*core::session_reply(core::visible_session(no_user, now)),
            R"({"access_token":"acc","refresh_token":"ref","expires_at":)" + std::to_string(now + 100) +
                R"(,"user":null})");
}

TEST(DiscordUserReader, ProfileReplies) {
  struct Case {
    const char* what;
    const char* body;
    bool ok;
    core::DiscordUser user;
  };
  const std::vector<Case> cases = {
      {"extra keys", R"({"id":"1","username":"u","avatar":"abc","flags":0,"locale":"ka","banner":null,"global_name":"G"})",
       true, {"1", "u", "G", "abc"}},
      {"nullable fields null", R"({"id":"1","username":"u","global_name":null,"avatar":null})", true,
       {"1", "u", std::nullopt, std::nullopt}},
      {"array of two strings", R"(["1","u"])", true, {"1", "u", std::nullopt, std::nullopt}},
      {"array of four", R"(["1","u","G",null])", true, {"1", "u", "G", std::nullopt}},
      {"id as number", R"({"id":1,"username":"u"})", false, {}},
      {"username null", R"({"id":"1","username":null})", false, {}},
      {"global_name as number", R"({"id":"1","username":"u","global_name":5})", false, {}},
      {"blank body", "  ", false, {}},
  };
  for (const auto& c : cases) {
    auto r = core::parse_discord_user(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(*r, c.user) << c.what;
    }
  }
}

}  // namespace
