#include <gtest/gtest.h>

#include "account/form_urlencoded.hpp"
#include "account/login.hpp"
#include "common/text.hpp"

namespace form = account::form;

TEST(SigninRequests, FormEncoding) {
  struct Case {
    std::string text, encoded;
  };
  std::vector<Case> cases = {
      {"AZaz09*-._", "AZaz09*-._"},
      {" ", "+"},
      {"~!'()", "%7E%21%27%28%29"},
      {"http://127.0.0.1:53682/callback", "http%3A%2F%2F127.0.0.1%3A53682%2Fcallback"},
      {"a+b&c=d%", "a%2Bb%26c%3Dd%25"},
      {"\xC3\xA9\x00\xFF", "%C3%A9%00%FF"},
      {"", ""},
  };
  cases[5].text = std::string("\xC3\xA9\x00\xFF", 4);
  for (const auto& c : cases) {
    EXPECT_EQ(form::encode(c.text), c.encoded);
    // What a receiver decodes is what was sent (bytes that are not UTF-8 come back as U+FFFD).
    auto back = form::parse("k=" + c.encoded);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].second, common::utf8_lossy(c.text));
  }
}

TEST(SigninRequests, FormParsing) {
  using Pairs = form::Pairs;
  EXPECT_EQ(form::parse(""), Pairs{});
  EXPECT_EQ(form::parse("&&"), Pairs{});
  EXPECT_EQ(form::parse("a=1&a=2&b"), (Pairs{{"a", "1"}, {"a", "2"}, {"b", ""}}));
  EXPECT_EQ(form::parse("x=a=b&=v"), (Pairs{{"x", "a=b"}, {"", "v"}}));
  EXPECT_EQ(form::parse("n%61me+1=%zz%4"), (Pairs{{"name 1", "%zz%4"}}));
  EXPECT_EQ(form::parse("c=%E2%82%AC%E2%82"), (Pairs{{"c", "\xE2\x82\xAC\xEF\xBF\xBD"}}));
}

TEST(SigninRequests, Utf8Repair) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", r + r},               // overlong: each byte on its own
      {"\xED\xA0\x80", r + r + r},       // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82x", r + "x"},            // truncated sequence: one replacement
      {"\xFF", r},
  };
  for (const auto& c : cases) EXPECT_EQ(common::utf8_lossy(c.in), c.out) << c.in;
}

TEST(SigninRequests, AuthorizationUrlAndTokenBody) {
  account::Pkce p{std::string(64, 'v'), std::string(43, 'c'), std::string(22, 's')};
  EXPECT_EQ(account::authorization_url("https://chat.example", "1318840275365249024", p),
            "https://chat.example/oauth2/authorize?client_id=1318840275365249024&response_type=code"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback&scope=identify+guilds.members.read"
            "&state=ssssssssssssssssssssss&code_challenge=ccccccccccccccccccccccccccccccccccccccccccc"
            "&code_challenge_method=S256&prompt=none");
  // The client id is sent exactly as stored.
  EXPECT_EQ(account::authorization_url("http://127.0.0.1:1", " 1&", p).substr(0, 56),
            "http://127.0.0.1:1/oauth2/authorize?client_id=+1%26&resp");
  EXPECT_EQ(account::token_request_body("1318840275365249024", "a code/+", p.verifier),
            "client_id=1318840275365249024&grant_type=authorization_code&code=a+code%2F%2B"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback&code_verifier=" + p.verifier);
  EXPECT_EQ(account::api_base("https://chat.example"), "https://chat.example/api/v10");
}
