#pragma once
#include <filesystem>
#include <string>

#include "devservices/server.hpp"

namespace devservices {

// The maker's file storage: the documents "/launcher/server.json", "/client/manifest.json",
// "/sc/manifest.json", "/launcher/manifest.json" and the files the manifests name, all with byte
// ranges. Its base URL is the storage base of the program under test.
class Storage {
 public:
  static constexpr const char* endpoints_path = "/launcher/server.json";
  static constexpr const char* client_manifest_path = "/client/manifest.json";
  static constexpr const char* seed_manifest_path = "/sc/manifest.json";
  static constexpr const char* launcher_manifest_path = "/launcher/manifest.json";

  explicit Storage(Server& server) : m_server(server) {}

  std::string base_url() const { return m_server.base_url(); }
  std::string url(const std::string& path) const { return m_server.url(path); }

  void put_json(const std::string& path, std::string json) {
    m_server.set_content(path, std::move(json), "application/json");
  }
  void put(const std::string& path, std::string bytes) { m_server.set_content(path, std::move(bytes)); }
  // Large files are sent straight from memory shared by every response, or from disk.
  void put(const std::string& path, Body body) { m_server.set_content(path, std::move(body)); }
  void put_file(const std::string& path, std::filesystem::path file) { m_server.set_content(path, Body::file(std::move(file))); }
  // Every file of a folder under the same relative path.
  void serve_folder(std::filesystem::path root) { m_server.serve_folder(std::move(root), "/"); }

 private:
  Server& m_server;
};

}  // namespace devservices
