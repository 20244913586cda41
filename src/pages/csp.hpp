#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

// Completing the content-security policy for one response.
namespace pages {

// The policy with `script_hashes` added to script-src (created with 'self' first when the policy
// has none) and 'nonce-N' of each style nonce added to style-src (created likewise). Directive
// order is kept; a new directive goes at the end. Sources already present are not repeated.
std::string complete_csp(std::string_view policy, const std::vector<std::string>& script_hashes,
                         const std::vector<std::string>& style_nonces);

// Replaces every style-nonce placeholder in `html` with a fresh nonce from `make_nonce`, one per
// placeholder, and answers the nonces in order.
Result<std::vector<std::string>> fill_style_nonces(std::string& html, const std::function<Result<std::string>()>& make_nonce);

// 16 random bytes from the system's secure source as URL-safe base64 (a valid CSP nonce).
Result<std::string> random_nonce();

}  // namespace pages
