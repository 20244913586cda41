#include "pages/context.hpp"

#include "build_config.hpp"
#include "core/product.hpp"
#include "pages/app_icon.hpp"
#include "pages/assets.hpp"
#include "pages/csp.hpp"

namespace pages {

std::string base_csp() {
  return std::string("default-src 'self'; img-src 'self' data: ") + build_config::chat_cdn_origin +
         "; style-src 'self' 'unsafe-inline'; font-src 'self'; media-src 'self'; connect-src ipc: http://ipc.localhost";
}

std::vector<PageValue> page_values() {
  return {{version_placeholder, core::launcher_version}, {chat_cdn_placeholder, build_config::chat_cdn_origin}};
}

std::string fill_page_values(std::string_view html, const std::vector<PageValue>& values) {
  std::string out;
  out.reserve(html.size());
  std::size_t pos = 0;
  while (pos < html.size()) {
    const PageValue* found = nullptr;
    std::size_t at = std::string_view::npos;
    for (const auto& v : values) {
      const std::size_t p = v.placeholder.empty() ? std::string_view::npos : html.find(v.placeholder, pos);
      if (p < at) {
        at = p;
        found = &v;
      }
    }
    if (!found) break;
    out.append(html.substr(pos, at - pos));
    for (char c : found->value) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
      }
    }
    pos = at + found->placeholder.size();
  }
  if (pos < html.size()) out.append(html.substr(pos));
  return out;
}

std::optional<platform::webview::Response> serve_asset(const AssetTable& table, std::string_view policy,
                                                       std::string_view path) {
  std::string key(path);
  if (auto q = key.find_first_of("?#"); q != std::string::npos) key.resize(q);
  if (key.empty() || key == "/") key = "/index.html";
  if (!key.starts_with('/')) key.insert(key.begin(), '/');
  auto bytes = asset_lookup(table, key);
  if (!bytes) return std::nullopt;
  platform::webview::Response r;
  r.media_type = media_type(key);
  std::vector<std::string> nonces;
  if (r.media_type == "text/html") {
    *bytes = fill_page_values(*bytes, page_values());
    auto filled = fill_style_nonces(*bytes, random_nonce);
    if (!filled) return platform::webview::Response{500, "text/plain", filled.error(), ""};
    nonces = std::move(*filled);
  }
  r.csp = complete_csp(policy, page_csp_hashes(table, key), nonces);
  r.body = std::move(*bytes);
  return r;
}

platform::webview::Context generated_context(const AssetTable& table) {
  platform::webview::Context c;
  c.product_name = core::product_name;
  c.version = core::launcher_version;
  c.identifier = core::app_identifier;

  platform::webview::WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = core::product_name;
  main.width = 1180;
  main.height = 700;
  main.min_width = 980;
  main.min_height = 600;
  main.center = true;
  main.decorations = false;
  main.resizable = true;
  main.visible = true;
  main.focused = true;
  c.windows.push_back(std::move(main));

  c.serve = [&table, policy = base_csp()](std::string_view path) { return serve_asset(table, policy, path); };

  namespace ops = platform::webview::ops;
  c.grant.windows = {"main", "overlay"};
  c.grant.operations = {std::string(ops::minimize), std::string(ops::close), std::string(ops::start_dragging),
                        std::string(ops::toggle_maximize), std::string(ops::open_url)};
  c.grant.url_patterns = {"mailto:*", "tel:*", "http://*", "https://*"};

  c.window_icon_png = largest_png(app_icon());
  return c;
}

platform::webview::Context generated_context() { return generated_context(embedded_assets); }

}  // namespace pages
