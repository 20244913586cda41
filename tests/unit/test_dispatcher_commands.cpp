// ctest-lock: game-processes
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "core/clock.hpp"
#include "core/dispatcher.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "launcher/commands.hpp"
#include "support/recording_app.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using common::json::Value;

namespace {

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("MGX_CLIENT_DIR");
    launcher::register_all_commands(d);
    recording = std::make_shared<testsupport::RecordingApp>();
    handle = recording;
  }

  Result<std::string> call(const std::string& name, const std::string& args_json = "{}") {
    std::promise<Result<std::string>> p;
    auto f = p.get_future();
    bool handled = d.invoke(name, Value::parse(args_json), handle, [&p](Result<std::string> r) { p.set_value(std::move(r)); });
    if (!handled) return fail("Command " + name + " not found");
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  }

  core::AppState& state() { return recording->state(); }

  testsupport::IsolatedEnv env;
  common::Runtime rt{2, 1};
  core::Dispatcher d{&rt};
  std::shared_ptr<testsupport::RecordingApp> recording;
  core::AppHandle handle;
};

}  // namespace

TEST_F(Commands, TheProgramsTableHoldsEachCommandWithItsRunModeAndNoOther) {
  enum class Mode { sync, task };
  const std::vector<std::pair<std::string, Mode>> commands = {
      {"get_settings", Mode::sync},
      {"save_settings", Mode::sync},
      {"detect_paths", Mode::sync},
      {"logout", Mode::sync},
      {"set_client_dir", Mode::sync},
      {"overlay_dismiss", Mode::sync},
      {"client_info", Mode::sync},
      {"game_running", Mode::sync},
      {"launch_game", Mode::sync},
      {"get_session", Mode::task},
      {"discord_login", Mode::task},
      {"server_status", Mode::task},
      {"check_client", Mode::task},
      {"install_client", Mode::task},
      {"prepare_game", Mode::task},
      {"sync_server_files", Mode::task},
      {"client_location", Mode::task},
      {"pick_client_folder", Mode::task},
      {"move_client", Mode::task},
      {"check_launcher_update", Mode::task},
      {"install_launcher_update", Mode::task},
  };
  // The program's table on a runtime that has stopped: a task is taken but never runs (no sign-in,
  // download or move starts here), so a reply by the time invoke returns can only come from a
  // command run inside the call.
  common::Runtime stopped{1, 1};
  stopped.shutdown();
  core::Dispatcher table{&stopped};
  launcher::register_all_commands(table);

  std::vector<std::string> names;
  for (const auto& [name, mode] : commands) {
    SCOPED_TRACE(name);
    names.push_back(name);
    int replies = 0;
    EXPECT_TRUE(table.invoke(name, Value::object(), handle, [&replies](Result<std::string>) { ++replies; }))
        << "not a command";
    EXPECT_EQ(replies, mode == Mode::sync ? 1 : 0)
        << (mode == Mode::sync ? "a synchronous command answers inside the call" : "a task answers later, on the runtime");
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names.size(), 21u);
  EXPECT_EQ(table.names(), names) << "the table holds another command";

  // No other name, however close: the shell then answers "Command NAME not found".
  for (const char* other : {"Get_settings", "LAUNCH_GAME", "get_settings ", "unknown_command", ""}) {
    bool replied = false;
    EXPECT_FALSE(table.invoke(other, Value::object(), handle, [&replied](Result<std::string>) { replied = true; }))
        << other;
    EXPECT_FALSE(replied) << other;
  }
}

TEST_F(Commands, SaveSettingsFillsMissingKeysFromTheDefaults) {
  state().settings.server = "10.0.0.1:30121";  // a held value that must not survive
  ASSERT_EQ(call("save_settings", R"({"settings":{"language":"en"}})"), "null");
  core::Settings expected = core::default_settings();
  expected.language = "en";
  EXPECT_EQ(state().settings, expected);
  EXPECT_EQ(core::parse_settings(testsupport::read_text(env.app_dir() / "settings.json")), expected);
  EXPECT_EQ(call("get_settings"), common::json::compact(core::to_json(expected)));

  // The array form, trailing values defaulted.
  ASSERT_EQ(call("save_settings", R"({"settings":["1.2.3.4:30121"]})"), "null");
  EXPECT_EQ(state().settings.server, "1.2.3.4:30121");
  EXPECT_EQ(state().settings.language, core::default_settings().language);
}

