// The real program with a few commands of its own for the end-to-end tests: they let a test ask
// for things that only other threads of the program do (events from workers, window operations),
// list what the program registered and count where it releases WebKit's reply objects.
// Everything else is the program as shipped.
#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/json.hpp"
#include "common/runtime.hpp"
#include "core/dispatcher.hpp"
#include "launcher/run.hpp"
#include "platform/webview/main_thread.hpp"

#ifdef MGX_E2E_TAMPERED_OVERLAY
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "embed_assets/embed.hpp"
#include "pages/assets.hpp"
#endif

namespace {

using common::json::Value;

// Releases of the page's command replies, counted by the thread they happened on (see below).
std::atomic<long> g_replies_released{0};
std::atomic<long> g_replies_released_off_main{0};

}  // namespace

// WebKit's objects may be touched on the main thread only. The program's own release of a
// command's reply resolves to this definition before the library's, so the test program can
// count where each release happens and then release it for real.
extern "C" void webkit_script_message_reply_unref(WebKitScriptMessageReply* reply) {
  g_replies_released.fetch_add(1);
  if (!platform::webview::on_main_thread()) g_replies_released_off_main.fetch_add(1);
  using Unref = void (*)(WebKitScriptMessageReply*);
  static const Unref real = reinterpret_cast<Unref>(dlsym(RTLD_NEXT, "webkit_script_message_reply_unref"));
  real(reply);
}

