#include "core/session.hpp"

#include "core/data_dir.hpp"
#include "platform/files.hpp"

namespace core {

Session empty_session() { return Session{}; }

Session clone_session(const Session& s) { return s; }

Result<DiscordUser> read_discord_user(const common::json::Value& v) {
  DiscordUser u;
  common::json::Record r(v, "struct DiscordUser", {"id", "username", "global_name", "avatar"}, 2);
  r.text(0, u.id, true).text(1, u.username, true).nullable_text(2, u.global_name).nullable_text(3, u.avatar);
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return u;
}

Result<DiscordUser> parse_discord_user(std::string_view text) {
  return common::json::parse_record(text, read_discord_user);
}

Result<Session> read_session(const common::json::Value& v) {
  Session s;
  common::json::Record r(v, "struct Session", {"access_token", "refresh_token", "expires_at", "user"}, 4);
  r.text(0, s.access_token, true)
      .text(1, s.refresh_token, true)
      .u64(2, s.expires_at, true)
      .custom(3, false, [&](const common::json::Value& u) -> Result<void> {
        if (u.is_null()) return {};
        auto user = read_discord_user(u);
        if (!user) return fail(user.error());
        s.user = std::move(*user);
        return {};
      });
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return s;
}

Result<Session> parse_session(std::string_view text) {
  return common::json::parse_record(text, read_session);
}

namespace {
common::json::Value text_or_null(const std::optional<std::string>& t) {
  return t ? common::json::Value(*t) : common::json::Value(nullptr);
}
}  // namespace

common::json::Value to_json(const DiscordUser& u) {
  common::json::Value v = common::json::Value::object();
  v["id"] = u.id;
  v["username"] = u.username;
  v["global_name"] = text_or_null(u.global_name);
  v["avatar"] = text_or_null(u.avatar);
  return v;
}

common::json::Value to_json(const Session& s) {
  common::json::Value v = common::json::Value::object();
  v["access_token"] = s.access_token;
  v["refresh_token"] = s.refresh_token;
  v["expires_at"] = s.expires_at;
  v["user"] = s.user ? to_json(*s.user) : common::json::Value(nullptr);
  return v;
}

Result<std::string> session_reply(Session s) { return common::json::compact(to_json(s)); }

bool session_is_valid(const Session& s, std::uint64_t now) {
  return !s.access_token.empty() && s.expires_at > now + 60;
}

Session visible_session(const Session& s, std::uint64_t now) {
  return session_is_valid(s, now) ? clone_session(s) : empty_session();
}

Session load_stored_session() {
  auto text = platform::read_file(core::app_dir() / session_file_name);
  if (!text) return empty_session();
  auto s = parse_session(*text);
  return s ? std::move(*s) : empty_session();
}

Result<void> write_stored_session(const Session& s) {
  auto text = common::json::pretty(to_json(s));
  if (!text) return fail(text.error());
  return platform::write_file_atomic(core::app_dir() / session_file_name, *text, platform::owner_only_file_mode);
}

}  // namespace core
