#pragma once
#include <cstdint>
#include <string>

#include "devservices/server.hpp"

namespace devservices {

// The game server's HTTP interface: "/dynamic.json", a JSON object whose "clients",
// "sv_maxclients" and "hostname" the launcher reads.
class GameServer {
 public:
  static constexpr const char* dynamic_path = "/dynamic.json";

  // Starts with an empty server of 48 slots.
  explicit GameServer(Server& server);

  // The game server address: "127.0.0.1:PORT".
  std::string address() const { return m_server.host_port(); }
  void set_players(std::uint32_t clients, std::uint32_t max_clients, const std::string& hostname);
  // Any body at all, for replies that are not what a game server sends.
  void set_dynamic(std::string body, std::string content_type = "application/json");

 private:
  Server& m_server;
};

}  // namespace devservices
