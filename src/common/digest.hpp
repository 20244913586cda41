#pragma once
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

// Streaming digests, the encodings the program needs for them, and secure random bytes.
namespace common {

namespace detail {
struct EvpCtxDeleter {
  void operator()(void* ctx) const;
};
}  // namespace detail

// Feed any number of chunks, then take the digest once. A digest taken twice, or fed after it was
// taken, starts over from empty input (the digest functions finalise the state).
class Digest {
 public:
  enum class Kind { sha256, sha1 };
  explicit Digest(Kind kind);
  void update(std::span<const char> data);
  void update(std::string_view data) { update(std::span<const char>(data.data(), data.size())); }
  void update(const std::string& data) { update(std::string_view(data)); }
  void update(const char* data) { update(std::string_view(data)); }
  // Lower-case hexadecimal: 64 digits for SHA-256, 40 for SHA-1.
  std::string hex();
  // The raw bytes: 32 for SHA-256, 20 for SHA-1.
  std::string bytes();

 private:
  Kind m_kind;
  std::unique_ptr<void, detail::EvpCtxDeleter> m_ctx;
};

class Sha256 : public Digest {
 public:
  Sha256() : Digest(Kind::sha256) {}
};

class Sha1 : public Digest {
 public:
  Sha1() : Digest(Kind::sha1) {}
};

// Lower-case hexadecimal of raw bytes.
std::string to_hex(std::span<const char> data);
inline std::string to_hex(const std::string& data) { return to_hex(std::span<const char>(data.data(), data.size())); }
// The URL-safe alphabet of RFC 4648 ("-" and "_") with no "=" padding.
std::string base64url_nopad(std::span<const char> data);
inline std::string base64url_nopad(std::string_view data) {
  return base64url_nopad(std::span<const char>(data.data(), data.size()));
}
inline std::string base64url_nopad(const std::string& data) { return base64url_nopad(std::string_view(data)); }

// `n` bytes from the operating system's cryptographically secure source (through OpenSSL's
// generator, seeded from it). Fails with OpenSSL's own text.
Result<std::string> random_bytes(std::size_t n);

}  // namespace common
