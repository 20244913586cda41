// The chat service's profile reply: an accepted user is stored (inside the session) and reads
// back as itself.
#include "core/session.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto user = core::parse_discord_user(fuzz::text_of(data, size));
  if (!user) return 0;
  FUZZ_CHECK(fuzz::reads_back(*user, core::to_json(*user), core::parse_discord_user));
  return 0;
}
