#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"

namespace {

using namespace std::string_literals;

// Every record reader of the program over inputs that must fail cleanly, never with a partial
// record and never with a crash.
struct Reader {
  const char* name;
  std::function<bool(std::string_view)> reads;  // true when the text was accepted
};

const std::vector<Reader> readers = {
    {"settings", [](std::string_view t) { return core::parse_settings(t).has_value(); }},
    {"session", [](std::string_view t) { return core::parse_session(t).has_value(); }},
    {"discord user", [](std::string_view t) { return core::parse_discord_user(t).has_value(); }},
};

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A text that every reader above accepts, so that what follows it alone decides.
const std::string accepted_by_all =
    R"({"access_token":"t","refresh_token":"r","expires_at":1,"id":"1","username":"a"})";

TEST(JsonRecords, EveryReaderAcceptsTheCommonText) {
  for (const auto& r : readers) EXPECT_TRUE(r.reads(accepted_by_all)) << r.name;
}

TEST(JsonRecords, BadInputFailsEveryReader) {
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"white space only", " \t\r\n "},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"not UTF-8 in a string", "{\"username\":\"\xC3\x28\"}"},
      {"not UTF-8 outside", "{\xFF}"},
      {"overlong encoding", "{\"id\":\"\xC0\xAF\"}"},
      {"truncated", "{\"id\":\"1\",\"username\":"},
      {"unterminated string", "{\"id\":\"1"},
      {"text after the value", "{\"id\":\"1\",\"username\":\"a\"} x"},
      {"second value", "{} {}"},
      {"number", "42"},
      {"string", "\"text\""},
      {"null", "null"},
      {"true", "true"},
      {"deep nesting", "{\"x\":" + nested(100000) + "}"},
      {"deep objects", std::string(50000, '{')},
      {"single quotes", "{'id':'1'}"},
      {"comment", "{/* c */}"},
      {"trailing comma", "{\"id\":\"1\",}"},
      {"NUL byte then text after the value", accepted_by_all + "\0junk"s},
      {"NUL byte right after the value", accepted_by_all + "\0"s},
      {"NUL byte amid white space after the value", accepted_by_all + " \0 "s},
      {"NUL byte before the value", "\0"s + accepted_by_all},
      {"NUL byte inside a string", R"({"id":"1","username":"a)" + "\0"s + R"(b"})"},
  };
  for (const auto& r : readers)
    for (const auto& c : cases) EXPECT_FALSE(r.reads(c.text)) << r.name << ": " << c.what;
}

TEST(JsonRecords, RepeatedKeyFailsOnlyWhenTheRecordDefinesIt) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {R"({"language":"en","language":"ka"})", false},
      {R"({"unknown":1,"unknown":2,"language":"en"})", true},
      {R"({"x":{"language":1,"language":2}})", true},  // nested unknown object: skipped whole
      {R"({"width":1,"width":1})", false},
      {R"({"width":1,"width":1,"width":1})", false},
      {R"({"language":"en","x":1,"language":"en"})", false},
      // Keys are matched exactly: a key that merely ends in a defined name is another key.
      {R"({"\u0000width":"x"})", true},
      {R"({"\u0000language":1,"language":"en"})", true},
      {R"({"language":"en","\u0000language":1})", true},
      {R"({"\u0000x":1,"\u0000x":2,"\u0000\u0000x":3})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(core::parse_settings(c.text).has_value(), c.accepted) << c.text;

  auto s = core::parse_settings(R"({"\u0000language":"de","language":"en","\u0000language":"fr"})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->language, "en");
}

TEST(JsonRecords, ManyRepeatsOfOneKeyAreReadInLinearTime) {
  // Repeats once cost time with the cube of their number: 8,000 took half a minute, 50,000 hours.
  constexpr std::size_t repeats = 50000;
  auto object_with = [](std::string_view key) {
    std::string text = "{";
    for (std::size_t i = 0; i < repeats; ++i) text += "\"" + std::string(key) + "\":" + std::to_string(i) + ",";
    return text + R"("language":"en"})";
  };
  const std::string unknown = object_with("clients");
  const std::string defined = object_with("width");

  const auto started = std::chrono::steady_clock::now();
  auto status = common::json::parse_strict(unknown);
  auto skipped = core::parse_settings(unknown);
  auto refused = core::parse_settings(defined);
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->size(), repeats + 1);
  EXPECT_EQ(status->find("clients")->get<std::uint64_t>(), 0u) << "a lookup by name finds the first";
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(skipped->language, "en");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "duplicate field `width`");
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(JsonStrictReader, NulByteDoesNotEndTheText) {
  struct Case {
    std::string text;
    const char* error;  // null: accepted
  };
  const std::vector<Case> cases = {
      {"1\0 2"s, "parse error at line 1, column 2: syntax error while parsing value - unexpected NUL byte; "
                 "expected end of input"},
      {"{\"server\":\"x\"}\n \0junk"s, "parse error at line 2, column 2: syntax error while parsing value - "
                                       "unexpected NUL byte; expected end of input"},
      {"\"a\0b\""s, "parse error at line 1, column 3: syntax error while parsing value - invalid string: "
                   "control character U+0000 (NUL) must be escaped to \\u0000; last read: '\"a<U+0000>'"},
      {R"(["a\u0000b"])", nullptr},  // the escaped form is a character like any other
  };
  for (const auto& c : cases) {
    auto v = common::json::parse_strict(c.text);
    if (!c.error) {
      ASSERT_TRUE(v) << v.error();
      EXPECT_EQ(v->at(0).get<std::string>(), "a\0b"s);
      continue;
    }
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.error);
  }
}

