// The include directions of src/ (ARCHITECTURE.md): the composition root on top, then the
// subsystems, the shared core, the platform layer and the common base. Every `#include "..."`
// of src/ is held to them, so that a dependency that runs the wrong way fails here, with the
// file, the line and the rule it breaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What each folder of src/ may include. A subsystem may include the subsystems to its left in
// app <- account <- client <- game; pages includes none of them. "build_config.hpp" is the
// generated build configuration.
const std::map<std::string, std::set<std::string>>& allowed() {
  static const std::map<std::string, std::set<std::string>> rules = [] {
    const std::set<std::string> base = {"common"};
    const std::set<std::string> platform = {"common", "platform"};
    const std::set<std::string> core = {"common", "platform", "core", "build_config.hpp"};
    auto with = [](std::set<std::string> s, std::initializer_list<const char*> more) {
      for (const char* m : more) s.insert(m);
      return s;
    };
    std::map<std::string, std::set<std::string>> r;
    r["common"] = base;
    r["platform"] = platform;
    r["core"] = core;
    r["app"] = with(core, {"app"});
    r["account"] = with(core, {"app", "account"});
    r["client"] = with(core, {"app", "account", "client"});
    r["game"] = with(core, {"app", "account", "client", "game"});
    r["pages"] = with(core, {"pages"});
    r["launcher"] = with(core, {"app", "account", "client", "game", "pages", "launcher"});
    r["main.cpp"] = {"launcher"};
    return r;
  }();
  return rules;
}

// The layer of a path below src/: its first folder, or the file itself at the top.
std::string layer_of(const std::string& path) {
  auto slash = path.find('/');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string list(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n == "build_config.hpp" || n == "main.cpp" ? n : n + "/";
  }
  return out;
}

// Why `file` (below src/) may not include `target`; none when it may.
std::optional<std::string> broken_rule(const std::string& file, const std::string& target) {
  const std::string from = layer_of(file);
  const auto rule = allowed().find(from);
  if (rule == allowed().end())
    return from + " is in no layer: give it a place in the layer rules (ARCHITECTURE.md and this test)";
  const std::string to = layer_of(target);
  if (rule->second.contains(to)) return std::nullopt;
  const std::string who = from == "main.cpp" ? from : from + "/";
  return who + " may include only " + list(rule->second) +
         " (layers from the top: launcher; the subsystems game, client, account, app, each above the ones after it,"
         " and pages apart; core; platform; common)";
}

struct Violation {
  std::string where;  // "src/FILE:LINE"
  std::string include;
  std::string rule;
};

std::vector<Violation> scan(const fs::path& src) {
  static const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<Violation> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".in") continue;
    const std::string rel = fs::relative(entry.path(), src).generic_string();
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, include_line)) continue;
      const std::string target = m[1];
      std::optional<std::string> rule;
      if (target != "build_config.hpp" && !fs::exists(src / target))
        rule = "no such file below src/ (includes name their path from src/)";
      else
        rule = broken_rule(rel, target);
      if (rule) out.push_back({"src/" + rel + ":" + std::to_string(number), target, *rule});
    }
  }
  std::sort(out.begin(), out.end(), [](const Violation& a, const Violation& b) { return a.where < b.where; });
  return out;
}

TEST(Layers, EveryIncludeOfTheProgramRunsDownward) {
  const char* source = std::getenv("MGX_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "MGX_SOURCE_DIR is not set";
  const fs::path src = fs::path(source) / "src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  const auto violations = scan(src);
  for (const auto& v : violations) ADD_FAILURE() << v.where << ": includes \"" << v.include << "\": " << v.rule;
  EXPECT_TRUE(violations.empty()) << violations.size() << " include(s) against the layer rules";
}

TEST(Layers, TheRulesRefuseEveryUpwardInclude) {
  struct Case {
    const char* file;
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      {"common/http_client.cpp", "common/text.hpp", true},
      {"common/http_client.cpp", "platform/files.hpp", false},
      {"platform/webview/shell.hpp", "common/json.hpp", true},
      {"platform/webview/shell.hpp", "core/state.hpp", false},
      {"core/application.hpp", "platform/webview/shell.hpp", true},
      {"core/settings.cpp", "build_config.hpp", true},
      {"core/settings.cpp", "app/endpoints.hpp", false},
      {"app/commands.cpp", "client/client_dir.hpp", false},
      {"account/login.cpp", "app/endpoints.hpp", true},
      {"client/manifest.cpp", "app/endpoints.hpp", true},
      {"client/install.cpp", "game/guard.hpp", false},
      {"game/detect.cpp", "client/client_dir.hpp", true},
      {"game/guard.cpp", "pages/context.hpp", false},
      {"pages/context.cpp", "core/product.hpp", true},
      {"pages/context.cpp", "app/endpoints.hpp", false},
      {"launcher/run.cpp", "pages/context.hpp", true},
      {"main.cpp", "launcher/run.hpp", true},
      {"main.cpp", "core/state.hpp", false},
      {"common/text.cpp", "build_config.hpp", false},
      {"overlay/window.cpp", "core/state.hpp", false},  // a folder without a layer
  };
  for (const auto& c : cases) EXPECT_EQ(!broken_rule(c.file, c.target), c.allowed) << c.file << " -> " << c.target;
}

}  // namespace
