#include "account/login.hpp"

#include <limits>
#include <mutex>

#include "account/form_urlencoded.hpp"
#include "common/http_client.hpp"
#include "common/saturating.hpp"
#include "core/clock.hpp"
#include "core/page_errors.hpp"
#include "core/session.hpp"
#include "core/state.hpp"
#include "platform/opener.hpp"

namespace account {

namespace page_error = core::page_error;

Result<TokenResp> read_token_resp(const common::json::Value& v) {
  TokenResp t;
  common::json::Record r(v, "struct TokenResp", {"access_token", "refresh_token", "expires_in"}, 1);
  r.text(0, t.access_token, true).text(1, t.refresh_token).u64(2, t.expires_in);
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return t;
}

Result<TokenResp> parse_token_resp(std::string_view text) {
  return common::json::parse_record(text, read_token_resp);
}

std::string api_base(std::string_view web_origin) { return std::string(web_origin) + "/api/v10"; }

std::string authorization_url(std::string_view web_origin, std::string_view client_id, const Pkce& pkce) {
  return std::string(web_origin) + "/oauth2/authorize?" +
         form::encode_pairs({
             {"client_id", std::string(client_id)},
             {"response_type", "code"},
             {"redirect_uri", std::string(redirect_uri)},
             {"scope", std::string(oauth_scope)},
             {"state", pkce.state},
             {"code_challenge", pkce.challenge},
             {"code_challenge_method", "S256"},
             {"prompt", "none"},
         });
}

std::string token_request_body(std::string_view client_id, std::string_view code, std::string_view verifier) {
  return form::encode_pairs({
      {"client_id", std::string(client_id)},
      {"grant_type", "authorization_code"},
      {"code", std::string(code)},
      {"redirect_uri", std::string(redirect_uri)},
      {"code_verifier", std::string(verifier)},
  });
}

namespace {


common::HttpLimits bounded(std::chrono::milliseconds limit) {
  common::HttpLimits limits;
  limits.total = limit;
  return limits;
}

asio::awaitable<Result<TokenResp>> exchange_code(std::string base, std::string client_id, std::string code,
                                                 std::string verifier, std::chrono::milliseconds limit) {
  common::HttpClient client(bounded(limit));
  common::HttpRequest req;
  req.method = "POST";
  req.url = base + "/oauth2/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = token_request_body(client_id, code, verifier);
  req.error_for_status = true;
  auto fetching = client.fetch(std::move(req));
  auto resp = co_await std::move(fetching);
  if (!resp) {
    if (resp.error().kind == common::HttpErrorKind::status)
      co_return page_error::failure(page_error::token_exchange_failed, resp.error().text);
    co_return fail(resp.error().text);
  }
  auto token = parse_token_resp(resp->body);
  if (!token) co_return fail(common::decode_failure(token.error()).text);
  co_return std::move(*token);
}

asio::awaitable<Result<core::DiscordUser>> fetch_profile(std::string base, std::string access_token,
                                                         std::chrono::milliseconds limit) {
  common::HttpClient client(bounded(limit));
  common::HttpRequest req;
  req.url = base + "/users/@me";
  req.headers = {{"Authorization", "Bearer " + access_token}};
  req.error_for_status = true;
  auto fetching = client.fetch(std::move(req));
  auto resp = co_await std::move(fetching);
  if (!resp) co_return fail(resp.error().text);
  auto user = core::parse_discord_user(resp->body);
  if (!user) co_return fail(common::decode_failure(user.error()).text);
  co_return std::move(*user);
}

}  // namespace

asio::awaitable<Result<core::Session>> discord_login(core::AppState& state, SigninOptions options) {
  std::string client_id;
  {
    std::lock_guard lock(state.settings_lock);
    client_id = state.settings.discord_client_id;
  }
  if (client_id.empty()) co_return fail("discord_client_id_missing");

  auto pkce = make_pkce();
  if (!pkce) co_return fail(pkce.error());

  // Held until this command ends, whatever its outcome: a second sign-in cannot bind meanwhile.
  auto listener = CallbackListener::bind(co_await asio::this_coro::executor);
  if (!listener) co_return page_error::failure(page_error::loopback_bind_failed, listener.error());

  if (auto opened = platform::open_url(authorization_url(options.web_origin, client_id, *pkce)); !opened)
    co_return fail(opened.error());

  auto waiting = callback_deadline(*listener, pkce->state, options.callback_limit);
  auto code = co_await std::move(waiting);
  if (!code) co_return fail(code.error());

  const std::string base = api_base(options.web_origin);
  auto exchanging = exchange_code(base, client_id, *code, pkce->verifier, options.request_limit);
  auto token = co_await std::move(exchanging);
  if (!token) co_return fail(token.error());

  auto asking = fetch_profile(base, token->access_token, options.request_limit);
  auto user = co_await std::move(asking);
  if (!user) co_return fail(user.error());

  core::Session session;
  session.access_token = std::move(token->access_token);
  session.refresh_token = std::move(token->refresh_token);
  session.expires_at = common::saturating_add(core::now_secs(), token->expires_in);
  session.user = std::move(*user);

  if (auto written = core::write_stored_session(session); !written) co_return fail(written.error());

  core::Session copy = core::clone_session(session);
  {
    std::lock_guard lock(state.session_lock);
    state.session = std::move(copy);
  }
  co_return session;
}

}  // namespace account
