#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace client {

// The download's files in the client folder. ".ver" ties ".part" and the archive to one manifest
// version, so that an interrupted or failed install resumes, re-verifies or re-unpacks only what
// belongs to the version the manifest names now.
class Staging {
 public:
  static constexpr const char* archive_name = "Marrowgate-client.zip";
  static constexpr const char* part_name = "Marrowgate-client.zip.part";
  static constexpr const char* ver_name = "Marrowgate-client.zip.ver";

  explicit Staging(std::filesystem::path dir) : m_dir(std::move(dir)) {}

  const std::filesystem::path& dir() const { return m_dir; }
  std::filesystem::path part() const { return m_dir / part_name; }
  std::filesystem::path archive() const { return m_dir / archive_name; }
  std::filesystem::path ver() const { return m_dir / ver_name; }

  // Unless ".ver" reads (trimmed) exactly `version`: deletes ".part" and the archive and writes
  // `version` into ".ver". Error: "install_failed: " and the system's text.
  Result<void> claim(std::string_view version) const;
  // Length of ".part"; 0 when it is missing or cannot be measured.
  std::uint64_t part_length() const;
  // A verified archive is waiting to be unpacked.
  bool archive_ready() const;
  // Deletions whose failure changes nothing for the caller.
  void discard_part() const;
  void discard_archive_and_ver() const;
  // ".part" becomes the archive. Error: "install_failed: " and the system's text.
  Result<void> promote_part() const;

 private:
  std::filesystem::path m_dir;
};

}  // namespace client
