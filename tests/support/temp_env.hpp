#pragma once
#include <filesystem>
#include <string>

namespace testsupport {

// A fresh folder that is removed again when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Points HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, TMPDIR and WINEPREFIX at folders of a fresh
// temporary folder for as long as it lives, so that no test touches the real home or another
// test's files. test_main installs one for the whole process; tests may nest their own.
class IsolatedEnv {
 public:
  IsolatedEnv();
  ~IsolatedEnv();
  IsolatedEnv(const IsolatedEnv&) = delete;
  IsolatedEnv& operator=(const IsolatedEnv&) = delete;

  const std::filesystem::path& root() const { return m_dir.path(); }
  std::filesystem::path config_home() const { return root() / "config"; }
  std::filesystem::path data_home() const { return root() / "data"; }
  std::filesystem::path tmp() const { return root() / "tmp"; }
  std::filesystem::path wineprefix() const { return root() / "wine"; }
  // The data folder of the program under this environment.
  std::filesystem::path app_dir() const { return config_home() / "Marrowgate"; }
  // Makes `program` (an absolute path) the browser of the programs started under this environment:
  // $BROWSER, and the default handler of http and https links in its own folders, which xdg-open
  // asks before $BROWSER whenever there is a display. Without the latter, a browser installed on
  // the machine would get the links a test expects its stand-in to see. The caller unsets $BROWSER.
  void use_browser(const std::filesystem::path& program) const;

 private:
  TempDir m_dir;
  struct Saved;
  Saved* m_saved;
};

std::string read_text(const std::filesystem::path& p);
// The file's bytes, or "" when it does not exist (yet): for files another process writes.
std::string read_text_or_empty(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& text);

}  // namespace testsupport
