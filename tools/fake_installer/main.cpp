// A stand-in for the launcher's installer. It replaces nothing: it writes down how it was started
// (its arguments, working folder, session, open descriptors and environment) as lines of
// "key=value" to the file named by MGX_FAKE_INSTALLER_RECORD, so that a test can check what the
// launcher's self-update did, then ends. The record is written under a temporary name and renamed,
// so that a reader sees it whole or not at all.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const char* record = std::getenv("MGX_FAKE_INSTALLER_RECORD");
  if (!record || !*record) return 2;
  std::string out;
  for (int i = 0; i < argc; ++i) out += "arg=" + std::string(argv[i]) + "\n";
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd)) out += "cwd=" + std::string(cwd) + "\n";
  out += "session_leader=" + std::string(::getsid(0) == ::getpid() ? "yes" : "no") + "\n";
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || std::atoi(name.c_str()) == own) continue;
      out += "fd=" + name + "\n";
    }
    ::closedir(d);
  }
  for (char** e = environ; e && *e; ++e) out += "env=" + std::string(*e) + "\n";

  std::string tmp = std::string(record) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 3;
  std::fwrite(out.data(), 1, out.size(), f);
  if (std::fclose(f) != 0) return 4;
  return std::rename(tmp.c_str(), record) == 0 ? 0 : 5;
}
