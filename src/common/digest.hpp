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
class Sha256 {
 public:
  Sha256();
  void update(std::span<const char> data);
  void update(std::string_view data) { update(std::span<const char>(data.data(), data.size())); }
  void update(const std::string& data) { update(std::string_view(data)); }
  void update(const char* data) { update(std::string_view(data)); }
  // 64 lower-case hexadecimal digits.
  std::string hex();
  // The 32 raw bytes.
  std::string bytes();

 private:
  std::unique_ptr<void, detail::EvpCtxDeleter> m_ctx;
};

class Sha1 {
 public:
  Sha1();
  void update(std::span<const char> data);
  void update(std::string_view data) { update(std::span<const char>(data.data(), data.size())); }
  void update(const std::string& data) { update(std::string_view(data)); }
  void update(const char* data) { update(std::string_view(data)); }
  // 40 lower-case hexadecimal digits.
  std::string hex();
  // The 20 raw bytes.
  std::string bytes();

 private:
  std::unique_ptr<void, detail::EvpCtxDeleter> m_ctx;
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
