#include "client/seed_manifest.hpp"

#include "app/endpoints.hpp"

namespace client {

namespace {

Result<SeedFile> read_seed_file(const common::json::Value& v) {
  SeedFile f;
  common::json::Record r(v, "struct SeedFile", {"h", "s"}, 2);
  r.text(0, f.h, true).u64(1, f.s, true);
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return f;
}

}  // namespace

Result<SeedManifest> read_seed_manifest(const common::json::Value& v) {
  SeedManifest m;
  common::json::Record r(v, "struct SeedManifest", {"base", "files"}, 2);
  r.text(0, m.base).custom(1, true, [&m](const common::json::Value& list) -> Result<void> {
    if (!list.is_array()) return fail("invalid type: " + common::json::describe(list) + ", expected a sequence");
    m.files.reserve(list.size());
    for (const auto& item : list) {
      auto file = read_seed_file(item);
      if (!file) return fail(file.error());
      m.files.push_back(std::move(*file));
    }
    return {};
  });
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return m;
}

Result<SeedManifest> parse_seed_manifest(std::string_view text) {
  return common::json::parse_record(text, read_seed_manifest);
}

std::vector<SeedSource> seed_manifest_sources(std::string_view storage_base) {
  return {SeedSource{app::storage_url("/sc/manifest.json", storage_base), app::storage_url("/sc/", storage_base)},
          SeedSource{app::vps_url("sc/manifest.json"), app::vps_url("sc/")}};
}

std::vector<SeedSource> seed_manifest_sources() { return seed_manifest_sources(app::storage_base()); }

asio::awaitable<std::optional<FetchedSeedManifest>> fetch_seed_manifest(common::HttpClient& http,
                                                                        std::vector<SeedSource> sources) {
  for (auto& source : sources) {
    common::HttpRequest req;
    req.url = source.manifest_url;
    req.error_for_status = true;
    req.whole_body_limit = max_seed_manifest_bytes;
    auto fetching = http.fetch(std::move(req));
    auto reply = co_await std::move(fetching);
    if (!reply) continue;
    auto manifest = parse_seed_manifest(reply->body);
    if (!manifest) continue;
    std::string base = manifest->base.empty() ? std::move(source.default_base) : manifest->base;
    co_return FetchedSeedManifest{std::move(*manifest), std::move(base)};
  }
  co_return std::nullopt;
}

}  // namespace client
