#include "devservices/chat.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "devservices/service.hpp"

namespace devservices {
namespace {

// The redirect URI registered for the launcher's application: the loopback listener.
constexpr const char* registered_redirect = "http://127.0.0.1:53682/callback";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string form_encode(std::string_view s) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// The form's fields; a name given twice makes the whole form invalid (nothing is returned).
std::optional<std::map<std::string, std::string>> parse_form(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string name = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    if (!out.emplace(std::move(name), std::move(value)).second) return std::nullopt;
  }
  return out;
}

std::string base64url(const unsigned char* data, std::size_t n) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    unsigned v = data[i] << 16;
    if (i + 1 < n) v |= data[i + 1] << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (i + 1 < n) out += alphabet[(v >> 6) & 63];
    if (i + 2 < n) out += alphabet[v & 63];
  }
  return out;
}

std::string s256(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return base64url(digest, len);
}

// RFC 7636: 43 to 128 characters of the unreserved set.
bool valid_verifier(std::string_view v) {
  if (v.size() < 43 || v.size() > 128) return false;
  for (unsigned char c : v)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')) return false;
  return true;
}

std::string random_token(const char* prefix) {
  static std::mutex m;
  static std::random_device rd;
  std::lock_guard lock(m);
  std::string out = prefix;
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, 61);
  for (int i = 0; i < 30; ++i) out += alphabet[pick(rd)];
  return out;
}

Response oauth_error(int status, const std::string& error, const std::string& description) {
  nlohmann::ordered_json j = {{"error", error}, {"error_description", description}};
  return Response::json(j.dump(), status);
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The one picture the content server answers for every avatar, the user's own and the default
// ones: a cream figure on brown, 64 x 64 pixels (PNG, 8-bit RGB).
constexpr char avatar_bytes[] =
    "\211PNG\015\012\032\012\000\000\000\015IHDR\000\000\000@\000\000\000@\010\002\000\000\000%"
    "\013\346\211\000\000\000\264IDATx\332\355\330\301\021\2000\010\005\321_\211\005\331\212"
    "\335Z\204W[\360\256\027\015H \331\031\012\330w1\240\266u)=\002\000\000\000\000\000\000\000"
    "\000\000\000\340>\347\261\337\246\006\340\331\375\267D\301\365\356\006\305\327\373\032\324"
    "\245\336\321\240^\365^\006\000\325\001\226z\027\003\000\000\000&\007\360\016\000`\231\033b"
    "\235\036\341\240\031\341\244\034\341\250\347\277\020\000\000\365\001\221\337P^\342\352\313"
    "\234\375\232\2613\3247\335\316P\222\372f\203\362\324\267\031\224\252\276\301\240l\365_\015"
    "\323\000\"\353\?\031\346\000\304\327\2777\000\310\017\350U\377\322\000\000\000\000\000\000"
    "L\200\013\014\264\242\024\217\326\260\220\000\000\000\000IEND\256B`\202";
const std::string avatar_png(avatar_bytes, sizeof avatar_bytes - 1);

std::optional<Response> avatar(const Request& req) {
  if (req.method != "GET" || !req.path.ends_with(".png")) return Response::text(404, "no such picture");
  return Response::text(200, avatar_png, "image/png");
}

}  // namespace

struct ChatService::State {
  std::mutex mutex;
  std::string client_id;
  Consent consent = Consent::grant;
  std::string access_token;
  std::string refresh_token;
  std::string token_body;
  int token_status = 200;
  std::string profile_body;
  int profile_status = 200;
  struct Grant {
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
    bool used = false;
  };
  std::map<std::string, Grant> grants;  // by code
  // A request the authorization page shows and the player has not answered yet.
  struct Pending {
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
    std::string state;
    std::string scope;
  };
  bool consent_page = false;
  std::map<std::string, Pending> pending_consents;  // by the ticket of the page's form
  std::vector<std::string> issued;
  std::vector<std::string> refusals;

