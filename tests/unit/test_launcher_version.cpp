#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/self_update.hpp"
#include "common/json.hpp"

using client::parse_version;
using V = std::vector<std::uint64_t>;

TEST(LauncherVersion, ParsedIntoNumbers) {
  struct Case {
    std::string text;
    V expected;
  };
  const std::vector<Case> cases = {
      {"0.2.1", {0, 2, 1}},
      {"v0.2.2", {0, 2, 2}},
      {"vvv1.0", {1, 0}},
      {"V1.0", {0, 0}},  // only a lower-case "v" is dropped
      {" \t0.3\n", {0, 3}},
      {"", {0}},
      {"1.2.3-beta", {1, 2, 0}},
      {"1..2", {1, 0, 2}},
      {"1.", {1, 0}},
      {"+4.+5", {4, 5}},
      {"+.-1.1e3", {0, 0, 0}},
      {"18446744073709551615.18446744073709551616", {18446744073709551615ull, 0}},
      {"007.010", {7, 10}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << '"' << c.text << '"';
}

TEST(LauncherVersion, NewerThanTheBuiltInVersion) {
  for (const char* newer : {"v0.2.2", " 0.3 ", "0.2.1.0", "1", "0.10.0"})
    EXPECT_TRUE(client::version_newer(newer, "0.2.1")) << newer;
  for (const char* not_newer : {"0.2.1", "0.2.1-rc", "0.2.0.9", "0.2", "", "garbage", "V1.0"})
    EXPECT_FALSE(client::version_newer(not_newer, "0.2.1")) << not_newer;
}

TEST(LauncherVersion, TheInstallerNameStaysOnePlainName) {
  EXPECT_EQ(client::installer_file_name("0.3.0"), Result<std::string>("Marrowgate-Setup-0.3.0.exe"));
  // As the manifest writes it, surrounding spaces included.
  EXPECT_EQ(client::installer_file_name(" v0.3 "), Result<std::string>("Marrowgate-Setup- v0.3 .exe"));
  const std::string refused = "download_failed: launcher manifest: the version is not a plain name";
  for (const std::string& bad : std::vector<std::string>{"1.0/../../x", "../1.0", "1.0\\evil", "1..0",
                                                        std::string("1.0\0x", 5), "1.0\n", "1.0\x7f", "\x1b[31m1.0"})
    EXPECT_EQ(client::installer_file_name(bad), Result<std::string>(fail(refused))) << bad;
}

TEST(LauncherManifest, ReadStrictly) {
  const client::LauncherManifest m{"0.3.0", "https://files/x.exe", 123, "AB"};
  EXPECT_EQ(client::parse_launcher_manifest(R"({"version":"0.3.0","url":"https://files/x.exe","size":123,"sha256":"AB","extra":1})"), m);
  EXPECT_EQ(client::parse_launcher_manifest(R"(["0.3.0","https://files/x.exe",123,"AB"])"), m);
  EXPECT_EQ(client::parse_launcher_manifest(R"( {"sha256":"AB","size":123,"url":"https://files/x.exe","version":"0.3.0"} )"), m);
  for (const char* bad : {
           R"({"version":"0.3.0","url":"u","sha256":"AB"})",                // size missing
           R"({"version":0.3,"url":"u","size":1,"sha256":"AB"})",            // wrong kind
           R"({"version":"0.3.0","url":"u","size":-1,"sha256":"AB"})",
           R"({"version":"0.3.0","url":"u","size":1e30,"sha256":"AB"})",     // beyond 64 bits
           R"({"version":"0.3.0","url":"u","size":99999999999999999999999,"sha256":"AB"})",
           R"(["0.3.0","u",1])",
           "\xEF\xBB\xBF{\"version\":\"0.3.0\",\"url\":\"u\",\"size\":1,\"sha256\":\"AB\"}",
           "<html><body>Not here</body></html>",
           R"({"version":"0.3.0","url":"u","size":1,"sha256":"AB"} x)",
       })
    EXPECT_FALSE(client::parse_launcher_manifest(bad)) << bad;
}

TEST(LauncherUpdate, ReplyKeysInOrder) {
  client::LauncherUpdate u{true, "0.2.1", "v0.3", 42};
  EXPECT_EQ(common::json::compact(client::to_json(u)),
            Result<std::string>(R"({"available":true,"current":"0.2.1","version":"v0.3","size":42})"));
}