TEST_F(Commands, SaveSettingsWithBadArgumentsChangesNothing) {
  core::Settings held = core::default_settings();
  held.language = "en";
  ASSERT_TRUE(core::write_settings(held));
  state().settings = held;
  const std::string file = testsupport::read_text(env.app_dir() / "settings.json");
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({})", "invalid args `settings` for command `save_settings`: missing required key settings"},
      {R"({"settings":{"width":"1920"}})",
       "invalid args `settings` for command `save_settings`: invalid type: string \"1920\", expected u32"},
      {R"({"settings":{"width":-1}})",
       "invalid args `settings` for command `save_settings`: invalid value: integer `-1`, expected u32"},
      {R"({"settings":"en"})",
       "invalid args `settings` for command `save_settings`: invalid type: string \"en\", expected struct Settings"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("save_settings", c.args), Result<std::string>(fail(c.error))) << c.args;
    EXPECT_EQ(state().settings, held) << c.args;
    EXPECT_EQ(testsupport::read_text(env.app_dir() / "settings.json"), file) << c.args;
  }
}

TEST_F(Commands, SaveSettingsWriteFailureKeepsTheHeldSettings) {
  fs::create_directories(env.app_dir() / "settings.json");  // a folder where the file should be
  state().settings.language = "en";
  auto r = call("save_settings", R"({"settings":{"language":"ka"}})");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(state().settings.language, "en");
}

TEST_F(Commands, LogoutEmptiesTheSessionAndDeletesTheFilesHoldingItsToken) {
  state().session = core::Session{"tok", "ref", core::now_secs() + 3600, core::DiscordUser{"1", "u", {}, {}}};
  testsupport::write_text(env.app_dir() / "session.json", "{}");
  testsupport::write_text(env.app_dir() / "handoff.json", R"({"token":"tok"})");
  testsupport::write_text(env.app_dir() / "settings.json", "{}");
  EXPECT_EQ(call("logout"), "null");
  EXPECT_EQ(state().session, core::empty_session());
  EXPECT_FALSE(fs::exists(env.app_dir() / "session.json"));
  EXPECT_FALSE(fs::exists(env.app_dir() / "handoff.json"));
  EXPECT_TRUE(fs::exists(env.app_dir() / "settings.json"));
  EXPECT_EQ(call("logout"), "null") << "no file to delete is not an error";
  EXPECT_EQ(state().session, core::empty_session());
}

TEST_F(Commands, GetSessionAnswersOnlyAValidSession) {
  const std::string empty = R"({"access_token":"","refresh_token":"","expires_at":0,"user":null})";
  const std::uint64_t now = core::now_secs();
  struct Case {
    const char* name;
    core::Session held;
    bool visible;
  } cases[] = {
      {"expires in 60 s", {"tok", "ref", now + 60, std::nullopt}, false},
      // The second boundary (61 s) is the session record's own test; here time moves on during the call.
      {"expires in two minutes", {"tok", "ref", now + 120, std::nullopt}, true},
      {"empty token", {"", "ref", now + 3600, std::nullopt}, false},
      {"expired long ago", {"tok", "ref", 0, std::nullopt}, false},
      {"with user", {"tok", "ref", now + 3600, core::DiscordUser{"42", "name", "Shown", std::nullopt}}, true},
  };
  for (const auto& c : cases) {
    state().session = c.held;
    auto r = call("get_session");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.visible ? *core::session_reply(c.held) : empty) << c.name;
    EXPECT_EQ(state().session, c.held) << c.name << ": the held session stays as it was";
  }
}

