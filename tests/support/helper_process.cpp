#include "support/helper_process.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "platform/folders.hpp"

namespace testsupport {
namespace {

constexpr const char* helper_env = "MGX_TEST_HELPER";

std::map<std::string, HelperMain>& helpers() {
  static std::map<std::string, HelperMain> all;
  return all;
}

}  // namespace

Helper::Helper(const char* name, HelperMain main) { helpers()[name] = main; }

platform::ChildProcess start_helper(const std::string& name, std::vector<std::pair<std::string, std::string>> env) {
  if (!helpers().contains(name)) throw std::runtime_error("no helper named " + name);
  auto self = platform::executable_path();
  if (!self) throw std::runtime_error("the test program's own path is unknown");
  platform::SpawnOptions o;
  o.program = *self;
  o.env_add = std::move(env);
  o.env_add.emplace_back(helper_env, name);
  auto child = platform::spawn(o);
  if (!child) throw std::runtime_error("cannot start helper " + name + ": " + child.error());
  return std::move(*child);
}

bool started_as_helper(int& exit_code) {
  const char* name = std::getenv(helper_env);
  if (!name) return false;
  auto it = helpers().find(name);
  if (it == helpers().end()) {
    std::fprintf(stderr, "no helper named %s\n", name);
    exit_code = 125;
    return true;
  }
  exit_code = it->second();
  return true;
}

}  // namespace testsupport
