#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace core {

struct DiscordUser {
  std::string id;
  std::string username;
  std::optional<std::string> global_name;
  std::optional<std::string> avatar;

  bool operator==(const DiscordUser&) const = default;
};

// The signed-in user; the empty session (empty tokens, 0, no user) means signed out.
struct Session {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;
  std::optional<DiscordUser> user;

  bool operator==(const Session&) const = default;
};

Session empty_session();
Session clone_session(const Session& s);

Result<DiscordUser> read_discord_user(const common::json::Value& v);
// The whole text must hold one user record (the profile reply of the chat service).
Result<DiscordUser> parse_discord_user(std::string_view text);
Result<Session> read_session(const common::json::Value& v);
Result<Session> parse_session(std::string_view text);

common::json::Value to_json(const DiscordUser& u);
common::json::Value to_json(const Session& s);

// The compact JSON of a session as a command reply (`user` and the optional texts as null).
Result<std::string> session_reply(Session s);

// Valid: a non-empty access token that lives more than 60 s beyond `now`.
bool session_is_valid(const Session& s, std::uint64_t now);
// What the page is told: the session while valid, else the empty session.
Session visible_session(const Session& s, std::uint64_t now);

// The data folder's files that hold the session's access token: the stored session, and the
// hand-off that the play launch writes for the client (which reads it whenever it starts).
inline constexpr const char* session_file_name = "session.json";
inline constexpr const char* handoff_file_name = "handoff.json";

// "session.json" of the data folder as read at start-up: the empty session on any failure,
// with nothing logged, written or deleted.
Session load_stored_session();
// Writes "session.json" whole, readable by the owner alone.
Result<void> write_stored_session(const Session& s);

}  // namespace core
