#include "core/dispatcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/runtime.hpp"

namespace core {

std::string CommandArgs::error(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + m_command + "`: " + std::string(reason);
}

Result<const common::json::Value*> CommandArgs::get(std::string_view key) const {
  if (m_value.is_object()) {
    // The page sends objects built by JSON.stringify; a repeated key cannot occur there, and the
    // strict reader keeps a repeat under a marked name that never matches.
    auto it = m_value.find(std::string(key));
    if (it != m_value.end()) return &*it;
  }
  return fail(error(key, "missing required key " + std::string(key)));
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  auto v = get(key);
  if (!v) return fail(v.error());
  if (!(*v)->is_string()) return fail(error(key, "invalid type: " + common::json::describe(**v) + ", expected a string"));
  return (*v)->get<std::string>();
}

Result<std::string> reply_text(const Result<common::json::Value>& result) {
  if (!result) return fail(result.error());
  return common::json::compact(*result);
}

void Dispatcher::add(std::string name, Entry entry) {
  if (m_commands.contains(name)) {
    std::fprintf(stderr, "marrowgate: command %s registered twice\n", name.c_str());
    std::abort();
  }
  m_commands.emplace(std::move(name), std::move(entry));
}

void Dispatcher::add_sync(std::string name, SyncHandler handler) { add(std::move(name), Entry{std::move(handler), {}}); }

void Dispatcher::add_task(std::string name, TaskHandler handler) { add(std::move(name), Entry{{}, std::move(handler)}); }

bool Dispatcher::contains(std::string_view name) const { return m_commands.find(name) != m_commands.end(); }

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : m_commands) out.push_back(name);
  return out;
}

namespace {

asio::awaitable<void> run_task(TaskHandler handler, CommandArgs args, AppHandle app, Reply reply) {
  Result<std::string> out = fail("command ended without a reply");
  try {
    auto running = handler(std::move(args), std::move(app));
    out = reply_text(co_await std::move(running));
  } catch (...) {
    out = fail(common::detail::describe_exception(std::current_exception()));
  }
  reply(std::move(out));
}

}  // namespace

bool Dispatcher::invoke(std::string_view name, common::json::Value args, const AppHandle& app, Reply reply) const {
  auto it = m_commands.find(name);
  if (it == m_commands.end()) return false;
  const Entry& entry = it->second;
  CommandArgs call(std::string(name), std::move(args));
  if (entry.sync) {
    Result<std::string> out = fail("command ended without a reply");
    try {
      out = reply_text(entry.sync(call, app));
    } catch (...) {
      out = fail(common::detail::describe_exception(std::current_exception()));
    }
    reply(std::move(out));
    return true;
  }
  common::Runtime& rt = m_runtime ? *m_runtime : common::Runtime::shared();
  rt.spawn(run_task(entry.task, std::move(call), app, std::move(reply)));
  return true;
}

}  // namespace core
