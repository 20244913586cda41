#pragma once
#include <asio.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "core/application.hpp"

namespace common {
class Runtime;
}

namespace core {

// The arguments of one call as the page sent them (normally an object), with readers that
// answer the shell's argument error: "invalid args `KEY` for command `NAME`: REASON".
// The managed state is not an argument here: a command reaches it through the handle.
class CommandArgs {
 public:
  CommandArgs(std::string command, common::json::Value value)
      : m_command(std::move(command)), m_value(std::move(value)) {}

  const std::string& command() const { return m_command; }
  const common::json::Value& value() const { return m_value; }

  std::string error(std::string_view key, std::string_view reason) const;
  // The value under `key`; a missing key (also when the arguments are not an object) is the
  // error "... missing required key KEY".
  Result<const common::json::Value*> get(std::string_view key) const;
  Result<std::string> text(std::string_view key) const;
  // Reads the value under `key` with a record reader such as `read_settings`; the reader's own
  // message becomes the reason.
  template <class T>
  Result<T> record(std::string_view key, Result<T> (*reader)(const common::json::Value&)) const {
    auto v = get(key);
    if (!v) return fail(v.error());
    auto r = reader(**v);
    if (!r) return fail(error(key, r.error()));
    return r;
  }

 private:
  std::string m_command;
  common::json::Value m_value;
};

// A synchronous command runs on the main thread inside the delivery of the call.
using SyncHandler = std::function<Result<common::json::Value>(const CommandArgs& args, const AppHandle& app)>;
// A task command runs on the shared runtime. Parameters are taken by value: the coroutine
// outlives the call that started it.
using TaskHandler = std::function<asio::awaitable<Result<common::json::Value>>(CommandArgs args, AppHandle app)>;
// Carries one reply to the page: compact JSON on success, the error text on failure. Called
// exactly once per handled call, from the main thread for synchronous commands and from a
// runtime worker for tasks (the shell takes it back to the main thread).
using Reply = std::function<void(Result<std::string> reply)>;

// Selects a command by its exact name and runs it: synchronous ones at once, task ones as a new
// task each (calls are never serialised). Registration happens before the shell starts; after
// that the dispatcher is only read, from the main thread.
class Dispatcher {
 public:
  // Tasks go to `runtime`, or to the process-wide runtime when none is given.
  explicit Dispatcher(common::Runtime* runtime = nullptr) : m_runtime(runtime) {}

  // A name registered twice is a programming error and ends the program.
  void add_sync(std::string name, SyncHandler handler);
  void add_task(std::string name, TaskHandler handler);

  bool contains(std::string_view name) const;
  std::vector<std::string> names() const;

  // Answers false, without replying, for a name that is no command; the shell then rejects the
  // call. Otherwise the reply comes exactly once: a stray exception becomes an error reply, and
  // a value that cannot be written as JSON becomes a failure carrying the writer's message.
  bool invoke(std::string_view name, common::json::Value args, const AppHandle& app, Reply reply) const;

 private:
  struct Entry {
    SyncHandler sync;
    TaskHandler task;
  };
  void add(std::string name, Entry entry);

  common::Runtime* m_runtime;
  std::map<std::string, Entry, std::less<>> m_commands;
};

// The reply text of a finished command.
Result<std::string> reply_text(const Result<common::json::Value>& result);

}  // namespace core
