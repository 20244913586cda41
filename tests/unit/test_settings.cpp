#include <gtest/gtest.h>

#include <filesystem>

#include "build_config.hpp"
#include "core/data_dir.hpp"
#include "core/settings.hpp"
#include "support/temp_env.hpp"

using testsupport::IsolatedEnv;
using testsupport::read_text;
using testsupport::write_text;

namespace {

TEST(Settings, DefaultsWhenNoFileAndNoFileCreated) {
  IsolatedEnv env;
  core::Settings s = core::load_settings();
  EXPECT_EQ(s, core::default_settings());
  EXPECT_EQ(s.language, "ka");
  EXPECT_EQ(s.width, 1920u);
  EXPECT_EQ(s.height, 1080u);
  EXPECT_TRUE(s.fullscreen);
  EXPECT_FALSE(s.close_on_join);
  EXPECT_EQ(s.server, build_config::default_server);
  EXPECT_EQ(s.discord_client_id.size(), 19u);
  EXPECT_TRUE(s.client_path.empty() && s.client_dir.empty() && s.gta_path.empty() && s.cache_dir.empty() &&
              s.extra_args.empty());
  EXPECT_FALSE(std::filesystem::exists(env.app_dir() / "settings.json"));
}

TEST(Settings, FileContentsDecideTheWholeRecord) {
  struct Case {
    const char* what;
    std::string file;
    std::string language;  // what loading yields; "ka" means the whole default
    std::uint32_t width;
  };
  const std::vector<Case> cases = {
      {"one key and an unknown key", R"({"language":"en","volume":7})", "en", 1920},
      {"width as digits in a string", R"({"language":"en","width":"1280"})", "ka", 1920},
      {"key twice", R"({"language":"en","language":"en"})", "ka", 1920},
      {"width too large", R"({"language":"en","width":4294967296})", "ka", 1920},
      {"width as fraction", R"({"language":"en","width":1920.0})", "ka", 1920},
      {"width in exponent form", R"({"language":"en","width":1e3})", "ka", 1920},
      {"width at its maximum", R"({"language":"en","width":4294967295})", "en", 4294967295u},
      {"empty file", "", "ka", 1920},
      {"white space only", "  \n\t ", "ka", 1920},
      {"byte-order mark", "\xEF\xBB\xBF{\"language\":\"en\"}", "ka", 1920},
      {"text after the brace", "{\"language\":\"en\"}\n}", "ka", 1920},
      {"white space around", " \r\n{\"language\":\"en\"}\n\t", "en", 1920},
      {"array form, leading fields", R"(["s","","","","","en",false,800])", "en", 800},
      {"array form, too long", R"(["s","","","","","en",false,800,600,"1",true,"",1])", "ka", 1920},
      {"null text", R"({"language":null})", "ka", 1920},
      {"key in other letter case", R"({"Language":"en"})", "ka", 1920},
      {"not UTF-8", "{\"language\":\"\xE2\x82\"}", "ka", 1920},
  };
  for (const auto& c : cases) {
    IsolatedEnv env;
    write_text(env.app_dir() / "settings.json", c.file);
    core::Settings s = core::load_settings();
    EXPECT_EQ(s.language, c.language) << c.what;
    EXPECT_EQ(s.width, c.width) << c.what;
    if (c.language == "ka") {
      EXPECT_EQ(s, core::default_settings()) << c.what;
    }
  }
}

TEST(Settings, WriteLayoutAndRoundTrip) {
  IsolatedEnv env;
  core::Settings s = core::default_settings();
  ASSERT_TRUE(core::write_settings(s).has_value());
  std::string text = read_text(env.app_dir() / "settings.json");
  std::string expected = std::string("{\n") + "  \"server\": \"" + build_config::default_server + "\",\n" +
                         "  \"client_path\": \"\",\n  \"client_dir\": \"\",\n  \"gta_path\": \"\",\n" +
                         "  \"cache_dir\": \"\",\n  \"language\": \"ka\",\n  \"fullscreen\": true,\n" +
                         "  \"width\": 1920,\n  \"height\": 1080,\n" + "  \"discord_client_id\": \"" +
                         build_config::discord_client_id + "\",\n" +
                         "  \"close_on_join\": false,\n  \"extra_args\": \"\"\n}";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(core::load_settings(), s);

  s.client_dir = "C:\\Games\\Marrowgate";
  s.extra_args = "+set ენა ქართული";
  ASSERT_TRUE(core::write_settings(s).has_value());
  text = read_text(env.app_dir() / "settings.json");
  EXPECT_NE(text.find("\"client_dir\": \"C:\\\\Games\\\\Marrowgate\""), std::string::npos);
  EXPECT_NE(text.find("ქართული"), std::string::npos);
  EXPECT_EQ(text.find("\\u"), std::string::npos);
  EXPECT_EQ(core::load_settings(), s);
}

TEST(Settings, FailedWriteReportsTheSystemText) {
  IsolatedEnv env;
  // A folder where the file should be: the open fails even for root.
  std::filesystem::create_directories(env.app_dir() / "settings.json");
  auto r = core::write_settings(core::default_settings());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("Is a directory"), std::string::npos) << r.error();
  EXPECT_TRUE(std::filesystem::is_directory(env.app_dir() / "settings.json"));
}

TEST(Settings, CloneIsIndependent) {
  core::Settings a = core::default_settings();
  a.gta_path = "/games/gta";
  core::Settings b = core::clone_settings(a);
  b.gta_path += "/x";
  EXPECT_EQ(a.gta_path, "/games/gta");
}

TEST(Settings, ClientPathUnusable) {
  IsolatedEnv env;
  auto exe = env.root() / "Marrowgate.exe";
  write_text(exe, "MZ");
  auto fivem = env.root() / "FiveM.exe";
  write_text(fivem, "MZ");
  struct Case {
    std::string path;
    bool unusable;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"   ", false},
      {exe.string(), false},
      {(env.root() / "missing.exe").string(), true},
      {fivem.string(), true},  // exists, still refused
      {"  /nowhere/FIVEM.EXE  ", true},
      {"/nowhere/fivem.exe\t", true},
      {env.root().string(), true},  // a folder is not a file
      {"  " + exe.string(), true},  // only the suffix test trims; the path itself must exist as given
  };
  for (const auto& c : cases) EXPECT_EQ(core::client_path_unusable(c.path), c.unusable) << "[" << c.path << "]";
}

}  // namespace
