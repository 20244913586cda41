#include <gtest/gtest.h>

#include <set>

#include "build_config.hpp"
#include "core/product.hpp"
#include "embed_assets/embed.hpp"
#include "pages/assets.hpp"
#include "pages/context.hpp"
#include "pages/csp.hpp"
#include "platform/webview/context.hpp"

namespace {

const std::string base =
    "default-src 'self'; img-src 'self' data: https://cdn.example; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "media-src 'self'; connect-src ipc: http://ipc.localhost";

// Pulls one directive's sources out of a policy.
std::vector<std::string> directive(const std::string& policy, const std::string& name) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= policy.size()) {
    auto end = policy.find(';', pos);
    if (end == std::string::npos) end = policy.size();
    std::string part = policy.substr(pos, end - pos);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && part[i] == ' ') ++i;
      auto s = i;
      while (i < part.size() && part[i] != ' ') ++i;
      if (i > s) words.push_back(part.substr(s, i - s));
    }
    if (!words.empty() && words[0] == name) return {words.begin() + 1, words.end()};
    pos = end + 1;
  }
  return out;
}

}  // namespace

TEST(Csp, CompletionAddsHashesAndNonces) {
  struct Case {
    const char* name;
    std::string policy;
    std::vector<std::string> hashes, nonces;
    std::string expected;
  } cases[] = {
      {"nothing to add", "default-src 'self'", {}, {}, "default-src 'self'"},
      {"script-src created with 'self' first", "default-src 'self'", {"'sha256-A='"}, {},
       "default-src 'self'; script-src 'self' 'sha256-A='"},
      {"existing script-src extended", "script-src 'self' https://x; img-src data:", {"'sha256-A='", "'sha256-B='"}, {},
       "script-src 'self' https://x 'sha256-A=' 'sha256-B='; img-src data:"},
      {"nonces join style-src", "style-src 'self' 'unsafe-inline'", {}, {"n1", "n2"},
       "style-src 'self' 'unsafe-inline' 'nonce-n1' 'nonce-n2'"},
      {"style-src created when missing", "default-src 'self'", {}, {"n1"}, "default-src 'self'; style-src 'self' 'nonce-n1'"},
      {"a source is not repeated", "script-src 'self' 'sha256-A='", {"'sha256-A='"}, {}, "script-src 'self' 'sha256-A='"},
      {"stray separators and spacing", " default-src  'self' ;; img-src data: ", {}, {},
       "default-src 'self'; img-src data:"},
  };
  for (const auto& c : cases) EXPECT_EQ(pages::complete_csp(c.policy, c.hashes, c.nonces), c.expected) << c.name;
}

