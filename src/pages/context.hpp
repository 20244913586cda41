#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "pages/asset_table.hpp"
#include "platform/webview/context.hpp"

// The application configuration the shell is built with.
namespace pages {

// The pages' content-security policy before it is completed per response.
std::string base_csp();

// One response of the embedded-page scheme for a request path: the entry decompressed, a page's
// style-nonce placeholders filled with fresh nonces, and the policy completed with the page's
// script hashes and those nonces. None for a path that is not in the table.
std::optional<platform::webview::Response> serve_asset(const AssetTable& table, std::string_view policy,
                                                       std::string_view path);

// The whole configuration record, over the program's own asset table or another one.
platform::webview::Context generated_context();
platform::webview::Context generated_context(const AssetTable& table);

}  // namespace pages
