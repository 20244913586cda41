// The endpoints store and its refresh against the file storage stand-in. The store is
// process-wide and created on first use; CTest runs every test in a process of its own, with its
// own data folder, so each test below starts with no store and no "endpoints.json".
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "app/endpoints.hpp"
#include "build_config.hpp"
#include "common/runtime.hpp"
#include "core/data_dir.hpp"
#include "devservices/server.hpp"
#include "devservices/storage.hpp"
#include "support/async.hpp"
#include "support/temp_env.hpp"

using namespace std::chrono_literals;
using app::Endpoints;

namespace app {
void PrintTo(const Endpoints& e, std::ostream* os) {
  *os << "{server: \"" << e.server << "\", vps: \"" << e.vps << "\", old: [";
  for (const auto& o : e.old) *os << " \"" << o << "\"";
  *os << " ]}";
}
}  // namespace app

namespace {

constexpr const char* doc_path = "/launcher/server.json";

std::filesystem::path endpoints_file() { return core::app_dir() / "endpoints.json"; }

std::vector<std::string> log_messages() {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(core::app_dir() / "launcher.log", ec)) return out;
  std::string text = testsupport::read_text(core::app_dir() / "launcher.log");
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    auto space = line.find(' ');
    out.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return out;
}

class EndpointsTest : public ::testing::Test {
 protected:
  common::Runtime rt{2, 1};
  devservices::Server srv;
  devservices::Storage storage{srv};

  void refresh(std::string base, common::Millis limit = 2000ms) {
    testsupport::run_task(rt, app::refresh_endpoints(std::move(base), limit), 20s);
  }
  void refresh() { refresh(storage.base_url()); }

  // The log lines written by `action`.
  template <class F>
  std::vector<std::string> new_lines(F action) {
    auto before = log_messages().size();
    action();
    auto all = log_messages();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }

  // A known saved record in store and file, as a failing refresh must leave it.
  Endpoints baseline() {
    storage.put_json(doc_path, R"({"server":"10.1.1.1:30121","vps":"http://10.1.1.1:30122","old":["9.9.9.9:30121"]})");
    refresh();
    Endpoints e{"10.1.1.1:30121", "http://10.1.1.1:30122", {"9.9.9.9:30121"}};
    EXPECT_EQ(app::current_endpoints(), e);
    return e;
  }
};

std::string saved_layout(const Endpoints& e) {
  std::string s = "{\n  \"server\": \"" + e.server + "\",\n  \"vps\": \"" + e.vps + "\",\n  \"old\": ";
  if (e.old.empty()) return s + "[]\n}";
  s += "[\n";
  for (std::size_t i = 0; i < e.old.size(); ++i) s += "    \"" + e.old[i] + "\"" + (i + 1 < e.old.size() ? ",\n" : "\n");
  return s + "  ]\n}";
}

}  // namespace

TEST(EndpointsDefaults, DefaultsComeFromTheBuildSettings) {
  Endpoints d = app::default_endpoints();
  EXPECT_EQ(d.server, build_config::default_server);
  std::string host = d.server.substr(0, d.server.rfind(':'));
  EXPECT_EQ(d.vps, "http://" + host + ":30122");
  EXPECT_TRUE(d.old.empty());
}

TEST_F(EndpointsTest, UnreachableStorageKeepsTheDefaultsAndLogsEachTime) {
  auto dead = std::make_unique<devservices::Server>();
  std::string base = dead->base_url();
  dead.reset();  // nothing listens there any more
  std::string url = base + doc_path;
  auto lines = new_lines([&] {
    refresh(base);
    refresh(base + "/");
  });
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("endpoints: " + url + " unreachable (Couldn't connect to server")) << line;
    EXPECT_TRUE(line.ends_with("), keeping the saved address")) << line;
  }
  EXPECT_EQ(app::current_endpoints(), app::default_endpoints());
  EXPECT_FALSE(std::filesystem::exists(endpoints_file()));
}

TEST_F(EndpointsTest, FirstUseLoadsTheSavedFile) {
  Endpoints saved{"10.2.2.2:30121", "https://side.example", {"a", "b"}};
  testsupport::write_text(endpoints_file(), saved_layout(saved));
  EXPECT_EQ(app::load_endpoints(), saved);
  EXPECT_EQ(app::current_endpoints(), saved);
  EXPECT_EQ(app::vps_url("sync"), "https://side.example/sync");
}

