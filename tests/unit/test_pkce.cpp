/*
 * Checks code_challenge against a value computed separately as the unpadded base64url SHA-256 of
 * the verifier text. Also checks that make_pkce yields base64url verifier, challenge and state of
 * fixed lengths, with no repeats over 50 calls.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "account/pkce.hpp"

TEST(Pkce, ChallengeIsS256OverTheVerifierText) {
  // Worked out apart: printf %s VERIFIER | openssl dgst -sha256 -binary | basenc --base64url
  // (then the "=" dropped).
  EXPECT_EQ(account::code_challenge("dBjftJeZ4CVP-mJ92K9D3GIm3R4JtjB0vU0WgT1jkGb2"),
            "xoM-JYC-MP2lB0NVaRSTnyMkRmfidqmDeXP-nZvcMws");
}

TEST(Pkce, FreshValuesOfFixedShape) {
  // 43 characters is what 32 SHA-256 bytes take in unpadded base64url.
  const std::regex verifier("[A-Za-z0-9_-]{64}"), challenge("[A-Za-z0-9_-]{43}"), state("[A-Za-z0-9_-]{22}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto p = account::make_pkce();
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_TRUE(std::regex_match(p->verifier, verifier)) << p->verifier;
    EXPECT_TRUE(std::regex_match(p->challenge, challenge)) << p->challenge;
    EXPECT_TRUE(std::regex_match(p->state, state)) << p->state;
    EXPECT_EQ(p->challenge, account::code_challenge(p->verifier));
    EXPECT_TRUE(seen.insert(p->verifier).second);
    EXPECT_TRUE(seen.insert(p->state).second);
  }
}
