#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "core/progress.hpp"
#include "launcher/startup.hpp"
#include "support/recording_app.hpp"
#include "support/temp_env.hpp"

using testsupport::IsolatedEnv;
using testsupport::read_text;
using testsupport::write_text;

namespace {

TEST(ClientProgressEvent, PayloadTextAndNonFiniteSpeed) {
  auto app = std::make_shared<testsupport::RecordingApp>();
  struct Case {
    core::ClientProgress p;
    const char* payload;
  };
  const std::vector<Case> cases = {
      {{"download", 1048576, 536870912, 2500000.5, 214}, R"({"phase":"download","done":1048576,"total":536870912,"speed":2500000.5,"eta":214})"},
      {{"extract", 3, 2000, 0.0, 0}, R"({"phase":"extract","done":3,"total":2000,"speed":0.0,"eta":0})"},
      {{"check", 0, 0, std::numeric_limits<double>::infinity(), 0}, R"({"phase":"check","done":0,"total":0,"speed":null,"eta":0})"},
      {{"verify", 1, 2, std::nan(""), 0}, R"({"phase":"verify","done":1,"total":2,"speed":null,"eta":0})"},
      {{"done", 18446744073709551615ull, 0, -0.0, 0}, R"({"phase":"done","done":18446744073709551615,"total":0,"speed":-0.0,"eta":0})"},
  };
  for (const auto& c : cases) core::emit_client_progress(app, c.p);
  auto events = app->events();
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(events[i].first, "client-progress");
    EXPECT_EQ(events[i].second, cases[i].payload);
  }
}

TEST(ClientProgressEvent, NoApplicationAndUnwritablePayloadChangeNothing) {
  core::emit_client_progress(nullptr, {"check", 0, 0, 0, 0});
  auto app = std::make_shared<testsupport::RecordingApp>();
  core::emit_client_progress(app, {"\xFF bad phase", 0, 0, 0, 0});
  EXPECT_TRUE(app->events().empty());
}

TEST(StartupState, RepairsUnusableClientPathOnly) {
  struct Case {
    const char* what;
    std::string client_path;  // "" means: no settings.json at all
    bool rewritten;
  };
  IsolatedEnv outer;
  auto exe = outer.root() / "Marrowgate.exe";
  write_text(exe, "MZ");
  const std::vector<Case> cases = {
      {"no file", "", false},
      {"usable path", exe.string(), false},
      {"fivem path", "C:\\Games\\FiveM.exe", true},
      {"missing file", (outer.root() / "gone.exe").string(), true},
  };
  for (const auto& c : cases) {
    IsolatedEnv env;
    auto file = env.app_dir() / "settings.json";
    std::string original;
    if (!c.client_path.empty()) {
      core::Settings s = core::default_settings();
      s.client_path = c.client_path;
      s.language = "en";
      original = *common::json::pretty(core::to_json(s));
      write_text(file, original);
    }
    launcher::StartupState st = launcher::load_startup_state();
    if (c.client_path.empty()) {
      EXPECT_FALSE(std::filesystem::exists(file)) << c.what;
      continue;
    }
    EXPECT_EQ(st.settings.language, "en") << c.what;
    EXPECT_EQ(st.settings.client_path, c.rewritten ? "" : c.client_path) << c.what;
    auto on_disk = core::load_settings();
    EXPECT_EQ(on_disk.client_path, st.settings.client_path) << c.what;
    if (!c.rewritten) {
      EXPECT_EQ(read_text(file), original) << c.what;
    }
  }
}

TEST(StartupState, BadSessionFileMeansSignedOutAndUntouched) {
  IsolatedEnv env;
  write_text(env.app_dir() / "session.json", "{\"access_token\":\"a\"");
  launcher::StartupState st = launcher::load_startup_state();
  EXPECT_EQ(st.session, core::empty_session());
  EXPECT_EQ(read_text(env.app_dir() / "session.json"), "{\"access_token\":\"a\"");
}

}  // namespace
