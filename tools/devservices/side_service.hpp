#pragma once
#include <string>
#include <string_view>

#include "devservices/server.hpp"

namespace devservices {

// The game server's side service, under a base URL of its own (the `vps` of the endpoints):
// "sync", "client/manifest.json", "sc/manifest.json" and the cache files under "sc/".
class SideService {
 public:
  // Its paths live under `prefix` on the server, so that they do not meet the storage's
  // "/client/manifest.json" and "/sc/manifest.json".
  explicit SideService(Server& server, std::string prefix = "/vps");

  // The base URL without a trailing "/": what the endpoints document names as `vps`.
  std::string base_url() const { return m_server.base_url() + m_prefix; }
  // The server path of a side-service path: path("sync") is "/vps/sync".
  std::string path(std::string_view rel) const;

  void set_sync_reply(std::string body, std::string content_type = "application/json");
  void set_client_manifest(std::string json);
  void set_seed_manifest(std::string json);
  void put(std::string_view rel, Body body) { m_server.set_content(path(rel), std::move(body)); }

 private:
  Server& m_server;
  std::string m_prefix;
};

}  // namespace devservices
