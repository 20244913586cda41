#pragma once
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace app {

// The reply of `server_status`; field order is the key order of the reply.
struct ServerStatus {
  bool online = false;
  std::uint32_t players = 0;
  std::uint32_t max_players = 0;
  std::string hostname;
  std::uint64_t latency_ms = 0;

  bool operator==(const ServerStatus&) const = default;
};

common::json::Value to_json(const ServerStatus& s);

// The game server's address, decided anew on every call: the trimmed text of "server-test.txt"
// in the data folder when it holds a colon, else `server` of the current endpoints.
std::string server_address();

// Asks the game server's "/dynamic.json". An unreachable server or an error status is the
// offline reply; a body that cannot be read in time or is not JSON fails with the HTTP client's
// text. The limit covers the whole exchange.
asio::awaitable<Result<ServerStatus>> server_status(common::Millis total_limit);
// With the program's limit. (No default argument on the coroutine: g++ 12 destroys such an
// argument twice.)
inline asio::awaitable<Result<ServerStatus>> server_status() { return server_status(std::chrono::seconds(4)); }

}  // namespace app
