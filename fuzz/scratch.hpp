#pragma once
// A folder of the fuzz run's own below the temporary folder (TMPDIR), made once per process and
// removed when the process ends normally.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace fuzz {

class Scratch {
 public:
  static const std::filesystem::path& root() {
    static Scratch scratch;
    return scratch.m_root;
  }

  static void write(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mgx-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    m_root = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
  }
  std::filesystem::path m_root;
};

}  // namespace fuzz
