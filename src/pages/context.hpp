#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pages/asset_table.hpp"
#include "platform/webview/context.hpp"

// The application configuration the shell is built with.
namespace pages {

// The pages' content-security policy before it is completed per response.
std::string base_csp();

// Values of the build that the pages show or use, written into the pages' markup as placeholders
// and filled in when a page is served: the program's version (the title bar's label) and the chat
// service's content server (where avatars come from; the same value `base_csp` admits for
// pictures). A placeholder must not stand inside an inline script, whose hash was taken at build
// time.
inline constexpr std::string_view version_placeholder = "__MGX_VERSION__";
inline constexpr std::string_view chat_cdn_placeholder = "__MGX_CHAT_CDN_ORIGIN__";

struct PageValue {
  std::string_view placeholder;
  std::string value;
};

// This build's values for the placeholders above.
std::vector<PageValue> page_values();

// `html` with every placeholder of `values` replaced by its value, escaped for HTML text and
// quoted attribute values.
std::string fill_page_values(std::string_view html, const std::vector<PageValue>& values);

// One response of the embedded-page scheme for a request path: the entry decompressed, a page's
// placeholders filled with this build's values and its style-nonce placeholders with fresh
// nonces, and the policy completed with the page's script hashes and those nonces. None for a
// path that is not in the table.
std::optional<platform::webview::Response> serve_asset(const AssetTable& table, std::string_view policy,
                                                       std::string_view path);

// The whole configuration record, over the program's own asset table or another one.
platform::webview::Context generated_context();
platform::webview::Context generated_context(const AssetTable& table);

}  // namespace pages
