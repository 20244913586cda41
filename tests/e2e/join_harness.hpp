#pragma once
// What the tests of the real Join share: the loopback services of the loopback-built program, the
// world of files they serve (tools/demo/make_world), the stand-in client's behaviour, a program of
// the test's own, and pressing Join with the page watched on the way.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/digest.hpp"
#include "core/process_probes.hpp"
#include "core/product.hpp"
#include "devservices/chat.hpp"
#include "devservices/game_server.hpp"
#include "devservices/server.hpp"
#include "e2e/page_harness.hpp"
#include "fake_client/fake_client.hpp"

namespace e2e {

// The stand-in client's behaviour, given to every run of it through MGX_FAKE_CLIENT_CONFIG: a
// preparation run with the three stages the launcher shows, then a game process with a window.
inline std::string client_config(int prepare_exit) {
  return "step_ms=300\n"
         "progress=stage=download\\ndone=0\\ntotal=734003200\\nbps=0\\npct=0\n"
         "progress=stage=download\\ndone=367001600\\ntotal=734003200\\nbps=131072000\\npct=50\n"
         "progress=stage=download\\ndone=734003200\\ntotal=734003200\\nbps=131072000\\npct=100\n"
         "progress=stage=verify\\npct=100\n"
         "progress=stage=patch\\npct=100\n"
         "progress=stage=done\\npct=100\n"
         "prepare_exit=" + std::to_string(prepare_exit) + "\n"
         "game_process=Marrowgate_b3258_GTAProcess.exe\n"
         "game_window=Grand Theft Auto V\n";
}

// Writes the world the loopback program fetches (client manifest and archive with the stand-in
// client, resource manifest and `cache_files` cache files, server status) into `out`; 0 when done.
inline int make_world(const fs::path& out, int cache_files) {
  const char* source = std::getenv("MGX_SOURCE_DIR");
  if (!source) return -1;
  const std::string cmd = "/usr/bin/python3 '" + (fs::path(source) / "tools" / "demo" / "make_world").string() +
                          "' --out '" + out.string() + "' --client '" + fake_client::built_path().string() +
                          "' --base 'http://127.0.0.1:" + std::to_string(e2e_loopback_port) +
                          "' --launcher-version '" + core::launcher_version + "' --cache-files " +
                          std::to_string(cache_files) + " >/dev/null";
  return std::system(cmd.c_str());
}

// The path under which the world's one client archive is served ("/files/NAME").
inline std::string world_archive_path(const fs::path& world) {
  for (const auto& e : fs::directory_iterator(world / "files")) return "/files/" + e.path().filename().string();
  return {};
}

inline std::string sha1_of(const fs::path& file) {
  common::Digest d(common::Digest::Kind::sha1);
  d.update(testsupport::read_text(file));
  return d.hex();
}

// The folder the program offers for the client is the one beside its executable, and a signed-in
// launcher that finds a client there prepares it. A test that installs a client runs a link of the
// program of its own at `program`, so that no other test's launcher sees that client and a clean
// start has none.
inline void link_program(const fs::path& program) {
  std::error_code ec;
  fs::create_directories(program.parent_path());
  fs::create_hard_link(e2e_loopback_program(), program, ec);
  if (ec) fs::copy_file(e2e_loopback_program(), program);
}

// The chat service, the game server and the file storage of the loopback build, on its port. The
// system's URL handler hands the sign-in page to the browser stand-in, which records what it saw.
class LoopbackServices {
 public:
  // Without `address_file` the program finds the game server through the endpoints document of
  // the file storage, as in the field, and the data folder is left as it was.
  explicit LoopbackServices(const testsupport::IsolatedEnv& env, bool address_file = true)
      : server(options()), chat(server), game(server) {
    game.set_players(3, 48, "Marrowgate RP");
    if (address_file) testsupport::write_text(env.app_dir() / "server-test.txt", game.address());
    // xdg-open hands the sign-in page to the browser stand-in; the driven program inherits it.
    const char* build = std::getenv("MGX_BUILD_DIR");
    env.use_browser(fs::absolute(fs::path(build ? build : ".") / "tools" / "fake_browser" / "fake_browser"));
    ::setenv("FAKE_BROWSER_RECORD", (env.root() / "browser.log").c_str(), 1);
  }
  ~LoopbackServices() {
    ::unsetenv("BROWSER");
    ::unsetenv("FAKE_BROWSER_RECORD");
  }

  devservices::Server server;
  devservices::ChatService chat;
  devservices::GameServer game;

