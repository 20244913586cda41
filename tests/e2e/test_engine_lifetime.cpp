// The real program under Xvfb while its page keeps the JavaScript engine busy, and where the
// program lets go of the engine's and WebKit's objects it was handed.
#include "e2e/shell_harness.hpp"

using e2e::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The page makes and drops script objects the whole time: plain objects and arrays, buffers, DOM
// nodes and frames (each frame a global object of its own). In bursts it also calls commands and
// receives events, which makes script values in the program's own process; between bursts it
// leaves the program alone for longer than the engine keeps an unused context there, so that the
// program's engine is set up and torn down again while the test watches.
const std::string churn = R"JS(
const mgx = window.__MGX__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const stats = { bursts: 0, rounds: 0, invokes: 0, events: 0, errors: [] };
window.__churn = stats;
const garbage = () => {
  let keep = [];
  for (let i = 0; i < 2000; ++i) {
    keep.push({ i, text: 'item ' + i, list: [i, i * 2, { nested: new Array(8).fill(i) }], fn: () => i });
    if (keep.length > 300) keep = [];
  }
  new ArrayBuffer(1 << 20);
  const frame = document.createElement('iframe');
  frame.style.display = 'none';
  document.body.appendChild(frame);
  const inner = frame.contentWindow;
  inner.junk = Array.from({ length: 1000 }, (_, i) => Object.assign(new inner.Object(), { i }));
  frame.remove();
  const div = document.createElement('div');
  for (let i = 0; i < 200; ++i) div.appendChild(document.createElement('span')).textContent = String(i);
  div.remove();
};
(async () => {
  try {
    await mgx.listen('churn-event', () => { stats.events += 1; });
    const start = Date.now();
    while (Date.now() - start < 40000) {
      stats.bursts += 1;
      const burstEnd = Date.now() + 2000;
      while (Date.now() < burstEnd) {
        garbage();
        const settings = await mgx.invoke('get_settings');
        if (typeof settings !== 'object' || settings === null) stats.errors.push('settings: ' + JSON.stringify(settings));
        await mgx.invoke('e2e_emit_from_worker', { event: 'churn-event', payload: { round: stats.rounds, list: new Array(50).fill({ a: 'b' }) } });
        stats.invokes += 2;
        stats.rounds += 1;
      }
      const quietEnd = Date.now() + 11000;
      while (Date.now() < quietEnd) {
        garbage();
        stats.rounds += 1;
        await sleep(20);
      }
    }
  } catch (e) {
    stats.errors.push(String(e));
  }
})();
done(true);
)JS";

}  // namespace

TEST(ShellLifetime, TheProgramRunsOnWhileThePageMakesAndDropsScriptObjects) {
  testsupport::IsolatedEnv env;
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  const fs::path rc = env.root() / "e2e" / "rc.txt";

  ASSERT_EQ(shell.run(churn), true);
  // Only the file the program's wrapper writes when the program ends is watched meanwhile: no
  // request of the test reaches the program during the quiet phases.
  const bool ended = e2e::wait_until([&] { return fs::exists(rc); }, 30s);
  ASSERT_FALSE(ended) << "the program ended with " << testsupport::read_text(rc) << shell.stderr_text();

  // It still answers a command, and the page kept working the whole time.
  Json answer = shell.run(R"JS(
    window.__MGX__.invoke('get_settings').then((v) => done({ ok: v, churn: window.__churn }), (e) => done({ err: String(e) }));
  )JS");
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  EXPECT_TRUE(answer["ok"].is_object()) << answer.dump();
  const Json& stats = answer["churn"];
  EXPECT_EQ(stats["errors"], Json::array()) << stats.dump();
  EXPECT_GT(stats["events"].get<int>(), 0) << stats.dump();
  EXPECT_GT(stats["invokes"].get<int>(), 0) << stats.dump();
  EXPECT_GE(stats["bursts"].get<int>(), 2) << stats.dump() << " (the second burst begins after 13 s)";
  EXPECT_FALSE(fs::exists(rc));

  const std::string before_end = shell.stderr_text();
  EXPECT_EQ(before_end.find("runtime error"), std::string::npos) << before_end;
  EXPECT_EQ(before_end.find("Sanitizer"), std::string::npos) << before_end;
  auto code = shell.end();
  ASSERT_TRUE(code.has_value()) << "the program did not end";
  EXPECT_EQ(*code, 0) << shell.stderr_text();
  EXPECT_EQ(shell.stderr_text().find("Sanitizer"), std::string::npos) << shell.stderr_text();
}

// Most commands answer from a runtime worker, and the answer travels to the main thread; the
// worker's own hold on the reply often ends after that. Whatever the order, WebKit's reply object
// must be released on the main thread.
TEST(ShellLifetime, RepliesAnsweredFromWorkersAreReleasedOnTheMainThread) {
  testsupport::IsolatedEnv env;
  e2e::Shell shell(env);
  ASSERT_TRUE(shell.ok()) << shell.error();
  Json r = shell.run(R"JS(
    const mgx = window.__MGX__;
    (async () => {
      const before = await mgx.invoke('e2e_reply_releases');
      let echoed = 0;
      for (let round = 0; round < 100; ++round) {
        const calls = Array.from({ length: 40 }, (_, i) => mgx.invoke('e2e_task_echo', { value: round * 40 + i }));
        for (const [i, v] of (await Promise.all(calls)).entries()) if (v === round * 40 + i) echoed += 1;
      }
      // The last releases may still be on their way to the main thread.
      await new Promise((r) => setTimeout(r, 500));
      const after = await mgx.invoke('e2e_reply_releases');
      done({ echoed, released: after.all - before.all, off_main: after.off_main });
    })().catch((e) => done({ err: String(e) }));
  )JS");
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["echoed"], 4000) << r.dump();
  // Every call's reply went through the counted release: the count is worth looking at.
  EXPECT_GE(r["released"].get<long>(), 4000) << r.dump();
  EXPECT_EQ(r["off_main"], 0) << r.dump();
  auto code = shell.end();
  ASSERT_TRUE(code.has_value()) << "the program did not end";
  EXPECT_EQ(*code, 0) << shell.stderr_text();
  EXPECT_EQ(shell.stderr_text().find("Sanitizer"), std::string::npos) << shell.stderr_text();
}