TEST(EndpointsLoad, UnreadableFilesGiveTheDefaults) {
  const char* bodies[] = {
      "",
      "\xEF\xBB\xBF{\"server\":\"1.1.1.1:30121\"}",
      R"({"server":"1.1.1.1:30121","server":"2.2.2.2:30121"})",
      R"({"server":"1.1.1.1:30121","old":null})",
      R"({"server":5})",
      R"(["a","http://b","[]","extra"])",
      R"({"server":"1.1.1.1:30121"} x)",
      "{\"server\":\"\xff\"}",
  };
  for (const char* body : bodies) {
    testsupport::write_text(endpoints_file(), body);
    EXPECT_EQ(app::load_endpoints(), app::default_endpoints()) << body;
  }
  // Absent keys take their defaults; other keys are skipped; the array form is positional.
  testsupport::write_text(endpoints_file(), R"( {"extra":{"x":[1]},"server":"3.3.3.3:30121"} )");
  Endpoints e = app::default_endpoints();
  e.server = "3.3.3.3:30121";
  EXPECT_EQ(app::load_endpoints(), e);
  testsupport::write_text(endpoints_file(), R"(["4.4.4.4:30121","http://4.4.4.4:9"])");
  EXPECT_EQ(app::load_endpoints(), (Endpoints{"4.4.4.4:30121", "http://4.4.4.4:9", {}}));
}

TEST_F(EndpointsTest, ChangedDocumentReplacesStoreAndFileWithOneLine) {
  Endpoints before = baseline();
  storage.put_json(doc_path, R"({"server":"10.0.0.5:30121","vps":"http://10.0.0.5:30122","old":["1.2.3.4:30121","5.6.7.8:30121"]})");
  auto lines = new_lines([&] { refresh(); });
  Endpoints after{"10.0.0.5:30121", "http://10.0.0.5:30122", {"1.2.3.4:30121", "5.6.7.8:30121"}};
  EXPECT_EQ(lines, (std::vector<std::string>{"endpoints: server " + before.server + " -> " + after.server + ", vps " +
                                             before.vps + " -> " + after.vps}));
  EXPECT_EQ(app::current_endpoints(), after);
  EXPECT_EQ(testsupport::read_text(endpoints_file()), saved_layout(after));
  EXPECT_TRUE(srv.requests(doc_path).back().headers.size() == 1) << "only Host goes out";
}

TEST_F(EndpointsTest, UsableDocumentsAndWhatTheyStore) {
  baseline();
  struct Case {
    const char* name;
    const char* doc;
    Endpoints expected;
  };
  const Endpoints d = app::default_endpoints();
  const Case cases[] = {
      {"without vps the default is taken", R"({"server":"10.3.3.3:30121"})", {"10.3.3.3:30121", d.vps, {}}},
      {"an https side service", R"({"server":"10.3.3.3:30121","vps":"https://vps.example"})",
       {"10.3.3.3:30121", "https://vps.example", {}}},
      {"array form", R"(["10.4.4.4:30121","http://10.4.4.4:30122",["x"]])", {"10.4.4.4:30121", "http://10.4.4.4:30122", {"x"}}},
      {"values stored as they came", R"({"server":"  10.5.5.5:30121 ","vps":"httpx"})", {"  10.5.5.5:30121 ", "httpx", {}}},
      {"non-ASCII old entries", R"({"server":"a:1","vps":"http://b","old":["თბილისი"]})", {"a:1", "http://b", {"თბილისი"}}},
  };
  for (const auto& c : cases) {
    storage.put_json(doc_path, c.doc);
    refresh();
    EXPECT_EQ(app::current_endpoints(), c.expected) << c.name;
    EXPECT_EQ(testsupport::read_text(endpoints_file()), saved_layout(c.expected)) << c.name;
  }
}

TEST_F(EndpointsTest, IdenticalDocumentRewritesTheFileWithoutALine) {
  Endpoints before = baseline();
  testsupport::write_text(endpoints_file(), "stale");
  auto lines = new_lines([&] { refresh(); });
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(testsupport::read_text(endpoints_file()), saved_layout(before));
  EXPECT_EQ(app::current_endpoints(), before);
}

TEST_F(EndpointsTest, DifferenceInOldAloneLogsNothingButIsStored) {
  Endpoints before = baseline();
  storage.put_json(doc_path, R"({"server":"10.1.1.1:30121","vps":"http://10.1.1.1:30122","old":[]})");
  auto lines = new_lines([&] { refresh(); });
  EXPECT_TRUE(lines.empty());
  before.old.clear();
  EXPECT_EQ(app::current_endpoints(), before);
  EXPECT_EQ(testsupport::read_text(endpoints_file()), saved_layout(before));
}

TEST_F(EndpointsTest, FailingRefreshesLogOneLineAndChangeNothing) {
  Endpoints before = baseline();
  const std::string file_before = testsupport::read_text(endpoints_file());
  const std::string url = storage.url(doc_path);
  const std::string unreachable = "endpoints: " + url + " unreachable (";
  const std::string unreadable = "endpoints: server.json unreadable (";
  const std::string incomplete = "endpoints: server.json incomplete, keeping the saved address";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string starts;  // the whole line when `ends` is empty
    std::string ends;
  };
  auto doc = [&](std::string body) { return [this, body] { storage.put_json(doc_path, body); }; };
  const Case cases[] = {
      {"404", [&] { srv.fail_next(doc_path, 404); },
       unreachable + "HTTP status client error (404 Not Found) for url (" + url + ")), keeping the saved address", ""},
      {"503", [&] { srv.fail_next(doc_path, 503); },
       unreachable + "HTTP status server error (503 Service Unavailable) for url (" + url + ")), keeping the saved address",
       ""},
      {"no answer in time", [&] { srv.stall_before_head(doc_path, 3s); }, unreachable + "Timeout was reached",
       "), keeping the saved address"},
      {"not JSON", doc("<html><body>maintenance</body></html>"), unreadable + "error decoding response body: ",
       "), keeping the saved address"},
      {"byte-order mark", doc("\xEF\xBB\xBF{\"server\":\"10.9.9.9:30121\"}"), unreadable + "error decoding response body: ",
       "), keeping the saved address"},
      {"old is null", doc(R"({"server":"10.9.9.9:30121","old":null})"), unreadable, "), keeping the saved address"},
      {"repeated key", doc(R"({"server":"10.9.9.9:30121","server":"10.9.9.8:30121"})"), unreadable,
       "), keeping the saved address"},
      {"four elements", doc(R"(["10.9.9.9:30121","http://x",[],1])"), unreadable, "), keeping the saved address"},
      {"body cut short",
       [&] {
         storage.put_json(doc_path, R"({"server":"10.9.9.9:30121","vps":"http://10.9.9.9:30122","old":[]})");
         srv.cut_body_after(doc_path, 10);
       },
       unreadable + "Transferred a partial file", "), keeping the saved address"},
      {"head arrives, body never starts",
       [&] {
         storage.put_json(doc_path, R"({"server":"10.9.9.9:30121","vps":"http://10.9.9.9:30122","old":[]})");
         srv.stall_after(doc_path, 0, 3s);
       },
       unreadable + "Timeout was reached", "), keeping the saved address"},
      {"body beyond the limit",
       doc(R"({"server":"10.9.9.9:30121","vps":"http://10.9.9.9:30122"})" + std::string(common::max_whole_body_bytes, ' ')),
       unreadable + "response body exceeds 8 MiB limit for url (" + url + ")), keeping the saved address", ""},
      {"blank server", doc(R"({"server":"   ","vps":"http://10.9.9.9:30122"})"), incomplete, ""},
      {"empty server", doc(R"({"server":"","vps":"http://10.9.9.9:30122"})"), incomplete, ""},
      {"other scheme", doc(R"({"server":"10.9.9.9:30121","vps":"ftp://10.9.9.9"})"), incomplete, ""},
      {"three letters", doc(R"({"server":"10.9.9.9:30121","vps":"htt"})"), incomplete, ""},
      {"leading space", doc(R"({"server":"10.9.9.9:30121","vps":" http://10.9.9.9"})"), incomplete, ""},
      {"capital scheme", doc(R"({"server":"10.9.9.9:30121","vps":"HTTP://10.9.9.9"})"), incomplete, ""},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto lines = new_lines([&] { refresh(storage.base_url(), 1000ms); });
    ASSERT_EQ(lines.size(), 1u) << c.name;
    if (c.ends.empty()) {
      EXPECT_EQ(lines[0], c.starts) << c.name;
    } else {
      EXPECT_TRUE(lines[0].starts_with(c.starts)) << c.name << ": " << lines[0];
      EXPECT_TRUE(lines[0].ends_with(c.ends)) << c.name << ": " << lines[0];
    }
    EXPECT_EQ(app::current_endpoints(), before) << c.name;
    EXPECT_EQ(testsupport::read_text(endpoints_file()), file_before) << c.name;
    srv.clear_faults(doc_path);
  }
}

TEST_F(EndpointsTest, VpsUrlJoinsWithExactlyOneSlash) {
  storage.put_json(doc_path, R"({"server":"10.6.6.6:30121","vps":"http://10.6.6.6:30122//"})");
  refresh();
  struct Case {
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"/sync", "http://10.6.6.6:30122/sync"},
      {"sync", "http://10.6.6.6:30122/sync"},
      {"client/manifest.json", "http://10.6.6.6:30122/client/manifest.json"},
      {"//sc/manifest.json", "http://10.6.6.6:30122/sc/manifest.json"},
      {"", "http://10.6.6.6:30122/"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::vps_url(c.path), c.url) << c.path;
}

TEST(StorageUrl, BaseWithoutTrailingSlashesThenThePath) {
  EXPECT_EQ(app::storage_url("/client/manifest.json", "https://files.example//"), "https://files.example/client/manifest.json");
  EXPECT_EQ(app::storage_url("/launcher/server.json", "http://127.0.0.1:5"), "http://127.0.0.1:5/launcher/server.json");
  EXPECT_EQ(app::storage_base(), build_config::storage_base);
}
