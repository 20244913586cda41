#include "support/temp_env.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("MGX_TEST_TMP");
  std::string templ = std::string(base ? base : "/tmp") + "/mgx-test-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  m_path = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make files read-only on purpose; removal must still succeed.
  std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(m_path, ec);
}

struct IsolatedEnv::Saved {
  std::map<std::string, std::optional<std::string>> vars;
};

namespace {
const char* const isolated_vars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TMPDIR", "WINEPREFIX",
                                     "MGX_CLIENT_DIR"};
}

IsolatedEnv::IsolatedEnv() : m_saved(new Saved) {
  for (const char* name : isolated_vars) {
    const char* v = std::getenv(name);
    m_saved->vars[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  for (auto p : {root() / "home", config_home(), data_home(), tmp(), wineprefix()})
    std::filesystem::create_directories(p);
  setenv("HOME", (root() / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
  setenv("XDG_DATA_HOME", data_home().c_str(), 1);
  setenv("TMPDIR", tmp().c_str(), 1);
  setenv("WINEPREFIX", wineprefix().c_str(), 1);
  unsetenv("MGX_CLIENT_DIR");
}

IsolatedEnv::~IsolatedEnv() {
  for (auto& [name, value] : m_saved->vars) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  delete m_saved;
}

void IsolatedEnv::use_browser(const std::filesystem::path& program) const {
  namespace fs = std::filesystem;
  setenv("BROWSER", program.c_str(), 1);
  // xdg-open takes a handler's command up to its first space; a link by a name without one stands
  // in for a program whose path has spaces.
  const fs::path apps = data_home() / "applications";
  const fs::path link = apps / "browser-stand-in";
  fs::create_directories(apps);
  fs::remove(link);
  fs::create_symlink(program, link);
  if (link.string().find_first_of(" \t\n") != std::string::npos) return;
  write_text(apps / "browser-stand-in.desktop",
             "[Desktop Entry]\nType=Application\nName=Browser stand-in\nExec=" + link.string() +
                 " %u\nNoDisplay=true\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  write_text(config_home() / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=browser-stand-in.desktop\n"
             "x-scheme-handler/https=browser-stand-in.desktop\n");
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string read_text_or_empty(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out << text;
}

}  // namespace testsupport
