#pragma once
// Test-side helpers for the stand-in client built from this folder (see main.cpp for what it does
// and how it is configured).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fake_client {

// The built program, found through MGX_BUILD_DIR, which the test runner sets.
inline std::filesystem::path built_path() {
  const char* build = std::getenv("MGX_BUILD_DIR");
  if (!build) throw std::runtime_error("MGX_BUILD_DIR is not set");
  return std::filesystem::path(build) / "tools" / "fake_client" / "fake_client";
}

// Copies the program into `folder` (created when missing) under `name` and writes `config` as its
// "fake-client.conf"; answers the installed executable.
inline std::filesystem::path install(const std::filesystem::path& folder, const std::string& config = "",
                                     const std::string& name = "Marrowgate.exe") {
  std::filesystem::create_directories(folder);
  auto exe = folder / name;
  std::filesystem::copy_file(built_path(), exe, std::filesystem::copy_options::overwrite_existing);
  std::ofstream(folder / "fake-client.conf", std::ios::binary | std::ios::trunc) << config;
  return exe;
}

// The runs recorded by the client installed in `folder`, oldest first.
inline std::vector<nlohmann::json> runs(const std::filesystem::path& folder) {
  std::vector<nlohmann::json> out;
  std::ifstream in(folder / "fake-client-runs.jsonl");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Tells the play runs of the client in `folder` to end (with the default stop file).
inline void stop_play(const std::filesystem::path& folder) {
  std::ofstream(folder / "fake-client.stop") << "stop";
}

}  // namespace fake_client
