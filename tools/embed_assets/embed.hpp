#pragma once
// The build-time embedder's work, kept in a header so that the unit tests check the very code
// the build runs.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace embed {

// Every CR LF pair becomes one LF; lone CRs stay.
inline std::string normalise_crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// "'sha256-<standard base64 with padding>'", ready to stand as a policy source.
inline std::string csp_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

inline std::string script_file_hash(std::string_view bytes) { return csp_hash(normalise_crlf(bytes)); }

struct HtmlRewrite {
  std::string html;
  std::vector<std::string> inline_script_hashes;
};

namespace detail {

inline char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
inline bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

inline bool istarts_with(std::string_view s, std::size_t pos, std::string_view word) {
  if (s.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(s[pos + i]) != word[i]) return false;
  return true;
}

// Position of "</name" closing a raw-text element, followed by a space, "/" or ">"; npos if none.
inline std::size_t find_end_tag(std::string_view s, std::size_t from, std::string_view name) {
  for (std::size_t pos = s.find("</", from); pos != std::string_view::npos; pos = s.find("</", pos + 2)) {
    std::size_t after = pos + 2 + name.size();
    if (istarts_with(s, pos + 2, name) && (after == s.size() || is_html_space(s[after]) || s[after] == '/' || s[after] == '>'))
      return pos;
  }
  return std::string_view::npos;
}

struct Attribute {
  std::string name;       // lower case
  std::size_t begin, end;  // the attribute's whole text within the document
};

struct StartTag {
  std::string name;  // lower case
  std::size_t name_end;
  std::size_t close;  // position of the ">" ending the tag
  bool self_closing;
  std::vector<Attribute> attributes;
};

// Reads the start tag whose "<" is at `lt`. Attribute values may hold ">" inside quotes.
inline std::optional<StartTag> read_start_tag(std::string_view s, std::size_t lt) {
  StartTag tag;
  std::size_t i = lt + 1;
  while (i < s.size() && !is_html_space(s[i]) && s[i] != '/' && s[i] != '>') tag.name += lower(s[i++]);
  tag.name_end = i;
  for (;;) {
    while (i < s.size() && (is_html_space(s[i]) || s[i] == '/')) ++i;
    if (i >= s.size()) return std::nullopt;
    if (s[i] == '>') break;
    Attribute a;
    a.begin = i;
    while (i < s.size() && !is_html_space(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') a.name += lower(s[i++]);
    std::size_t j = i;
    while (j < s.size() && is_html_space(s[j])) ++j;
    if (j < s.size() && s[j] == '=') {
      ++j;
      while (j < s.size() && is_html_space(s[j])) ++j;
      if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
        std::size_t q = s.find(s[j], j + 1);
        if (q == std::string_view::npos) return std::nullopt;
        i = q + 1;
      } else {
        while (j < s.size() && !is_html_space(s[j]) && s[j] != '>') ++j;
        i = j;
      }
    }
    a.end = i;
    tag.attributes.push_back(std::move(a));
  }
  tag.close = i;
  tag.self_closing = i > lt && s[i - 1] == '/';
  return tag;
}

}  // namespace detail

// Gives every style element the nonce placeholder as its nonce attribute (an existing nonce is
// replaced) and records the hash of the text of every script element that has content. Comments,
// doctype and the text of raw-text elements are copied as they are; nothing else changes.
inline HtmlRewrite rewrite_html(std::string_view s, std::string_view nonce_placeholder) {
  using namespace detail;
  HtmlRewrite out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) {
      out.html.append(s.substr(i));
      break;
    }
    out.html.append(s.substr(i, lt - i));
    if (s.compare(lt, 4, "<!--") == 0) {
      std::size_t end = s.find("-->", lt + 4);
      end = end == std::string_view::npos ? s.size() : end + 3;
      out.html.append(s.substr(lt, end - lt));
      i = end;
      continue;
    }
    if (lt + 1 >= s.size() || !is_alpha(s[lt + 1])) {
      // "</x>", "<!DOCTYPE>", "<?...>" or a bare "<": copied up to the next tag start.
      std::size_t end = s.find('>', lt + 1);
      end = end == std::string_view::npos ? s.size() : end + 1;
      out.html.append(s.substr(lt, end - lt));
      i = end;
      continue;
    }
    auto tag = read_start_tag(s, lt);
    if (!tag) {  // an unterminated tag at the end of the file
      out.html.append(s.substr(lt));
      break;
    }
    std::size_t after = tag->close + 1;
    if (tag->name == "style") {
      std::string text(s.substr(lt, tag->name_end - lt));
      for (const auto& a : tag->attributes)
        if (a.name != "nonce") text += " " + std::string(s.substr(a.begin, a.end - a.begin));
      text += " nonce=\"" + std::string(nonce_placeholder) + "\"";
      text += tag->self_closing ? " />" : ">";
      out.html += text;
    } else {
      out.html.append(s.substr(lt, after - lt));
    }
    static constexpr std::string_view raw_text[] = {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"};
    bool raw = std::find(std::begin(raw_text), std::end(raw_text), tag->name) != std::end(raw_text);
    if (!raw || (tag->self_closing && tag->name != "script" && tag->name != "style")) {
      i = after;
      continue;
    }
    std::size_t end = find_end_tag(s, after, tag->name);
    if (end == std::string_view::npos) end = s.size();
    std::string_view content = s.substr(after, end - after);
    if (tag->name == "script" && !content.empty()) out.inline_script_hashes.push_back(csp_hash(content));
    out.html.append(content);
    i = end;
  }
  return out;
}

