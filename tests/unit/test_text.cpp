#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.hpp"

namespace {

// Trims a copy held in a buffer of exactly its size, so that a read past either end is caught.
std::string trimmed(const std::string& s) {
  std::vector<char> exact(s.begin(), s.end());
  return std::string(common::trim(std::string_view(exact.data(), exact.size())));
}

std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

TEST(Trim, TextsAsPeopleTypeAndPasteThem) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ASCII blanks only", " \t\r\n\v\f", ""},
      {"ASCII blanks around", " \t/games/client\r\n", "/games/client"},
      {"no-break spaces around", "\u00A0/games/client\u00A0", "/games/client"},
      {"ideographic spaces around", "\u3000/games/client\u3000\u3000", "/games/client"},
      {"next line around", "\xC2\x85" "1.4.0\xC2\x85", "1.4.0"},
      {"mixed kinds around", "\u2003 \u202F127.0.0.1:30120\u205F\n\u2029", "127.0.0.1:30120"},
      {"white space only, Unicode", "\u1680\u2000\u200A\u2028\u3000", ""},
      {"inner white space stays", "\u00A0C:\\My Games\u3000Client\u00A0", "C:\\My Games\u3000Client"},
      {"zero width space is not white space", "\u200B/x\u200B", "\u200B/x\u200B"},
      {"byte-order mark is not white space", "\uFEFF/x", "\uFEFF/x"},
      {"word joiner is not white space", "\u2060/x\u2060", "\u2060/x\u2060"},
      {"Mongolian vowel separator is not white space", "\u180E/x\u180E", "\u180E/x\u180E"},
      {"neighbours of the white space stay", "\u2027\u202A\u205E\u3001", "\u2027\u202A\u205E\u3001"},
      {"four-byte character at the ends", "\U0001F600 \U0001F600", "\U0001F600 \U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimmed(c.in), c.out) << c.what;
}

TEST(Trim, BytesThatAreNotUtf8StayAndAreNeverReadPast) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"lone lead byte", "\xC2", "\xC2"},
      {"lone continuation byte of a no-break space", "\xA0", "\xA0"},
      {"truncated ideographic space", "\xE3\x80", "\xE3\x80"},
      {"truncated ideographic space after a space", " \xE3\x80", "\xE3\x80"},
      {"truncated en quad before a space", "\xE2\x80 ", "\xE2\x80"},
      {"invalid byte, then a no-break space", "\xFF\xC2\xA0", "\xFF"},
      {"no-break space, then a lone lead byte", "\xC2\xA0\xC2", "\xC2"},
      {"continuation bytes after a space", "\x80\x80\u3000", "\x80\x80"},
      {"overlong form of a space", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      {"lead byte before the last bytes of a no-break space", "x\xE2\xC2\xA0", "x\xE2"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimmed(c.in), c.out) << c.what;
}

TEST(Trim, ExactlyTheWhiteSpaceCharactersAreTrimmed) {
  // The White_Space property of Unicode.
  const std::vector<std::pair<char32_t, char32_t>> white_space = {
      {0x09, 0x0D}, {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680}, {0x2000, 0x200A},
      {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
  };
  auto is_white = [&](char32_t cp) {
    for (auto [lo, hi] : white_space)
      if (cp >= lo && cp <= hi) return true;
    return false;
  };
  // Every character of the Basic Multilingual Plane, where all white space lies, and the ends of
  // the others; each end on its own: the character before a letter, and after one.
  std::vector<char32_t> all;
  for (char32_t cp = 0; cp <= 0xFFFF; ++cp)
    if (cp < 0xD800 || cp > 0xDFFF) all.push_back(cp);
  for (char32_t cp : {0x10000, 0x1F600, 0xE0020, 0x10FFFF}) all.push_back(cp);
  for (char32_t cp : all) {
    const std::string c = utf8(cp);
    const std::string before = c + "x", after = "x" + c;
    ASSERT_EQ(common::trim(before), is_white(cp) ? "x" : before) << "U+" << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(common::trim(after), is_white(cp) ? "x" : after) << "U+" << std::hex << static_cast<std::uint32_t>(cp);
  }
}

TEST(SplitWhiteSpace, WordsAreTheRunsBetweenUnicodeWhiteSpace) {
  const std::string nbsp = utf8(0xA0), ideo = utf8(0x3000), thin = utf8(0x2009);
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\r\n  ", {}},
      {nbsp + ideo, {}},
      {"  -a   b\tc  d  ", {"-a", "b", "c", "d"}},
      {"one", {"one"}},
      // No quoting and no escaping: quotes, separators and substitutions stay inside their words.
      {"\"C:\\Program Files\\x\" ;rm $(id) `x` a\\ b", {"\"C:\\Program", "Files\\x\"", ";rm", "$(id)", "`x`", "a\\", "b"}},
      // Non-ASCII letters are no separators; non-ASCII white space is one.
      {"გამარჯობა" + nbsp + "wörld" + thin + "x" + ideo + "y", {"გამარჯობა", "wörld", "x", "y"}},
      // A character whose continuation bytes look like nothing special stays whole.
      {utf8(0x2000 - 0x80) + " " + utf8(0x1F600), {utf8(0x2000 - 0x80), utf8(0x1F600)}},
  };
  for (const auto& c : cases) EXPECT_EQ(common::split_white_space(c.text), c.words) << c.text;
}

}  // namespace

TEST(Utf8Lossy, IllFormedStretchesBecomeOneReplacementEach) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"well-formed text stays", "ok \xE1\x83\x90 " + utf8(0x1F600), "ok \xE1\x83\x90 " + utf8(0x1F600)},
      {"a byte that begins nothing", "a\x80" "b", "a" + r + "b"},
      {"a sequence cut short is one", "a\xE1\x83", "a" + r},
      {"cut short before another character", "\xE1\x83z", r + "z"},
      {"overlong", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::utf8_lossy(c.in), c.out) << c.what;
    EXPECT_TRUE(common::is_valid_utf8(common::utf8_lossy(c.in))) << c.what;
  }
}

TEST(FirstCharacters, CountsCharactersNotBytes) {
  const std::string ka = "\xE1\x83\x90\xE1\x83\x91\xE1\x83\x92";  // three Georgian letters
  EXPECT_EQ(common::first_characters(ka, 2), "\xE1\x83\x90\xE1\x83\x91");
  EXPECT_EQ(common::first_characters(ka, 3), ka);
  EXPECT_EQ(common::first_characters(ka, 200), ka);
  EXPECT_EQ(common::first_characters("abc", 0), "");
  EXPECT_EQ(common::first_characters(std::string(250, 'x'), 200).size(), 200u);
}
