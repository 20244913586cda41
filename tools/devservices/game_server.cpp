#include "devservices/game_server.hpp"

#include <nlohmann/json.hpp>

#include "devservices/service.hpp"

namespace devservices {

GameServer::GameServer(Server& server) : m_server(server) { set_players(0, 48, "Marrowgate (devservices)"); }

void GameServer::set_players(std::uint32_t clients, std::uint32_t max_clients, const std::string& hostname) {
  // The real server sends the slot count as a string; the launcher accepts both.
  nlohmann::ordered_json doc = {
      {"clients", clients}, {"gametype", "Freeroam"}, {"hostname", hostname}, {"mapname", "los_santos"},
      {"sv_maxclients", std::to_string(max_clients)}};
  set_dynamic(doc.dump());
}

void GameServer::set_dynamic(std::string body, std::string content_type) {
  m_server.set_content(dynamic_path, std::move(body), std::move(content_type));
}

namespace {
const bool registered = register_service("game", [](Server& server, const ProgramOptions& options) {
  std::shared_ptr<GameServer> game;
  // A "dynamic.json" in the served folder stands in place of the built-in one.
  std::error_code ec;
  if (options.root.empty() || !std::filesystem::is_regular_file(options.root / "dynamic.json", ec)) {
    game = std::make_shared<GameServer>(server);
    game->set_players(3, 48, "Marrowgate (devservices)");
  }
  return std::static_pointer_cast<void>(game);
});
}  // namespace

}  // namespace devservices