TEST_F(Commands, SetClientDir) {
  const fs::path installed = env.root() / "Client";
  fs::create_directories(installed);
  testsupport::write_text(installed / "Marrowgate.exe", "exe");
  core::Settings s = core::default_settings();
  s.client_dir = installed.string();
  ASSERT_TRUE(core::write_settings(s));
  state().settings = s;

  struct Case {
    const char* name;
    std::string dir;
    Result<std::string> reply;
  } cases[] = {
      {"relative", "Games/Client", fail("folder_error: not an absolute path")},
      {"blank", "   ", fail("folder_error: not an absolute path")},
      {"another folder while installed", (env.root() / "Other").string(), fail("folder_error: already installed, use Move")},
      {"same folder with a trailing separator", installed.string() + "/", "null"},
      {"same folder between no-break and ideographic spaces", "\u00A0" + installed.string() + "\u3000", "null"},
      {"same folder with doubled separators and spaces", "  " + env.root().string() + "//Client  ", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("set_client_dir", Value({{"dir", c.dir}}).dump()), c.reply) << c.name;
  EXPECT_FALSE(fs::exists(env.root() / "Other"));
  EXPECT_EQ(state().settings.client_dir, env.root().string() + "//Client") << "stored trimmed";
  EXPECT_EQ(core::load_settings().client_dir, env.root().string() + "//Client");
  EXPECT_EQ(state().settings.client_path, s.client_path);

  const std::string log = testsupport::read_text(env.app_dir() / "launcher.log");
  EXPECT_NE(log.find(" client_dir set to " + installed.string() + "/\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" client_dir set to " + installed.string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" client_dir set to " + env.root().string() + "//Client\n"), std::string::npos) << log;

  EXPECT_EQ(call("set_client_dir", R"({"folder":"/x"})"),
            Result<std::string>(fail("invalid args `dir` for command `set_client_dir`: missing required key dir")));
}

TEST_F(Commands, SetClientDirBeforeAnyInstallCreatesTheFolder) {
  const fs::path wanted = env.root() / "new" / "client";
  EXPECT_EQ(call("set_client_dir", Value({{"dir", wanted.string()}}).dump()), "null");
  EXPECT_TRUE(fs::is_directory(wanted));
  EXPECT_FALSE(fs::exists(wanted / ".mgxwrite"));
  EXPECT_EQ(core::load_settings().client_dir, wanted.string());

  // A folder that cannot be created: below a file.
  testsupport::write_text(env.root() / "file", "x");
  auto r = call("set_client_dir", Value({{"dir", (env.root() / "file" / "sub").string()}}).dump());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("folder_error: ")) << r.error();
  EXPECT_EQ(state().settings.client_dir, wanted.string());
}

TEST_F(Commands, ClientInfo) {
  const fs::path folder = env.root() / "Client";
  fs::create_directories(folder);
  core::Settings s = core::default_settings();
  s.client_dir = folder.string();
  ASSERT_TRUE(core::write_settings(s));
  testsupport::write_text(folder / ".mgxversion", " 1.4.0\n");

  state().settings = s;
  EXPECT_EQ(call("client_info"), R"({"installed":false,"path":null,"managed":false,"version":"1.4.0"})");

  // An executable found through the stored path in a folder whose name extends the client folder's.
  const fs::path other = env.root() / "Client2" / "Marrowgate.exe";
  fs::create_directories(other.parent_path());
  testsupport::write_text(other, "exe");
  state().settings.client_path = other.string();
  EXPECT_EQ(call("client_info"),
            Value({{"installed", true}, {"path", other.string()}, {"managed", true}, {"version", "1.4.0"}}).dump());

  testsupport::write_text(folder / "Marrowgate.exe", "exe");
  EXPECT_EQ(call("client_info"), Value({{"installed", true},
                                        {"path", (folder / "Marrowgate.exe").string()},
                                        {"managed", true},
                                        {"version", "1.4.0"}})
                                     .dump());
}

TEST_F(Commands, DetectPathsAndGameRunning) {
  EXPECT_EQ(call("detect_paths"), R"({"client_path":null,"gta_path":null})");
  const fs::path gta = env.wineprefix() / "dosdevices" / "c:" / "Program Files" / "Rockstar Games" / "Grand Theft Auto V";
  fs::create_directories(gta);
  testsupport::write_text(gta / "GTA5.exe", "exe");
  auto r = call("detect_paths");
  ASSERT_TRUE(r);
  auto v = Value::parse(*r);
  EXPECT_TRUE(v["client_path"].is_null());
  ASSERT_TRUE(v["gta_path"].is_string()) << *r;
  EXPECT_TRUE(fs::equivalent(v["gta_path"].get<std::string>(), gta)) << *r;

  EXPECT_EQ(call("game_running"), "false");
}