inline bool is_script_file(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }
inline bool is_html_file(std::string_view key) { return key.ends_with(".html") || key.ends_with(".htm"); }
inline bool is_precompressed(std::string_view key) {
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".woff2", ".woff", ".ico"})
    if (key.ends_with(ext)) return true;
  return false;
}

inline std::string brotli_compress(std::string_view data, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

struct Entry {
  std::string key;
  std::string served;      // the bytes the program serves (pages re-written)
  std::string compressed;  // one Brotli stream of `served`
};

struct Table {
  std::vector<Entry> entries;  // sorted by key
  std::vector<std::string> global_script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;
};

// One front-end file as the table carries it. `key` is "/" + the path with "/" separators.
inline void add_file(Table& table, std::string key, std::string_view bytes, std::string_view nonce_placeholder) {
  Entry e;
  e.key = std::move(key);
  if (is_html_file(e.key)) {
    auto r = rewrite_html(bytes, nonce_placeholder);
    e.served = std::move(r.html);
    if (!r.inline_script_hashes.empty()) table.page_hashes.emplace_back(e.key, std::move(r.inline_script_hashes));
  } else {
    e.served = std::string(bytes);
  }
  if (is_script_file(e.key)) table.global_script_hashes.push_back(script_file_hash(bytes));
  e.compressed = brotli_compress(e.served, is_precompressed(e.key) ? 5 : BROTLI_MAX_QUALITY);
  table.entries.push_back(std::move(e));
}

inline void finish(Table& table) {
  std::sort(table.entries.begin(), table.entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::sort(table.global_script_hashes.begin(), table.global_script_hashes.end());
  std::sort(table.page_hashes.begin(), table.page_hashes.end());
}

// A C++ string literal for any bytes: printable ASCII as it is, the rest as three-digit octal
// escapes (which never swallow a following digit), in lines of bounded length.
inline std::string literal(std::string_view bytes) {
  std::string out = "\"";
  std::size_t line = 0;
  static const char* octal = "01234567";
  for (unsigned char c : bytes) {
    if (line >= 100) {
      out += "\"\n    \"";
      line = 0;
    }
    if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += static_cast<char>(c);
      line += 2;
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++line;
    } else {
      out += '\\';
      out += octal[(c >> 6) & 7];
      out += octal[(c >> 3) & 7];
      out += octal[c & 7];
      line += 4;
    }
  }
  return out + "\"";
}

// The source file that defines `qualified_name` (e.g. "pages::embedded_assets") as the table.
inline std::string generate_source(const Table& table, std::string_view qualified_name) {
  std::string ns, name(qualified_name);
  if (auto pos = name.rfind("::"); pos != std::string::npos) {
    ns = name.substr(0, pos);
    name = name.substr(pos + 2);
  }
  std::string s = "// Written by embed_assets at build time. Do not edit.\n#include \"pages/asset_table.hpp\"\n\n";
  s += "namespace {\n\n";
  for (std::size_t i = 0; i < table.entries.size(); ++i)
    s += "constexpr char data_" + std::to_string(i) + "[] =\n    " + literal(table.entries[i].compressed) + ";\n";
  s += "\nconstexpr pages::AssetEntry entries[] = {\n";
  for (std::size_t i = 0; i < table.entries.size(); ++i)
    s += "    {" + literal(table.entries[i].key) + ", data_" + std::to_string(i) + ", " +
         std::to_string(table.entries[i].compressed.size()) + "},\n";
  if (table.entries.empty()) s += "    {\"\", nullptr, 0},\n";
  s += "};\n\nconstexpr std::string_view global_script_hashes[] = {\n";
  for (const auto& h : table.global_script_hashes) s += "    " + literal(h) + ",\n";
  s += "    \"\"};\n";
  for (std::size_t i = 0; i < table.page_hashes.size(); ++i) {
    s += "constexpr std::string_view page_" + std::to_string(i) + "[] = {\n";
    for (const auto& h : table.page_hashes[i].second) s += "    " + literal(h) + ",\n";
    s += "};\n";
  }
  s += "constexpr pages::PageHashes page_hashes[] = {\n";
  for (std::size_t i = 0; i < table.page_hashes.size(); ++i)
    s += "    {" + literal(table.page_hashes[i].first) + ", page_" + std::to_string(i) + "},\n";
  s += "    {\"\", {}}};\n\n}  // namespace\n\n";
  if (!ns.empty()) s += "namespace " + ns + " {\n";
  s += "extern const pages::AssetTable " + name + ";\n";
  s += "constinit const pages::AssetTable " + name + "{\n";
  s += "    std::span<const pages::AssetEntry>(entries, " + std::to_string(table.entries.size()) + "),\n";
  s += "    std::span<const std::string_view>(global_script_hashes, " + std::to_string(table.global_script_hashes.size()) + "),\n";
  s += "    {},\n";
  s += "    std::span<const pages::PageHashes>(page_hashes, " + std::to_string(table.page_hashes.size()) + "),\n";
  s += "};\n";
  if (!ns.empty()) s += "}  // namespace " + ns + "\n";
  return s;
}

}  // namespace embed
