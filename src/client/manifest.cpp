#include "client/manifest.hpp"

#include <chrono>

#include "app/endpoints.hpp"
#include "common/http_client.hpp"
#include "core/page_errors.hpp"

namespace client {

namespace page_error = core::page_error;

Result<ClientManifest> read_client_manifest(const common::json::Value& v) {
  ClientManifest m;
  common::json::Record r(v, "struct ClientManifest", {"version", "url", "size", "sha256", "unpacked_size"}, 4);
  r.text(0, m.version, true).text(1, m.url, true).u64(2, m.size, true).text(3, m.sha256, true).u64(4, m.unpacked_size);
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return m;
}

Result<ClientManifest> parse_client_manifest(std::string_view text) {
  return common::json::parse_record(text, read_client_manifest);
}

ManifestSources client_manifest_sources() {
  return ManifestSources{app::storage_url("/client/manifest.json"), app::vps_url("client/manifest.json")};
}

asio::awaitable<Result<ClientManifest>> fetch_client_manifest(ManifestSources sources) {
  common::HttpLimits limits;
  limits.total = std::chrono::seconds(15);
  common::HttpClient http(limits);
  if (auto built = http.build_result(); !built) co_return fail(built.error());
  std::string last;
  for (const std::string* url : {&sources.storage, &sources.side_service}) {
    common::HttpRequest req;
    req.url = *url;
    req.error_for_status = true;
    auto fetching = http.fetch(std::move(req));
    auto resp = co_await std::move(fetching);
    if (!resp) {
      last = resp.error().text;
      continue;
    }
    auto manifest = parse_client_manifest(resp->body);
    if (!manifest) {
      last = common::decode_failure(manifest.error()).text;
      continue;
    }
    co_return std::move(*manifest);
  }
  co_return page_error::failure(page_error::download_failed, "manifest: " + last);
}

}  // namespace client