TEST(JsonRecords, NestingUpToTheBoundIsAccepted) {
  // The bound refuses absurd depth only; an unknown key holding moderately nested data is fine.
  std::string ok = "{\"x\":" + nested(common::json::max_depth - 1) + "}";
  EXPECT_TRUE(core::parse_settings(ok).has_value());
  std::string too_deep = "{\"x\":" + nested(common::json::max_depth) + "}";
  EXPECT_FALSE(core::parse_settings(too_deep).has_value());
}

TEST(JsonRecords, ErrorTextsNameTheRecord) {
  struct Case {
    std::function<Result<void>(std::string_view)> read;
    const char* text;
    const char* error;
  };
  auto settings = [](std::string_view t) -> Result<void> {
    auto r = core::parse_settings(t);
    return r ? Result<void>() : fail(r.error());
  };
  auto user = [](std::string_view t) -> Result<void> {
    auto r = core::parse_discord_user(t);
    return r ? Result<void>() : fail(r.error());
  };
  auto session = [](std::string_view t) -> Result<void> {
    auto r = core::parse_session(t);
    return r ? Result<void>() : fail(r.error());
  };
  const std::vector<Case> cases = {
      {settings, "5", "invalid type: integer `5`, expected struct Settings"},
      {user, "\"x\"", "invalid type: string \"x\", expected struct DiscordUser"},
      {user, "[\"1\"]", "invalid length 1, expected struct DiscordUser with 4 elements"},
      {user, "[\"1\",\"a\",null,null,null]", "invalid length 5, expected fewer elements in array"},
      {user, R"({"username":"a"})", "missing field `id`"},
      {user, R"({"id":"1","username":"a","id":"2"})", "duplicate field `id`"},
      {user, R"({"id":7,"username":"a"})", "invalid type: integer `7`, expected a string"},
      {session, R"(["a","b",1])", "invalid length 3, expected struct Session with 4 elements"},
      {settings, R"({"width":-1})", "invalid value: integer `-1`, expected u32"},
      {settings, R"({"width":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {settings, R"({"width":1920.0})", "invalid type: floating point `1920.0`, expected u32"},
  };
  for (const auto& c : cases) {
    auto r = c.read(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(JsonWriters, PrettyAndCompactForms) {
  common::json::Value v = common::json::Value::object();
  v["b"] = "ქართული \\ \"q\"";
  v["a"] = common::json::Value::array({1, true, nullptr});
  EXPECT_EQ(*common::json::compact(v), "{\"b\":\"ქართული \\\\ \\\"q\\\"\",\"a\":[1,true,null]}");
  EXPECT_EQ(*common::json::pretty(v),
            "{\n  \"b\": \"ქართული \\\\ \\\"q\\\"\",\n  \"a\": [\n    1,\n    true,\n    null\n  ]\n}");
}

TEST(JsonWriters, TextThatIsNotUtf8CannotBeWritten) {
  common::json::Value v = common::json::Value::object();
  v["x"] = std::string("\xFF\xFE");
  EXPECT_FALSE(common::json::compact(v).has_value());
  EXPECT_FALSE(common::json::pretty(v).has_value());
}

}  // namespace