  static devservices::Server::Options options() {
    devservices::Server::Options o;
    o.port = e2e_loopback_port;
    return o;
  }
};

// Records what the page shows while it works: every distinct state of the status line and of the
// progress box, in order. Installed once per page.
inline const std::string join_prelude = page_prelude + R"JS(
const snap = () => ({
  msg: byId('launch-msg').textContent, cls: byId('launch-msg').className,
  box: shown('dl'), phase: byId('dl-phase').textContent, size: byId('dl-size').textContent,
  speed: byId('dl-speed').textContent, eta: byId('dl-eta').textContent, pct: byId('dl-pct').textContent,
  busy: byId('btn-join').classList.contains('busy'),
});
const watch = () => {
  window.__seen = [];
  if (window.__watching) return;
  window.__watching = true;
  const note = () => {
    const s = snap();
    const last = window.__seen[window.__seen.length - 1];
    if (!last || JSON.stringify(last) !== JSON.stringify(s)) window.__seen.push(s);
  };
  for (const id of ['launch-msg', 'dl', 'btn-join'])
    new MutationObserver(note).observe(byId(id), { childList: true, characterData: true, subtree: true, attributes: true });
};
)JS";

// Presses Join (answering the first-run question with OK when it shows) and waits for the status
// line's last word: the game started, or an error. Answers what the page showed on the way
// ("seen", "now", "question") with "answered" (the question was answered) and "progress_shot" (the
// download showed its time left and was saved as a screenshot). Screenshots are named after
// `shots`.
inline Json join(Shell& shell, const std::string& shots, std::chrono::seconds limit = 150s) {
  Json r = shell.run(join_prelude + R"JS(
    watch();
    byId('btn-join').click();
    done(true);)JS");
  EXPECT_EQ(r, true) << r.dump();
  Json state;
  const auto end = std::chrono::steady_clock::now() + limit;
  bool answered = false;
  bool progress_shot = false;
  int refusals = 0;
  while (std::chrono::steady_clock::now() < end) {
    state = shell.run(join_prelude + R"JS(done({ question: shown('loc-first'), now: snap(), launched: t('launched'), downloading: t('dl_download') });)JS");
    // The driver of a loaded machine now and then answers a look with an error of its own; the
    // next look is asked for, and only a run of them ends the wait.
    if (state.is_object() && state.contains("error")) {
      if (++refusals == 5) {
        ADD_FAILURE() << "the page cannot be looked at: " << state.dump();
        break;
      }
      std::this_thread::sleep_for(500ms);
      continue;
    }
    refusals = 0;
    if (!state.is_object()) break;
    if (state["question"] == true && !answered) {
      shell.save_screenshot(shots + "-first-run-question");
      shell.run(join_prelude + "byId('btn-first-ok').click(); done(true);");
      answered = true;
    }
    const Json& now = state["now"];
    if (now["box"] == true && now["phase"] == state["downloading"] &&
        !now["eta"].get<std::string>().empty() && !progress_shot) {
      shell.save_screenshot(shots + "-install-progress");
      progress_shot = true;
    }
    if (now["cls"] == "launch-msg err" || now["msg"] == state["launched"]) break;
    std::this_thread::sleep_for(200ms);
  }
  Json out = shell.run(join_prelude + "done({ seen: window.__seen, now: snap(), question: shown('loc-first') });");
  out["answered"] = answered;
  out["progress_shot"] = progress_shot;
  return out;
}

// The modes of the client's own runs (its game processes left out), once `count` are recorded:
// the launch answers as soon as the client is started and the client records its run a moment
// later.
inline Json client_runs(const fs::path& client, std::size_t count) {
  Json modes = Json::array();
  wait_until([&] {
    modes = Json::array();
    for (const auto& rec : fake_client::runs(client))
      if (rec["mode"] != "game") modes.push_back(rec["mode"]);
    return modes.size() >= count;
  }, 20s);
  return modes;
}

// The folder the install chose, from the program itself.
inline fs::path installed_client(Shell& shell) {
  Json info = shell.run(page_prelude + "settle(mgx.invoke('client_info')).then(done);");
  if (!info["ok"].is_object() || !info["ok"]["path"].is_string()) return {};
  return fs::path(info["ok"]["path"].get<std::string>()).parent_path();
}

inline bool no_client_or_game() { return !core::client_process_running() && !core::game_process_running(); }

// Ends the client started by the launch, then the program.
inline void end_cleanly(Shell& shell, const fs::path& client) {
  fake_client::stop_play(client);
  EXPECT_TRUE(wait_until(no_client_or_game, 15s));
  // The guard notices the client's end within one of its checks (about 3 s); the program ends
  // only after that, so that no guard thread runs while it shuts down.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(page_faults(shell), Json::array());
  auto rc = shell.end();
  ASSERT_TRUE(rc.has_value()) << "the program did not end";
  EXPECT_EQ(*rc, 0) << shell.stderr_text();
  EXPECT_EQ(shell.stderr_text().find("Sanitizer"), std::string::npos) << shell.stderr_text();
}

}  // namespace e2e
