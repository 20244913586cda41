#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/digest.hpp"

using namespace common;

TEST(Digest, KnownVectorsWholeAndInChunks) {
  struct Case {
    std::string input;
    const char* sha256;
    const char* sha1;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    Sha256 whole;
    whole.update(c.input);
    EXPECT_EQ(whole.hex(), c.sha256);
    Sha256 parts;
    Sha1 parts1;
    for (std::size_t i = 0; i < c.input.size(); i += 4093) {
      auto piece = std::string_view(c.input).substr(i, 4093);
      parts.update(piece);
      parts1.update(piece);
    }
    EXPECT_EQ(parts.hex(), c.sha256);
    EXPECT_EQ(parts1.hex(), c.sha1);
  }
}

TEST(Digest, TakingTheDigestStartsOver) {
  Sha1 h;
  h.update("abc");
  EXPECT_EQ(h.hex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(h.hex(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Digest, Base64UrlWithoutPadding) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"},
      {std::string("\x00\x00", 2), "AAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64url_nopad(c.in), c.out) << c.in;
  // The code-challenge shape: SHA-256 of the verifier, 43 characters.
  Sha256 h;
  h.update("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(base64url_nopad(h.bytes()), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Digest, RandomBytesHaveTheLengthAndDiffer) {
  std::set<std::string> seen;
  for (std::size_t n : {0u, 1u, 32u, 100000u}) {
    auto r = random_bytes(n);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), n);
    if (n >= 32) {
      EXPECT_TRUE(seen.insert(*r).second);
    }
  }
  auto a = random_bytes(32), b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}
