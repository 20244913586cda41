/*
 * Holds registered services in one process-wide list, kept in registration order and returned
 * read-only.
 */
#include "devservices/service.hpp"

namespace devservices {

namespace {
std::vector<ServiceEntry>& registry() {
  // Built on first call, so registering from other files' static initialisers finds it ready.
  static std::vector<ServiceEntry> entries;
  return entries;
}
}  // namespace

bool register_service(std::string name, ServiceStarter start) {
  registry().push_back(ServiceEntry{std::move(name), std::move(start)});
  return true;
}

const std::vector<ServiceEntry>& registered_services() { return registry(); }

}  // namespace devservices
