/*
 * Puts the side service's content under its own path prefix on the shared server, each setter
 * joining a relative name to that prefix. Construction sets a default JSON reply for "sync"; the
 * registered starter builds a SideService only when no root is given or the root lacks a vps/sync
 * file.
 */
#include "devservices/side_service.hpp"

#include "devservices/service.hpp"

namespace devservices {

SideService::SideService(Server& server, std::string prefix) : m_server(server), m_prefix(std::move(prefix)) {
  while (!m_prefix.empty() && m_prefix.back() == '/') m_prefix.pop_back();
  set_sync_reply(R"({"ok":true})");
}

// With the prefix's trailing slashes already dropped, "/vps/" and "/sync" join to "/vps/sync".
std::string SideService::path(std::string_view rel) const {
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return m_prefix + "/" + std::string(rel);
}

void SideService::set_sync_reply(std::string body, std::string content_type) {
  m_server.set_content(path("sync"), std::move(body), std::move(content_type));
}

void SideService::set_client_manifest(std::string json) {
  m_server.set_content(path("client/manifest.json"), std::move(json), "application/json");
}

void SideService::set_seed_manifest(std::string json) {
  m_server.set_content(path("sc/manifest.json"), std::move(json), "application/json");
}

namespace {
// The program serves "<root>/vps/..." through the storage's folder; only "sync" needs an answer
// of its own when the folder has none.
const bool registered = register_service("side", [](Server& server, const ProgramOptions& options) {
  std::shared_ptr<SideService> side;
  std::error_code ec;
  if (options.root.empty() || !std::filesystem::is_regular_file(options.root / "vps" / "sync", ec))
    side = std::make_shared<SideService>(server);
  // Null when the folder supplies sync itself.
  return std::static_pointer_cast<void>(side);
});
}  // namespace

}  // namespace devservices
