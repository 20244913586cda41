#pragma once
#include <string>
#include <string_view>

#include "common/result.hpp"

// The one-time values of one sign-in (OAuth2 authorization code with PKCE, method S256).
namespace account {

struct Pkce {
  std::string verifier;   // 64 characters: 48 random bytes, base64url without padding
  std::string challenge;  // 43 characters: SHA-256 of the verifier's text, base64url without padding
  std::string state;      // 22 characters: 16 random bytes, base64url without padding
};

// Draws the verifier's bytes first, then the state's. Fails only when the system's secure random
// source fails, with its text.
Result<Pkce> make_pkce();

std::string code_challenge(std::string_view verifier);

}  // namespace account
