#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devservices/server.hpp"

namespace devservices {

// The chat service's OAuth2 side as a public client sees it: the browser authorization page, the
// token endpoint (authorization code with PKCE, S256) and the user profile, all under one origin.
//   GET  /oauth2/authorize   checks the request and redirects the browser to its redirect URI,
//                            or shows a page whose "Authorise" button does (set_consent_page)
//   POST /oauth2/authorize   that button: the form's ticket, then the redirect
//   POST /api/v10/oauth2/token   trades a code for the chosen token reply
//   GET  /api/v10/users/@me  answers the chosen profile for the issued access token
// and its content server's pictures, for a program whose content-server origin is the same:
//   GET  /avatars/ID/HASH.png, /embed/avatars/N.png   one small PNG picture for every avatar
class ChatService {
 public:
  static constexpr const char* authorize_path = "/oauth2/authorize";
  static constexpr const char* token_path = "/api/v10/oauth2/token";
  static constexpr const char* profile_path = "/api/v10/users/@me";
  static constexpr const char* avatars_path = "/avatars/";
  static constexpr const char* default_avatars_path = "/embed/avatars/";

  // What the authorization page sends the browser back with.
  enum class Consent {
    grant,           // code and state
    deny,            // error=access_denied and state
    wrong_state,     // code and a state that is not the one asked with
    error_and_code,  // error=access_denied, code and state
    no_code,         // state alone
    empty_code,      // an empty code and state
  };

  // `client_id` empty: any client id is accepted, as long as the token request names the same
  // one as the authorization did.
  explicit ChatService(Server& server, std::string client_id = {});

  // What the program under test takes as the chat service's web origin.
  std::string web_origin() const { return m_server.base_url(); }

  void set_consent(Consent c);
  // Shown: a valid authorization request gets a page with an "Authorise" button, as a person sees
  // it, and the redirect (with what `set_consent` chose) follows the press. Each page answers once.
  // Hidden (the default): the redirect follows the request at once.
  void set_consent_page(bool shown);
  // The token endpoint's answer to a valid exchange, and the access token the profile accepts
  // (the token reply's own, unless the reply is one the test wrote by hand).
  void set_token_reply(std::string body, int status = 200);
  void set_access_token(std::string token);
  void set_profile_reply(std::string body, int status = 200);

  // The defaults: a token reply with these tokens and an expiry of one week, and this profile.
  std::string access_token() const;
  std::string refresh_token() const;
  static std::string default_profile();

  // Codes handed out by the authorization page, in order.
  std::vector<std::string> issued_codes() const;
  // Why each refused request was refused, in order ("token: code already used", ...).
  std::vector<std::string> refusals() const;

 private:
  struct State;
  Server& m_server;
  // Shared with the server's routes, which may still run while this object goes.
  std::shared_ptr<State> m_state;
};

}  // namespace devservices
