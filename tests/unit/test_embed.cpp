#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "embed_assets/embed.hpp"
#include "pages/assets.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view placeholder = "__PH__";

fs::path ui_dir() {
  const char* src = std::getenv("MGX_SOURCE_DIR");
  return fs::path(src ? src : ".") / "ui";
}

// A table over entries built in the test, laid out like the generated one.
struct TestTable {
  embed::Table built;
  std::vector<pages::AssetEntry> entries;
  std::vector<std::string_view> globals;
  std::vector<std::vector<std::string_view>> page_lists;
  std::vector<pages::PageHashes> pages;
  pages::AssetTable table;

  void freeze() {
    embed::finish(built);
    for (const auto& e : built.entries) entries.push_back({e.key, e.compressed.data(), e.compressed.size()});
    for (const auto& h : built.global_script_hashes) globals.push_back(h);
    for (const auto& [key, hashes] : built.page_hashes) page_lists.emplace_back(hashes.begin(), hashes.end());
    for (std::size_t i = 0; i < built.page_hashes.size(); ++i) pages.push_back({built.page_hashes[i].first, page_lists[i]});
    table = pages::AssetTable{entries, globals, {}, pages};
  }
};

}  // namespace

TEST(EmbedHashes, ScriptFilesAreHashedOverLineFeedNormalisedBytes) {
  // Expected values computed with `openssl dgst -sha256 -binary | base64`.
  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;
  } cases[] = {
      {"plain", "alert(1)", "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='"},
      {"line feed", "a\nb", "'sha256-fhj3NzEbLcOy8mndeDlrA1HxT7Zu+oefdoyyMYGIPHg='"},
      {"carriage return and line feed", "a\r\nb", "'sha256-fhj3NzEbLcOy8mndeDlrA1HxT7Zu+oefdoyyMYGIPHg='"},
  };
  for (const auto& c : cases) EXPECT_EQ(embed::script_file_hash(c.bytes), c.expected) << c.name;
  // A lone carriage return is content, not a line break.
  EXPECT_NE(embed::script_file_hash("a\rb"), embed::script_file_hash("a\nb"));
  EXPECT_EQ(embed::normalise_crlf("x\r\r\ny\r"), "x\r\ny\r");
}

TEST(EmbedHtml, RewritesStyleElementsAndHashesInlineScripts) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
    std::vector<std::string> script_texts;  // hashed byte for byte
  } cases[] = {
      {"style gets the placeholder", "<style>a{}</style>", "<style nonce=\"__PH__\">a{}</style>", {}},
      {"attributes kept, case folded tag", "<STYLE media=\"screen\">b{}</STYLE>",
       "<STYLE media=\"screen\" nonce=\"__PH__\">b{}</STYLE>", {}},
      {"an existing nonce is replaced", "<style nonce='old' id=s>c{}</style>", "<style id=s nonce=\"__PH__\">c{}</style>", {}},
      {"inline script hashed as written", "<script>\n  const x = 1;\n</script>", "<script>\n  const x = 1;\n</script>",
       {"\n  const x = 1;\n"}},
      {"script file reference has no content", "<script src=\"app.js\" defer></script>",
       "<script src=\"app.js\" defer></script>", {}},
      {"two scripts in order", "<script>a()</script><p>x</p><script type=module>b()</script>",
       "<script>a()</script><p>x</p><script type=module>b()</script>", {"a()", "b()"}},
      {"commented out elements are left alone", "<!-- <style>x</style><script>y()</script> -->",
       "<!-- <style>x</style><script>y()</script> -->", {}},
      {"script text is raw: tags inside it are not elements",
       "<script>const s = '<style>' + '</scripty>';</script>",
       "<script>const s = '<style>' + '</scripty>';</script>", {"const s = '<style>' + '</scripty>';"}},
      {"quoted > inside an attribute", "<style title=\"a>b\">d{}</style>", "<style title=\"a>b\" nonce=\"__PH__\">d{}</style>", {}},
      {"textarea text is not markup", "<textarea><style>x</style></textarea>", "<textarea><style>x</style></textarea>", {}},
      {"doctype and other tags unchanged", "<!DOCTYPE html><html lang=\"ka\"><body></body></html>",
       "<!DOCTYPE html><html lang=\"ka\"><body></body></html>", {}},
      {"unterminated script runs to the end", "<script>late()", "<script>late()", {"late()"}},
  };
  for (const auto& c : cases) {
    auto r = embed::rewrite_html(c.in, placeholder);
    EXPECT_EQ(r.html, c.out) << c.name;
    std::vector<std::string> expected;
    for (const auto& t : c.script_texts) expected.push_back(embed::csp_hash(t));
    EXPECT_EQ(r.inline_script_hashes, expected) << c.name;
  }
}

