#pragma once
#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

// The resource manifest: which content-addressed files make up the game server's resource cache
// now, and where they are fetched from. Published on the file storage and on the side service.
namespace client {

// One resource file: its SHA-1 as the server spells it (only 40 hexadecimal digits are ever used)
// and its length.
struct SeedFile {
  std::string h;
  std::uint64_t s = 0;

  bool operator==(const SeedFile&) const = default;
};

struct SeedManifest {
  std::string base;  // URL prefix of the files; empty: the default of the source that delivered it
  std::vector<SeedFile> files;

  bool operator==(const SeedManifest&) const = default;
};

// Object (other keys skipped) or array of the fields in order; `files` and both fields of every
// file are required, `s` a JSON integer from 0 to 2^64-1. Any error rejects the whole document.
Result<SeedManifest> read_seed_manifest(const common::json::Value& v);
Result<SeedManifest> parse_seed_manifest(std::string_view text);

// The most of a manifest that is read: it lists every file the server holds, some 64 bytes an
// entry, so the 8 MiB of the other documents would end at about 130,000 files; a million fit here.
inline constexpr std::uint64_t max_seed_manifest_bytes = 64ull << 20;

// One place the manifest is published: where to ask, and the base of the files when the manifest
// names none. Both default bases end with "/".
struct SeedSource {
  std::string manifest_url;
  std::string default_base;
};

// The two places in the order they are asked: the storage (its base with trailing "/" removed,
// then "/sc/manifest.json", files under "/sc/"), then the side service under the current
// endpoints ("sc/manifest.json", files under "sc/").
std::vector<SeedSource> seed_manifest_sources(std::string_view storage_base);
std::vector<SeedSource> seed_manifest_sources();

struct FetchedSeedManifest {
  SeedManifest manifest;  // as read; its `base` unchanged
  std::string base;       // the download base: `base` when not empty, else the source's default
};

// Asks each source in turn with `http` (the caller's limits; the body held to
// max_seed_manifest_bytes); the first
// answer that is not a status from 400 to 599 and reads as a manifest wins, and later sources are
// not asked. Every failure only moves on; nothing is logged. Nothing when no source delivered.
asio::awaitable<std::optional<FetchedSeedManifest>> fetch_seed_manifest(common::HttpClient& http,
                                                                        std::vector<SeedSource> sources);

}  // namespace client