TEST(Csp, EveryPlaceholderGetsItsOwnNonce) {
  std::string html = "<style nonce=\"" + std::string(pages::style_nonce_placeholder) + "\"></style><style nonce=\"" +
                     std::string(pages::style_nonce_placeholder) + "\"></style>";
  auto nonces = pages::fill_style_nonces(html, pages::random_nonce);
  ASSERT_TRUE(nonces);
  ASSERT_EQ(nonces->size(), 2u);
  EXPECT_NE((*nonces)[0], (*nonces)[1]);
  EXPECT_EQ(html, "<style nonce=\"" + (*nonces)[0] + "\"></style><style nonce=\"" + (*nonces)[1] + "\"></style>");
  for (const auto& n : *nonces) {
    EXPECT_EQ(n.size(), 22u);  // 16 bytes, URL-safe base64 without padding
    EXPECT_EQ(n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  }

  std::string broken = "<style nonce=\"" + std::string(pages::style_nonce_placeholder) + "\">";
  auto failed = pages::fill_style_nonces(broken, [] { return Result<std::string>(fail("no randomness")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no randomness");
}

TEST(Csp, ServedPagesCarryTheirCompletedPolicy) {
  embed::Table built;
  embed::add_file(built, "/app.js", "main()", pages::style_nonce_placeholder);
  embed::add_file(built, "/index.html", "<link rel=stylesheet href=style.css><script src=app.js></script>",
                  pages::style_nonce_placeholder);
  embed::add_file(built, "/overlay.html", "<style>s{}</style><script>inline()</script>", pages::style_nonce_placeholder);
  embed::add_file(built, "/style.css", "s{}", pages::style_nonce_placeholder);
  embed::add_file(built, "/assets/fonts/f.woff2", "wOF2", pages::style_nonce_placeholder);
  embed::finish(built);
  std::vector<pages::AssetEntry> entries;
  for (const auto& e : built.entries) entries.push_back({e.key, e.compressed.data(), e.compressed.size()});
  std::vector<std::string_view> globals(built.global_script_hashes.begin(), built.global_script_hashes.end());
  std::vector<std::string_view> overlay_hashes(built.page_hashes.at(0).second.begin(), built.page_hashes.at(0).second.end());
  std::vector<pages::PageHashes> pages{{"/overlay.html", overlay_hashes}};
  pages::AssetTable table{entries, globals, {}, pages};
  const std::string app_hash = embed::script_file_hash("main()");
  const std::string inline_hash = embed::csp_hash("inline()");

  auto overlay = pages::serve_asset(table, base, "/overlay.html?lang=en");
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->status, 200);
  EXPECT_EQ(overlay->media_type, "text/html");
  EXPECT_EQ(directive(overlay->csp, "script-src"), (std::vector<std::string>{"'self'", app_hash, inline_hash}));
  auto style = directive(overlay->csp, "style-src");
  ASSERT_EQ(style.size(), 3u);
  ASSERT_TRUE(style[2].starts_with("'nonce-"));
  std::string nonce = style[2].substr(7, style[2].size() - 8);
  EXPECT_NE(overlay->body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
  EXPECT_EQ(overlay->body.find(pages::style_nonce_placeholder), std::string::npos);
  EXPECT_EQ(directive(overlay->csp, "img-src"), (std::vector<std::string>{"'self'", "data:", "https://cdn.example"}));

  auto again = pages::serve_asset(table, base, "/overlay.html");
  ASSERT_TRUE(again);
  EXPECT_NE(directive(again->csp, "style-src")[2], style[2]) << "a fresh nonce per response";

  for (const char* path : {"/index.html", "/", ""}) {
    auto index = pages::serve_asset(table, base, path);
    ASSERT_TRUE(index) << path;
    EXPECT_EQ(index->media_type, "text/html");
    EXPECT_EQ(directive(index->csp, "script-src"), (std::vector<std::string>{"'self'", app_hash})) << path;
    EXPECT_EQ(directive(index->csp, "style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"})) << path;
  }

  struct Kind {
    const char* path;
    const char* type;
  } kinds[] = {{"/app.js", "text/javascript"}, {"/style.css", "text/css"}, {"/assets/fonts/f.woff2", "font/woff2"}};
  for (const auto& k : kinds) {
    auto r = pages::serve_asset(table, base, k.path);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->media_type, k.type) << k.path;
    EXPECT_FALSE(r->csp.empty()) << k.path;
  }
  EXPECT_EQ(pages::serve_asset(table, base, "/nothing.html"), std::nullopt);
}

TEST(Csp, PlaceholdersAreFilledEscapedForHtml) {
  const std::vector<pages::PageValue> values = {{"__V__", "0.2.1"}, {"__O__", "http://h:1"}, {"__Q__", "a\"<b>&'c"}};
  struct Case {
    const char* name;
    std::string html, expected;
  } cases[] = {
      {"nothing to fill", "<p>v1</p>", "<p>v1</p>"},
      {"each of them, more than once", "<i>v__V__</i><b content=\"__O__\">__V__</b>",
       "<i>v0.2.1</i><b content=\"http://h:1\">0.2.1</b>"},
      {"side by side", "__V____O__", "0.2.1http://h:1"},
      {"markup in a value is text", "<a title=\"__Q__\">__Q__</a>",
       "<a title=\"a&quot;&lt;b&gt;&amp;&#39;c\">a&quot;&lt;b&gt;&amp;&#39;c</a>"},
      {"a part of a placeholder stays", "__V_ __O", "__V_ __O"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pages::fill_page_values(c.html, values), c.expected) << c.name;
}

// The version a page shows and the origin its avatars come from are the build's: the same origin
// the page's policy admits for pictures. Scripts are served as built (their hashes were taken then).
TEST(Csp, ServedPagesCarryTheBuildsVersionAndAvatarOrigin) {
  const std::string page = "<meta name=\"mgx-avatar-origin\" content=\"" + std::string(pages::chat_cdn_placeholder) +
                           "\"><span id=\"ver\">v" + std::string(pages::version_placeholder) + "</span>";
  const std::string script = "const v = '" + std::string(pages::version_placeholder) + "';";
  embed::Table built;
  embed::add_file(built, "/index.html", page, pages::style_nonce_placeholder);
  embed::add_file(built, "/app.js", script, pages::style_nonce_placeholder);
  embed::finish(built);
  std::vector<pages::AssetEntry> entries;
  for (const auto& e : built.entries) entries.push_back({e.key, e.compressed.data(), e.compressed.size()});
  pages::AssetTable table{entries, {}, {}, {}};

  auto index = pages::serve_asset(table, pages::base_csp(), "/index.html");
  ASSERT_TRUE(index);
  const auto img = directive(index->csp, "img-src");
  ASSERT_EQ(img.size(), 3u);
  EXPECT_EQ(img[2], build_config::chat_cdn_origin);
  EXPECT_EQ(index->body, "<meta name=\"mgx-avatar-origin\" content=\"" + img[2] + "\"><span id=\"ver\">v" +
                             std::string(core::launcher_version) + "</span>");

  auto app = pages::serve_asset(table, pages::base_csp(), "/app.js");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->body, script);

  // The program's own main page carries both placeholders.
  auto own = pages::asset_lookup("/index.html");
  ASSERT_TRUE(own);
  EXPECT_NE(own->find(pages::chat_cdn_placeholder), std::string::npos);
  EXPECT_NE(own->find("v" + std::string(pages::version_placeholder)), std::string::npos);
}

TEST(Csp, MediaTypesFollowTheFileKind) {
  struct Case {
    const char* key;
    const char* type;
  } cases[] = {{"/index.html", "text/html"},
               {"/app.js", "text/javascript"},
               {"/style.css", "text/css"},
               {"/assets/img/bg_street.png", "image/png"},
               {"/assets/fonts/x.woff2", "font/woff2"},
               {"/icons/icon.ico", "image/vnd.microsoft.icon"},
               {"/IMG.PNG", "image/png"},
               {"/noext", "application/octet-stream"},
               {"/dir.v2/file", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(pages::media_type(c.key), c.type) << c.key;
}

TEST(Csp, ProgramPolicyHasTheSixDirectivesInOrder) {
  const std::string p = pages::base_csp();
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos < p.size()) {
    auto end = p.find("; ", pos);
    std::string part = p.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    names.push_back(part.substr(0, part.find(' ')));
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "img-src", "style-src", "font-src", "media-src", "connect-src"}));
  EXPECT_EQ(directive(p, "default-src"), std::vector<std::string>{"'self'"});
  EXPECT_EQ(directive(p, "style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  auto img = directive(p, "img-src");
  ASSERT_EQ(img.size(), 3u);
  EXPECT_TRUE(img[2].starts_with("https://") || img[2].starts_with("http://"));
}

TEST(Csp, OpenerUrlPatterns) {
  const std::vector<std::string> patterns = {"mailto:*", "tel:*", "http://*", "https://*"};
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {{"https://discord.com/x", true}, {"http://example.org", true},  {"mailto:a@b.c", true},
               {"tel:+995123", true},           {"HTTPS://EXAMPLE.ORG", true}, {"file:///etc/passwd", false},
               {"javascript:alert(1)", false},  {"ftp://x", false},            {"https:/x", false},
               {"", false},                     {"xhttps://a", false}};
  for (const auto& c : cases) EXPECT_EQ(platform::webview::url_matches(c.url, patterns), c.allowed) << c.url;
}

TEST(Csp, ConfigurationOfTheMainWindow) {
  auto c = pages::generated_context();
  EXPECT_EQ(c.product_name, "Marrowgate");
  EXPECT_EQ(c.version, "0.2.1");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Marrowgate");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1180, 700));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(std::optional(980), std::optional(600)));
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.resizable && w.visible && w.focused && w.center);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.skip_taskbar);
  EXPECT_EQ(c.grant.windows, (std::vector<std::string>{"main", "overlay"}));
  std::set<std::string> granted(c.grant.operations.begin(), c.grant.operations.end());
  for (const char* denied : {"window.set_size", "window.set_position", "window.hide", "window.show", "window.set_title",
                             "dialog.message", "dialog.ask", "dialog.open"})
    EXPECT_FALSE(granted.contains(denied)) << denied;
  ASSERT_TRUE(c.serve);
  auto index = c.serve("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->media_type, "text/html");
}
