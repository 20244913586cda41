#include "app/server_status.hpp"

#include <charconv>

#include "app/endpoints.hpp"
#include "common/text.hpp"
#include "core/data_dir.hpp"
#include "platform/files.hpp"

namespace app {

namespace {

// A non-negative JSON integer; anything else (negative, fractional, text) counts as absent.
std::uint64_t count_of(const common::json::Value& v) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : 0;
}

// An unsigned decimal text: an optional "+", then digits only, at most 2^64 - 1.
std::uint64_t count_in_text(const std::string& s) {
  std::string_view digits(s);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return v;
}

}  // namespace

common::json::Value to_json(const ServerStatus& s) {
  common::json::Value v = common::json::Value::object();
  v["online"] = s.online;
  v["players"] = s.players;
  v["max_players"] = s.max_players;
  v["hostname"] = s.hostname;
  v["latency_ms"] = s.latency_ms;
  return v;
}

std::string server_address() {
  if (auto text = platform::read_file(core::app_dir() / "server-test.txt"); text && common::is_valid_utf8(*text)) {
    std::string_view address = common::trim(*text);
    if (address.find(':') != std::string_view::npos) return std::string(address);
  }
  return current_endpoints().server;
}

asio::awaitable<Result<ServerStatus>> server_status(common::Millis total_limit) {
  const std::string server = server_address();
  common::HttpLimits limits;
  limits.total = total_limit;
  common::HttpClient http(limits);
  if (auto built = http.build_result(); !built) co_return fail(built.error());

  const auto started = std::chrono::steady_clock::now();
  common::HttpRequest request;
  request.url = "http://" + server + "/dynamic.json";
  request.error_for_status = true;
  auto fetching = http.fetch(std::move(request));
  auto reply = co_await std::move(fetching);
  // Up to an accepted head, any failure means the server is offline; after it, a body that does
  // not arrive in time is the command's failure.
  if (!reply && !reply.error().in_body()) co_return ServerStatus{};
  if (!reply) co_return fail(reply.error().text);
  auto doc = common::json::parse_strict(reply->body);
  if (!doc) co_return fail(common::decode_failure(doc.error()).text);

  ServerStatus status;
  status.online = true;
  status.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  if (doc->is_object()) {
    if (auto it = doc->find("clients"); it != doc->end()) status.players = static_cast<std::uint32_t>(count_of(*it));
    if (auto it = doc->find("sv_maxclients"); it != doc->end()) {
      std::uint64_t max = it->is_string() ? count_in_text(it->get<std::string>()) : count_of(*it);
      status.max_players = static_cast<std::uint32_t>(max);
    }
    if (auto it = doc->find("hostname"); it != doc->end() && it->is_string()) status.hostname = it->get<std::string>();
  }
  co_return status;
}

}  // namespace app