  Response consent_form(const std::string& ticket, const Pending& p) {
    std::string page = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Authorise access</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#1e1f22;color:#dbdee1;font:16px sans-serif}
main{background:#2b2d31;border-radius:8px;padding:32px 40px;max-width:420px;text-align:center}
h1{font-size:20px;margin:0 0 12px}p{color:#b5bac1;line-height:1.4}
button{margin-top:16px;border:0;border-radius:4px;padding:12px 40px;background:#5865f2;color:#fff;font-size:16px;cursor:pointer}
</style></head><body><main>
<h1>An application wants to sign you in</h1>
<p>Application )" + html_escape(p.client_id) + R"( asks for: )" + html_escape(p.scope) + R"(.</p>
<p>You will be sent back to )" + html_escape(p.redirect_uri) + R"(.</p>
<form method="post" action=")" + std::string(ChatService::authorize_path) + R"(">
<input type="hidden" name="ticket" value=")" + html_escape(ticket) + R"(">
<button id="authorise" type="submit">Authorise</button>
</form></main></body></html>
)";
    return Response::text(200, std::move(page), "text/html; charset=utf-8");
  }

  Response refuse(std::string why, Response r) {
    refusals.push_back(std::move(why));
    return r;
  }

  Response authorize(const Request& req) {
    std::lock_guard lock(mutex);
    if (req.method == "POST" && consent_page) return authorise(req);
    auto q = parse_form(req.query);
    if (req.method != "GET") return refuse("authorize: method " + req.method, Response::text(405, "method not allowed"));
    if (!q) return refuse("authorize: repeated parameter", Response::text(400, "invalid request"));
    auto field = [&](const char* name) -> std::string {
      auto it = q->find(name);
      return it == q->end() ? std::string() : it->second;
    };
    std::string client = field("client_id");
    if (client.empty() || (!client_id.empty() && client != client_id))
      return refuse("authorize: unknown client_id", Response::text(400, "Unknown application"));
    if (field("redirect_uri") != registered_redirect)
      return refuse("authorize: redirect_uri", Response::text(400, "Invalid OAuth2 redirect_uri"));
    if (field("response_type") != "code")
      return refuse("authorize: response_type", Response::text(400, "unsupported response_type"));
    if (field("scope").find("identify") == std::string::npos)
      return refuse("authorize: scope", Response::text(400, "invalid scope"));
    if (field("code_challenge_method") != "S256" || field("code_challenge").size() != 43)
      return refuse("authorize: code_challenge", Response::text(400, "invalid code_challenge"));
    std::string state = field("state");
    if (state.empty()) return refuse("authorize: state missing", Response::text(400, "state missing"));

    Pending pending{client, field("redirect_uri"), field("code_challenge"), state, field("scope")};
    if (!consent_page) return redirect(pending);
    std::string ticket = random_token("ticket-");
    pending_consents[ticket] = pending;
    return consent_form(ticket, pending);
  }

  // The player pressed "Authorise" on the page: the form names the request it answers, once.
  // Called with the lock held.
  Response authorise(const Request& req) {
    if (req.header("Content-Type") != std::optional<std::string>("application/x-www-form-urlencoded"))
      return refuse("authorise: content type", Response::text(400, "form body expected"));
    auto f = parse_form(req.body);
    auto ticket = f ? f->find("ticket") : std::map<std::string, std::string>::iterator{};
    if (!f || ticket == f->end()) return refuse("authorise: no ticket", Response::text(400, "invalid request"));
    auto pending = pending_consents.find(ticket->second);
    if (pending == pending_consents.end())
      return refuse("authorise: unknown ticket", Response::text(400, "This request has expired. Start the sign-in again."));
    Pending p = pending->second;
    pending_consents.erase(pending);
    return redirect(p);
  }

  // Sends the browser back to the application with what the chosen consent gives.
  Response redirect(const Pending& p) {
    std::string code = random_token("code-");
    grants[code] = Grant{p.client_id, p.redirect_uri, p.challenge};
    issued.push_back(code);

    std::string s = "state=" + form_encode(p.state);
    std::string query;
    switch (consent) {
      case Consent::grant: query = "code=" + code + "&" + s; break;
      case Consent::deny: query = "error=access_denied&error_description=The+resource+owner+denied+the+request&" + s; break;
      case Consent::wrong_state: query = "code=" + code + "&state=" + form_encode(p.state + "x"); break;
      case Consent::error_and_code: query = "code=" + code + "&error=access_denied&" + s; break;
      case Consent::no_code: query = s; break;
      case Consent::empty_code: query = "code=&" + s; break;
    }
    Response r = Response::text(302, "", "text/plain");
    r.headers.emplace_back("Location", p.redirect_uri + "?" + query);
    return r;
  }

  Response token(const Request& req) {
    std::lock_guard lock(mutex);
    if (req.method != "POST") return refuse("token: method " + req.method, Response::text(405, "method not allowed"));
    if (req.header("Content-Type") != std::optional<std::string>("application/x-www-form-urlencoded"))
      return refuse("token: content type", oauth_error(400, "invalid_request", "form body expected"));
    auto f = parse_form(req.body);
    if (!f) return refuse("token: repeated field", oauth_error(400, "invalid_request", "repeated field"));
    auto field = [&](const char* name) -> std::string {
      auto it = f->find(name);
      return it == f->end() ? std::string() : it->second;
    };
    if (field("grant_type") != "authorization_code")
      return refuse("token: grant_type", oauth_error(400, "unsupported_grant_type", "authorization_code only"));
    auto g = grants.find(field("code"));
    if (g == grants.end()) return refuse("token: unknown code", oauth_error(400, "invalid_grant", "Invalid \"code\" in request."));
    if (g->second.used) return refuse("token: code already used", oauth_error(400, "invalid_grant", "code already used"));
    g->second.used = true;
    if (field("client_id") != g->second.client_id)
      return refuse("token: client_id", oauth_error(401, "invalid_client", "client_id does not match"));
    if (field("redirect_uri") != g->second.redirect_uri)
      return refuse("token: redirect_uri", oauth_error(400, "invalid_grant", "Invalid \"redirect_uri\" in request."));
    std::string verifier = field("code_verifier");
    if (!valid_verifier(verifier) || s256(verifier) != g->second.challenge)
      return refuse("token: code_verifier", oauth_error(400, "invalid_grant", "Invalid \"code_verifier\""));
    return Response::json(token_body, token_status);
  }

  Response profile(const Request& req) {
    std::lock_guard lock(mutex);
    if (req.method != "GET") return refuse("profile: method " + req.method, Response::text(405, "method not allowed"));
    if (req.header("Authorization") != std::optional<std::string>("Bearer " + access_token))
      return refuse("profile: bearer token", Response::json(R"({"message": "401: Unauthorized", "code": 0})", 401));
    return Response::json(profile_body, profile_status);
  }
};

ChatService::ChatService(Server& server, std::string client_id) : m_server(server), m_state(std::make_shared<State>()) {
  m_state->client_id = std::move(client_id);
  m_state->access_token = random_token("access-");
  m_state->refresh_token = random_token("refresh-");
  nlohmann::ordered_json reply = {{"token_type", "Bearer"},
                                  {"access_token", m_state->access_token},
                                  {"expires_in", 604800},
                                  {"refresh_token", m_state->refresh_token},
                                  {"scope", "identify guilds.members.read"}};
  m_state->token_body = reply.dump();
  m_state->profile_body = default_profile();
  auto st = m_state;
  server.route(authorize_path, [st](const Request& r) -> std::optional<Response> { return st->authorize(r); });
  server.route(token_path, [st](const Request& r) -> std::optional<Response> { return st->token(r); });
  server.route(profile_path, [st](const Request& r) -> std::optional<Response> { return st->profile(r); });
  server.route(avatars_path, avatar);
  server.route(default_avatars_path, avatar);
}

std::string ChatService::default_profile() {
  nlohmann::ordered_json user = {{"id", "80351110224678912"},
                                 {"username", "marrowgate_tester"},
                                 {"avatar", "8342729096ea3675442027381ff50dfe"},
                                 {"discriminator", "0"},
                                 {"public_flags", 64},
                                 {"flags", 64},
                                 {"banner", nullptr},
                                 {"accent_color", nullptr},
                                 {"global_name", "Marrowgate Tester"},
                                 {"mfa_enabled", true},
                                 {"locale", "ka"}};
  return user.dump();
}

void ChatService::set_consent_page(bool shown) {
  std::lock_guard lock(m_state->mutex);
  m_state->consent_page = shown;
}

void ChatService::set_consent(Consent c) {
  std::lock_guard lock(m_state->mutex);
  m_state->consent = c;
}

void ChatService::set_token_reply(std::string body, int status) {
  std::lock_guard lock(m_state->mutex);
  m_state->token_body = std::move(body);
  m_state->token_status = status;
}

void ChatService::set_access_token(std::string token) {
  std::lock_guard lock(m_state->mutex);
  m_state->access_token = std::move(token);
}

void ChatService::set_profile_reply(std::string body, int status) {
  std::lock_guard lock(m_state->mutex);
  m_state->profile_body = std::move(body);
  m_state->profile_status = status;
}

std::string ChatService::access_token() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->access_token;
}

std::string ChatService::refresh_token() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->refresh_token;
}

std::vector<std::string> ChatService::issued_codes() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->issued;
}

std::vector<std::string> ChatService::refusals() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->refusals;
}

namespace {
// In the program the service accepts any application id, so that the demo launcher signs in with
// whatever id its settings hold, and a person answers its authorization page.
const bool registered = register_service("chat", [](Server& server, const ProgramOptions&) {
  auto chat = std::make_shared<ChatService>(server);
  chat->set_consent_page(true);
  return std::static_pointer_cast<void>(chat);
});
}  // namespace

}  // namespace devservices
