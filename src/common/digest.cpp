#include "common/digest.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <new>

namespace common {

namespace detail {
void EvpCtxDeleter::operator()(void* ctx) const { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }
}  // namespace detail

namespace {

// Digest failures only happen when memory runs out or OpenSSL is broken; neither is a result a
// caller could act on, so they surface like an allocation failure.
EVP_MD_CTX* new_ctx(const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::bad_alloc();
  }
  return ctx;
}

void update_ctx(void* ctx, const EVP_MD* md, std::span<const char> data) {
  auto* c = static_cast<EVP_MD_CTX*>(ctx);
  if (EVP_DigestUpdate(c, data.data(), data.size()) != 1) {
    EVP_DigestInit_ex(c, md, nullptr);
    throw std::bad_alloc();
  }
}

std::string final_ctx(void* ctx, const EVP_MD* md) {
  auto* c = static_cast<EVP_MD_CTX*>(ctx);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = EVP_DigestFinal_ex(c, out, &len) == 1;
  EVP_DigestInit_ex(c, md, nullptr);
  if (!ok) throw std::bad_alloc();
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "random bytes unavailable";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

namespace {
const EVP_MD* algorithm(Digest::Kind kind) { return kind == Digest::Kind::sha256 ? EVP_sha256() : EVP_sha1(); }
}  // namespace

Digest::Digest(Kind kind) : m_kind(kind), m_ctx(new_ctx(algorithm(kind))) {}
void Digest::update(std::span<const char> data) { update_ctx(m_ctx.get(), algorithm(m_kind), data); }
std::string Digest::bytes() { return final_ctx(m_ctx.get(), algorithm(m_kind)); }
std::string Digest::hex() { return to_hex(bytes()); }

std::string to_hex(std::span<const char> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char ch : data) {
    auto b = static_cast<unsigned char>(ch);
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

std::string base64url_nopad(std::span<const char> data) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) return fail(openssl_error_text());
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

}  // namespace common
