#include <chrono>
#include <vector>

#include "client/archive.hpp"
#include "common/digest.hpp"
#include "core/progress.hpp"
#include "platform/confined_files.hpp"

namespace client {

Result<std::string> sha256_file(const std::filesystem::path& path, std::uint64_t total, const core::AppHandle& app,
                                std::chrono::milliseconds event_interval) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t block = 1024 * 1024;

  auto file = platform::File::open_read(path);
  if (!file) return fail(file.error());
  std::vector<char> buf(block);
  common::Sha256 sha;
  std::uint64_t hashed = 0;
  auto last_event = Clock::now();
  for (;;) {
    auto n = file->read(std::span<char>(buf.data(), buf.size()));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    sha.update(std::span<const char>(buf.data(), *n));
    hashed += *n;
    auto now = Clock::now();
    if (now - last_event >= event_interval) {
      last_event = now;
      core::emit_client_progress(app, core::ClientProgress{"verify", hashed, total, 0, 0});
    }
  }
  return sha.hex();
}

}  // namespace client
