#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devservices/server.hpp"

// How the devservices program brings up its services. Tests construct the service classes
// directly; the program starts every registered service on its one server.
namespace devservices {

struct ProgramOptions {
  std::filesystem::path root;  // the folder the program serves; empty: none
};

// Adds a service's routes and default content to `server`; the returned object (may be null)
// lives as long as the program.
using ServiceStarter = std::function<std::shared_ptr<void>(Server& server, const ProgramOptions& options)>;

struct ServiceEntry {
  std::string name;
  ServiceStarter start;
};

// Called from a namespace-scope initialiser in the service's own file, so that adding a service
// needs no edit elsewhere (the program links the whole library).
bool register_service(std::string name, ServiceStarter start);
const std::vector<ServiceEntry>& registered_services();

}  // namespace devservices
