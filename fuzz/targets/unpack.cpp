// The client unpacker, in the install's own layout: the archive lies in the client folder under
// its staging name, and the folder holds symbolic links that lead outside it. Whatever the
// archive holds, nothing appears outside the folder, nothing is written through a link, and the
// install's own files (the archive being read among them) stay as they were.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "client/archive.hpp"
#include "client/client_dir.hpp"
#include "client/staging.hpp"
#include "fuzz_support.hpp"
#include "platform/files.hpp"
#include "scratch.hpp"

namespace fs = std::filesystem;

namespace {

// Whether `path` is `dir` or lies below it, by its components.
bool inside(const fs::path& path, const fs::path& dir) {
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return d == dir.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& root = fuzz::Scratch::root();
  const fs::path client = root / "client";
  const fs::path outside = root / "outside";
  const fs::path archive = client / client::Staging::archive_name;
  std::error_code ec;
  fs::remove_all(client, ec);
  fs::remove_all(outside, ec);
  fs::create_directories(client);
  fs::create_directories(outside);
  fs::create_directory_symlink("../outside", client / "up");
  fs::create_symlink("../outside/planted", client / "planted");
  const std::string bytes(fuzz::text_of(data, size));
  fuzz::Scratch::write(archive, bytes);

  auto result = client::extract_client_zip(archive, client, nullptr);
  if (!result) FUZZ_CHECK(!result.error().empty());

  FUZZ_CHECK(fs::is_empty(outside));
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    FUZZ_CHECK(p == client || p == outside || inside(p, client));
    if (it->is_symlink()) FUZZ_CHECK(p == client / "up" || p == client / "planted");
  }
  FUZZ_CHECK(fs::read_symlink(client / "up") == "../outside");
  FUZZ_CHECK(fs::read_symlink(client / "planted") == "../outside/planted");
  auto kept = platform::read_file(archive);
  FUZZ_CHECK(kept && *kept == bytes);
  for (const char* staged : {client::Staging::part_name, client::Staging::ver_name, client::version_marker_name})
    FUZZ_CHECK(!fs::exists(fs::symlink_status(client / staged)));
  return 0;
}
