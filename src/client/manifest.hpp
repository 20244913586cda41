#pragma once
#include <asio.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace client {

// The current client build as the maker publishes it: one ZIP archive and what to check it against.
struct ClientManifest {
  std::string version;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;              // hex digits, compared without letter case
  std::uint64_t unpacked_size = 0;  // optional in the document; only the disk check reads it

  bool operator==(const ClientManifest&) const = default;
};

// Object (any key order, other keys skipped) or array of the fields in declaration order; the
// first four fields are required.
Result<ClientManifest> read_client_manifest(const common::json::Value& v);
Result<ClientManifest> parse_client_manifest(std::string_view text);

// The two places the manifest is asked for, in order, fixed before the first request.
struct ManifestSources {
  std::string storage;       // the storage base + "/client/manifest.json"
  std::string side_service;  // the side service's "client/manifest.json"
};

// The program's two places: the storage base's "/client/manifest.json" and the side service's
// "client/manifest.json" under the current endpoints.
ManifestSources client_manifest_sources();

// Asks each source in turn with a 15 s limit per request; the first valid manifest wins. When every
// source fails: "download_failed: manifest: " and the failure of the last one. A client that
// cannot be built fails with its own text.
asio::awaitable<Result<ClientManifest>> fetch_client_manifest(ManifestSources sources);

}  // namespace client
