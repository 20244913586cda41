#include "pages/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace pages {

namespace {

const AssetEntry* find(const AssetTable& table, std::string_view key) {
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == table.entries.end() || it->key != key) return nullptr;
  return &*it;
}

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Streams through the decoder: the stored length of the original is not trusted, so a damaged
// stream can only end in an error, never in an oversized buffer.
std::optional<std::string> decompress(const char* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> dec(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!dec) return std::nullopt;
  std::string out;
  const auto* next_in = reinterpret_cast<const uint8_t*>(data);
  std::size_t avail_in = size;
  char buf[64 * 1024];
  for (;;) {
    auto* next_out = reinterpret_cast<uint8_t*>(buf);
    std::size_t avail_out = sizeof buf;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buf, sizeof buf - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return avail_in == 0 ? std::optional(std::move(out)) : std::nullopt;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or a stream that ends early
  }
}

}  // namespace

std::optional<std::string> asset_lookup(const AssetTable& table, std::string_view key) {
  const AssetEntry* e = find(table, key);
  if (!e) return std::nullopt;
  return decompress(e->data, e->size);
}

std::optional<std::string> asset_lookup(std::string_view key) { return asset_lookup(embedded_assets, key); }

std::vector<std::string> asset_keys(const AssetTable& table) {
  std::vector<std::string> out;
  for (const auto& e : table.entries) out.emplace_back(e.key);
  return out;
}

std::vector<std::string> asset_keys() { return asset_keys(embedded_assets); }

std::vector<std::string> page_csp_hashes(const AssetTable& table, std::string_view page_key) {
  std::vector<std::string> out(table.global_script_hashes.begin(), table.global_script_hashes.end());
  for (const auto& page : table.page_hashes)
    if (page.key == page_key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  return out;
}

std::vector<std::string> page_csp_hashes(std::string_view page_key) {
  return page_csp_hashes(embedded_assets, page_key);
}

std::string_view media_type(std::string_view key) {
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  std::string ext;
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
    for (char c : key.substr(dot + 1)) ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kinds[] = {
      {"html", "text/html"},         {"htm", "text/html"},          {"css", "text/css"},
      {"js", "text/javascript"},     {"mjs", "text/javascript"},    {"json", "application/json"},
      {"png", "image/png"},          {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},          {"webp", "image/webp"},        {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"}, {"woff2", "font/woff2"}, {"woff", "font/woff"},
      {"ttf", "font/ttf"},           {"otf", "font/otf"},           {"txt", "text/plain"},
  };
  for (const auto& k : kinds)
    if (k.ext == ext) return k.type;
  return "application/octet-stream";
}

}  // namespace pages