namespace {

// Answers the chosen folder, or null when the dialog was cancelled.
asio::awaitable<Result<Value>> pick_folder(core::CommandArgs args, core::AppHandle app) {
  const std::string title = args.text("title").value_or("");
  const std::string start = args.text("start").value_or("");
  // The job and the awaitable are named locals: g++ 12 destroys a capturing lambda given as a
  // prvalue argument inside a co_await expression twice.
  auto job = [app, title, start]() -> Result<Value> {
    auto folder = app->pick_folder(title, start.empty() ? std::nullopt : std::optional(std::filesystem::path(start)));
    return folder ? Value(folder->string()) : Value(nullptr);
  };
  auto picking = common::Runtime::shared().run_blocking(job);
  Result<Value> chosen = co_await std::move(picking);
  co_return chosen;
}

void register_test_commands(core::Dispatcher& d) {
  d.add_sync("e2e_registered", [&d](const core::CommandArgs&, const core::AppHandle&) -> Result<Value> {
    Value names = Value::array();
    for (const auto& n : d.names())
      if (!n.starts_with("e2e_")) names.push_back(n);
    return names;
  });
  // Emits from a thread that is neither the main thread nor a runtime worker.
  d.add_sync("e2e_emit_from_worker", [](const core::CommandArgs& args, const core::AppHandle& app) -> Result<Value> {
    auto event = args.text("event");
    if (!event) return fail(event.error());
    auto payload = args.get("payload");
    if (!payload) return fail(payload.error());
    auto text = common::json::compact(**payload);
    if (!text) return fail(text.error());
    std::thread([app, event = *event, text = *text] { app->emit(event, text); }).detach();
    return nullptr;
  });
  d.add_sync("e2e_has_window", [](const core::CommandArgs& args, const core::AppHandle& app) -> Result<Value> {
    auto label = args.text("label");
    if (!label) return fail(label.error());
    return app->has_window(*label);
  });
  // The native folder dialog, asked from the pool for blocking work as the folder choice asks it.
  d.add_task("e2e_pick_folder", [](core::CommandArgs args, core::AppHandle app) { return pick_folder(std::move(args), std::move(app)); });
  // A task that answers at once from a runtime worker, as most of the program's commands answer.
  d.add_task("e2e_task_echo", [](core::CommandArgs args, core::AppHandle) -> asio::awaitable<Result<Value>> {
    auto v = args.get("value");
    if (!v) co_return fail(v.error());
    co_return **v;
  });
  d.add_sync("e2e_reply_releases", [](const core::CommandArgs&, const core::AppHandle&) -> Result<Value> {
    return Value{{"all", g_replies_released.load()}, {"off_main", g_replies_released_off_main.load()}};
  });
  // Window operations asked from a runtime worker, as the program's tasks and watchers ask them.
  d.add_task("e2e_window", [](core::CommandArgs args, core::AppHandle app) -> asio::awaitable<Result<Value>> {
    auto op = args.text("op");
    auto label = args.text("label");
    if (!op) co_return fail(op.error());
    if (!label) co_return fail(label.error());
    const std::string arg = args.text("arg").value_or("");
    if (*op == "create") {
      core::WindowSpec spec;
      spec.label = *label;
      spec.page = arg;
      spec.title = "Marrowgate";
      spec.decorations = false;
      spec.always_on_top = true;
      spec.skip_taskbar = true;
      auto r = app->create_window(spec).get();
      if (!r) co_return fail(r.error());
    } else if (*op == "minimize") {
      app->minimize(*label);
    } else if (*op == "unminimize") {
      app->unminimize(*label);
    } else if (*op == "show") {
      app->show(*label);
    } else if (*op == "hide") {
      app->hide(*label);
    } else if (*op == "focus") {
      app->focus(*label);
    } else if (*op == "navigate") {
      app->navigate(*label, arg);
    } else if (*op == "close") {
      app->close(*label);
    } else if (*op == "always_on_top") {
      app->set_always_on_top(*label, arg == "true");
    } else if (*op == "exit") {
      app->exit(std::stoi(arg));
    } else if (*op == "title") {
      app->set_title(*label, arg);
    } else {
      co_return fail("unknown window operation " + *op);
    }
    co_return nullptr;
  });
}

#ifdef MGX_E2E_TAMPERED_OVERLAY
// The program's own pages, except that the overlay page's inline script differs by one character
// from the text its recorded hash was taken of: the policy the page is served under must refuse it.
const pages::AssetTable* tampered_assets() {
  static std::string overlay;
  static std::vector<pages::AssetEntry> entries;
  static pages::AssetTable table;
  const pages::AssetTable& own = pages::embedded_assets;
  auto page = pages::asset_lookup(own, "/overlay.html");
  const std::size_t script = page ? page->find("<script>") : std::string::npos;
  if (script == std::string::npos || (*page)[script + 8] != '\n') {
    std::fprintf(stderr, "the overlay page has no inline script to change\n");
    std::exit(3);
  }
  (*page)[script + 8] = ' ';  // a line feed becomes a space: the same program, another text
  overlay = embed::brotli_compress(*page, 5);
  for (const auto& e : own.entries)
    entries.push_back(e.key == "/overlay.html" ? pages::AssetEntry{e.key, overlay.data(), overlay.size()} : e);
  table = pages::AssetTable{entries, own.global_script_hashes, own.global_style_hashes, own.page_hashes};
  return &table;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef MGX_E2E_TAMPERED_OVERLAY
  launcher::RunOptions options{register_test_commands, tampered_assets()};
#else
  launcher::RunOptions options{register_test_commands, nullptr};
#endif
  // Waits of the program that a test changes: the restart watcher's 12 s for a returning game,
  // and the overlay test's start, held until the file named by MGX_E2E_OVERLAY_GATE exists (the
  // test's WebDriver session can take longer than the overlay test lasts on a busy machine).
  auto ms = [](const char* name) -> std::optional<std::chrono::milliseconds> {
    const char* v = std::getenv(name);
    return v ? std::optional(std::chrono::milliseconds(std::atoi(v))) : std::nullopt;
  };
  if (auto v = ms("MGX_E2E_RESTART_BACK_MS")) options.timings.restart.back_for = *v;
  if (const char* gate = std::getenv("MGX_E2E_OVERLAY_GATE")) {
    options.timings.overlay_test.before_start = [gate = std::filesystem::path(gate)] {
      while (!std::filesystem::exists(gate)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
  }
  return launcher::run(argc, argv, options);
}
