#pragma once
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "account/listener.hpp"
#include "account/pkce.hpp"
#include "build_config.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "core/session.hpp"

namespace core {
struct AppState;
}

// Signing in with the chat service: authorization code with PKCE through the user's browser and
// the loopback listener, as a public client (the program holds no secret).
namespace account {

inline constexpr std::string_view redirect_uri = "http://127.0.0.1:53682/callback";
inline constexpr std::string_view oauth_scope = "identify guilds.members.read";

// The token endpoint's reply.
struct TokenResp {
  std::string access_token;
  std::string refresh_token;      // empty when the reply has none
  std::uint64_t expires_in = 0;   // seconds; 0 when the reply has none

  bool operator==(const TokenResp&) const = default;
};

Result<TokenResp> read_token_resp(const common::json::Value& v);
Result<TokenResp> parse_token_resp(std::string_view text);

// How long the token and the profile request may take each. The listener stays bound until
// the sign-in ends, so a chat service that never answered would otherwise block every later
// sign-in until the launcher restarts.
inline constexpr std::chrono::milliseconds request_limit{std::chrono::seconds(60)};

// Where the chat service lives and how long the browser and the service are waited for.
struct SigninOptions {
  std::string web_origin = build_config::discord_web_origin;
  std::chrono::steady_clock::duration callback_limit = account::callback_limit;
  std::chrono::milliseconds request_limit = account::request_limit;
};

std::string api_base(std::string_view web_origin);
std::string authorization_url(std::string_view web_origin, std::string_view client_id, const Pkce& pkce);
std::string token_request_body(std::string_view client_id, std::string_view code, std::string_view verifier);

// The page command `discord_login`: signs in through the browser, stores the new session in
// "session.json" and in `state`, and answers it (the command replies with its JSON). Nothing is
// logged. On failure the held session and the file stay as they were.
asio::awaitable<Result<core::Session>> discord_login(core::AppState& state, SigninOptions options);
// With the built-in chat service and the shipped wait. (No default argument on the coroutine:
// g++ 12 destroys such an argument twice.)
inline asio::awaitable<Result<core::Session>> discord_login(core::AppState& state) {
  return discord_login(state, SigninOptions{});
}

}  // namespace account
