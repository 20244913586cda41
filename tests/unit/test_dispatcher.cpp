#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "common/runtime.hpp"
#include "core/dispatcher.hpp"
#include "core/settings.hpp"
#include "support/recording_app.hpp"

using core::CommandArgs;
using core::Dispatcher;
using common::json::Value;

namespace {

struct Answer {
  std::promise<Result<std::string>> promise;
  std::future<Result<std::string>> future = promise.get_future();
  std::thread::id thread;
  int calls = 0;
  core::Reply reply() {
    return [this](Result<std::string> r) {
      thread = std::this_thread::get_id();
      ++calls;
      promise.set_value(std::move(r));
    };
  }
  Result<std::string> get() {
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }
};

// A task that counts itself started and then holds its worker until `gate` opens.
asio::awaitable<Result<Value>> slow_call(std::latch& started, std::shared_future<void> gate, CommandArgs args) {
  auto pause = common::sleep_for(std::chrono::milliseconds(1));
  co_await std::move(pause);
  started.count_down();
  gate.wait();  // holds a worker: the second call can only start if calls are not serialised
  co_return args.value();
}

class DispatcherTest : public ::testing::Test {
 protected:
  common::Runtime rt{2, 1};
  Dispatcher d{&rt};
  core::AppHandle app = std::make_shared<testsupport::RecordingApp>();
};

}  // namespace

TEST_F(DispatcherTest, SelectsByExactName) {
  d.add_sync("get_settings", [](const CommandArgs&, const core::AppHandle&) -> Result<Value> { return "sync"; });
  for (const char* other : {"Get_settings", "get_settings ", "get_setting", "", "GET_SETTINGS"}) {
    bool replied = false;
    EXPECT_FALSE(d.invoke(other, Value::object(), app, [&](Result<std::string>) { replied = true; })) << other;
    EXPECT_FALSE(replied) << other;
  }
  Answer a;
  EXPECT_TRUE(d.invoke("get_settings", Value::object(), app, a.reply()));
  EXPECT_EQ(a.get(), "\"sync\"");
  EXPECT_EQ(d.names(), std::vector<std::string>{"get_settings"});
}

TEST_F(DispatcherTest, SynchronousCommandsReplyBeforeReturningOnTheCallingThread) {
  d.add_sync("echo", [](const CommandArgs& args, const core::AppHandle&) -> Result<Value> { return args.value(); });
  Answer a;
  ASSERT_TRUE(d.invoke("echo", Value::parse(R"({"b":[1,2],"a":null})"), app, a.reply()));
  ASSERT_EQ(a.calls, 1);
  EXPECT_EQ(a.thread, std::this_thread::get_id());
  EXPECT_EQ(a.get(), R"({"b":[1,2],"a":null})");  // compact, keys in the order given
}

TEST_F(DispatcherTest, TaskCommandsRunOnTheRuntimeAndDoNotBlockTheCaller) {
  std::latch both_started(2);
  std::promise<void> release;
  auto gate = release.get_future().share();
  d.add_task("slow", [&both_started, gate](CommandArgs args, core::AppHandle) {
    return slow_call(both_started, gate, std::move(args));
  });
  Answer first, second;
  ASSERT_TRUE(d.invoke("slow", Value(1), app, first.reply()));
  ASSERT_TRUE(d.invoke("slow", Value(2), app, second.reply()));
  EXPECT_EQ(first.calls + second.calls, 0) << "the dispatcher returned before the tasks ended";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!both_started.try_wait() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(both_started.try_wait()) << "both calls run at the same time";
  release.set_value();
  EXPECT_EQ(first.get(), "1");
  EXPECT_EQ(second.get(), "2");
  EXPECT_NE(first.thread, std::this_thread::get_id());
  EXPECT_NE(second.thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, FailuresBecomeErrorReplies) {
  d.add_sync("throws", [](const CommandArgs&, const core::AppHandle&) -> Result<Value> {
    throw std::runtime_error("sync boom");
  });
  d.add_task("task_throws", [](CommandArgs, core::AppHandle) -> asio::awaitable<Result<Value>> {
    auto pause = common::sleep_for(std::chrono::milliseconds(1));
    co_await std::move(pause);
    throw std::runtime_error("task boom");
  });
  d.add_sync("fails", [](const CommandArgs&, const core::AppHandle&) -> Result<Value> { return fail("client_not_found"); });
  // A path that is not valid Unicode cannot be written as JSON.
  d.add_sync("bad_text", [](const CommandArgs&, const core::AppHandle&) -> Result<Value> {
    return Value(std::string("/games/\xff\xfe"));
  });
  d.add_task("bad_task_text", [](CommandArgs, core::AppHandle) -> asio::awaitable<Result<Value>> {
    co_return Value::array({std::string("\xc3")});
  });
  struct Case {
    const char* name;
    std::string expected_prefix;
  } cases[] = {{"throws", "sync boom"},
               {"task_throws", "task boom"},
               {"fails", "client_not_found"},
               {"bad_text", "invalid UTF-8 byte"},
               {"bad_task_text", "incomplete UTF-8 string"}};
  for (const auto& c : cases) {
    Answer a;
    ASSERT_TRUE(d.invoke(c.name, Value::object(), app, a.reply()));
    auto r = a.get();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.expected_prefix)) << c.name << ": " << r.error();
  }
}

TEST(DispatcherArgs, ReadersNameTheKeyTheCommandAndTheReason) {
  struct Case {
    const char* name;
    Value args;
    Result<std::string> expected;
  } cases[] = {
      {"text present", Value::parse(R"({"dir":"/games","other":1})"), "/games"},
      {"missing key", Value::parse(R"({"folder":"/games"})"),
       fail("invalid args `dir` for command `set_client_dir`: missing required key dir")},
      {"arguments not an object", Value::parse(R"(["/games"])"),
       fail("invalid args `dir` for command `set_client_dir`: missing required key dir")},
      {"null arguments", Value(nullptr), fail("invalid args `dir` for command `set_client_dir`: missing required key dir")},
      {"wrong type", Value::parse(R"({"dir":5})"),
       fail("invalid args `dir` for command `set_client_dir`: invalid type: integer `5`, expected a string")},
      {"null value", Value::parse(R"({"dir":null})"),
       fail("invalid args `dir` for command `set_client_dir`: invalid type: null, expected a string")},
  };
  for (const auto& c : cases) {
    CommandArgs args("set_client_dir", c.args);
    EXPECT_EQ(args.text("dir"), c.expected) << c.name;
  }
}

TEST(DispatcherArgs, RecordReaderErrorsBecomeArgumentErrors) {
  CommandArgs ok("save_settings", Value::parse(R"({"settings":{"language":"en"}})"));
  auto s = ok.record("settings", &core::read_settings);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->language, "en");

  CommandArgs bad("save_settings", Value::parse(R"({"settings":{"width":"1920"}})"));
  auto r = bad.record("settings", &core::read_settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `settings` for command `save_settings`: invalid type: string \"1920\", expected u32");

  CommandArgs missing("save_settings", Value::object());
  EXPECT_EQ(missing.record("settings", &core::read_settings).error(),
            "invalid args `settings` for command `save_settings`: missing required key settings");
}
