#pragma once
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "support/temp_env.hpp"

// Client folders for the tests of moving one: a way to build one and a snapshot of what a folder
// holds, read without following any link, to compare two folders whole.
namespace testsupport {

// Path below the folder -> "file MODE BYTES", "link TARGET" or "folder".
using TreeSnapshot = std::map<std::string, std::string>;

inline void snapshot_into(const std::filesystem::path& root, const std::string& rel, TreeSnapshot& out) {
  std::filesystem::path dir = rel.empty() ? root : root / rel;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = rel.empty() ? e.path().filename().string() : rel + "/" + e.path().filename().string();
    struct stat st{};
    if (::lstat(e.path().c_str(), &st) != 0) throw std::runtime_error("lstat " + e.path().string());
    if (S_ISLNK(st.st_mode)) {
      out[name] = "link " + std::filesystem::read_symlink(e.path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[name] = "folder";
      snapshot_into(root, name, out);
    } else if (S_ISREG(st.st_mode)) {
      out[name] = "file " + std::to_string(st.st_mode & 0777) + " " + read_text(e.path());
    } else {
      out[name] = "special";
    }
  }
}

inline TreeSnapshot snapshot(const std::filesystem::path& root) {
  TreeSnapshot out;
  snapshot_into(root, "", out);
  return out;
}

// A folder on the machine's tmpfs (/dev/shm), another volume than the temporary folders of the
// tests, removed again when the object goes.
class ShmDir {
 public:
  ShmDir() {
    char name[] = "/dev/shm/mgx-test-XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp in /dev/shm failed");
    m_path = name;
  }
  ~ShmDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  ShmDir(const ShmDir&) = delete;
  ShmDir& operator=(const ShmDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

inline bool same_volume(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

}  // namespace testsupport