TEST(EmbedHtml, InlineScriptHashIsNotNormalised) {
  // Only script files are normalised; an inline script is hashed exactly as written.
  auto crlf = embed::rewrite_html("<script>a\r\nb</script>", placeholder);
  ASSERT_EQ(crlf.inline_script_hashes.size(), 1u);
  EXPECT_EQ(crlf.inline_script_hashes[0], embed::csp_hash("a\r\nb"));
  EXPECT_NE(crlf.inline_script_hashes[0], embed::csp_hash("a\nb"));
}

TEST(EmbedTable, EntriesDecompressToWhatIsServed) {
  TestTable t;
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7919) % 256);  // larger than one output buffer
  embed::add_file(t.built, "/app.js", "go()\r\n", placeholder);
  embed::add_file(t.built, "/index.html", "<style>x</style><script>y()</script>", placeholder);
  embed::add_file(t.built, "/assets/img/a.png", binary, placeholder);
  embed::add_file(t.built, "/empty.txt", "", placeholder);
  t.freeze();

  EXPECT_EQ(pages::asset_lookup(t.table, "/app.js"), "go()\r\n");  // carried unchanged
  EXPECT_EQ(pages::asset_lookup(t.table, "/index.html"), "<style nonce=\"__PH__\">x</style><script>y()</script>");
  EXPECT_EQ(pages::asset_lookup(t.table, "/assets/img/a.png"), binary);
  EXPECT_EQ(pages::asset_lookup(t.table, "/empty.txt"), "");
  EXPECT_EQ(pages::asset_lookup(t.table, "/missing.js"), std::nullopt);
  EXPECT_EQ(pages::asset_lookup(t.table, "app.js"), std::nullopt);  // keys carry the leading "/"

  auto keys = pages::asset_keys(t.table);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
            (std::set<std::string>{"/app.js", "/index.html", "/assets/img/a.png", "/empty.txt"}));

  const std::string app_hash = embed::script_file_hash("go()\n");
  EXPECT_EQ(pages::page_csp_hashes(t.table, "/index.html"),
            (std::vector<std::string>{app_hash, embed::csp_hash("y()")}));
  EXPECT_EQ(pages::page_csp_hashes(t.table, "/other.html"), std::vector<std::string>{app_hash});
}

TEST(EmbedTable, DamagedStreamsAnswerNone) {
  const std::string good = embed::brotli_compress("hello, table", 11);
  struct Case {
    const char* name;
    std::string stream;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"trailing bytes", good + "xx"},
      {"not brotli", std::string("\xff\xff\xff\xff garbage", 12)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    pages::AssetEntry e{"/x", c.stream.data(), c.stream.size()};
    pages::AssetTable table{std::span<const pages::AssetEntry>(&e, 1), {}, {}, {}};
    EXPECT_EQ(pages::asset_lookup(table, "/x"), std::nullopt) << c.name;
  }
}

// The program's own table, generated by the build from ui/.
TEST(EmbedProgramTable, EveryFrontEndFileIsAnEntryThatDecodesToItsSource) {
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(ui_dir()))
    if (e.is_regular_file()) files.insert("/" + fs::relative(e.path(), ui_dir()).generic_string());
  ASSERT_FALSE(files.empty());
  auto keys = pages::asset_keys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), files);

  std::vector<std::string> globals;
  for (const auto& key : files) {
    std::string source = testsupport::read_text(ui_dir() / key.substr(1));
    auto served = pages::asset_lookup(key);
    ASSERT_TRUE(served) << key;
    if (embed::is_html_file(key))
      EXPECT_EQ(*served, embed::rewrite_html(source, pages::style_nonce_placeholder).html) << key;
    else
      EXPECT_EQ(*served, source) << key;
    if (embed::is_script_file(key)) globals.push_back(embed::script_file_hash(source));
  }
  std::sort(globals.begin(), globals.end());
  for (const auto& key : files) {
    if (!embed::is_html_file(key)) continue;
    auto expected = globals;
    auto inline_hashes = embed::rewrite_html(testsupport::read_text(ui_dir() / key.substr(1)), "x").inline_script_hashes;
    expected.insert(expected.end(), inline_hashes.begin(), inline_hashes.end());
    EXPECT_EQ(pages::page_csp_hashes(key), expected) << key;
  }
}

TEST(EmbedProgramTable, PagesCarryThePlaceholderOnEveryStyleElement) {
  for (const auto& key : pages::asset_keys()) {
    if (!embed::is_html_file(key)) continue;
    auto served = pages::asset_lookup(key);
    ASSERT_TRUE(served);
    std::size_t styles = 0, placeholders = 0;
    for (auto pos = served->find("<style"); pos != std::string::npos; pos = served->find("<style", pos + 1)) ++styles;
    for (auto pos = served->find(pages::style_nonce_placeholder); pos != std::string::npos;
         pos = served->find(pages::style_nonce_placeholder, pos + 1))
      ++placeholders;
    EXPECT_EQ(styles, placeholders) << key;
  }
}
