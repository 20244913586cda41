#include "pages/csp.hpp"

#include <algorithm>

#include "common/digest.hpp"
#include "common/text.hpp"
#include "pages/asset_table.hpp"

namespace pages {

namespace {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<std::string> split_sources(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && common::is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !common::is_space(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<Directive> parse(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t pos = 0;
  while (pos <= policy.size()) {
    std::size_t end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    auto words = split_sources(policy.substr(pos, end - pos));
    if (!words.empty()) {
      Directive d;
      d.name = common::to_lower_ascii(words.front());
      d.sources.assign(words.begin() + 1, words.end());
      out.push_back(std::move(d));
    }
    pos = end + 1;
  }
  return out;
}

void add_sources(std::vector<Directive>& policy, std::string_view name, const std::vector<std::string>& sources) {
  auto it = std::find_if(policy.begin(), policy.end(), [&](const Directive& d) { return d.name == name; });
  if (it == policy.end()) {
    policy.push_back(Directive{std::string(name), {"'self'"}});
    it = policy.end() - 1;
  }
  for (const auto& s : sources)
    if (std::find(it->sources.begin(), it->sources.end(), s) == it->sources.end()) it->sources.push_back(s);
}

}  // namespace

std::string complete_csp(std::string_view policy, const std::vector<std::string>& script_hashes,
                         const std::vector<std::string>& style_nonces) {
  auto directives = parse(policy);
  if (!script_hashes.empty()) add_sources(directives, "script-src", script_hashes);
  if (!style_nonces.empty()) {
    std::vector<std::string> nonces;
    for (const auto& n : style_nonces) nonces.push_back("'nonce-" + n + "'");
    add_sources(directives, "style-src", nonces);
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

Result<std::vector<std::string>> fill_style_nonces(std::string& html,
                                                   const std::function<Result<std::string>()>& make_nonce) {
  std::vector<std::string> nonces;
  std::size_t pos = 0;
  while ((pos = html.find(style_nonce_placeholder, pos)) != std::string::npos) {
    auto nonce = make_nonce();
    if (!nonce) return fail(nonce.error());
    html.replace(pos, style_nonce_placeholder.size(), *nonce);
    pos += nonce->size();
    nonces.push_back(std::move(*nonce));
  }
  return nonces;
}

Result<std::string> random_nonce() {
  auto bytes = common::random_bytes(16);
  if (!bytes) return fail(bytes.error());
  return common::base64url_nopad(*bytes);
}

}  // namespace pages
