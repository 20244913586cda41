#include "app/endpoints.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "build_config.hpp"
#include "common/text.hpp"
#include "core/data_dir.hpp"
#include "core/log.hpp"
#include "platform/files.hpp"

namespace app {

namespace {

std::string default_vps() {
  // The side service runs beside the game server, on the next port.
  std::string server = build_config::default_server;
  auto colon = server.rfind(':');
  return "http://" + server.substr(0, colon) + ":30122";
}

Result<void> read_texts(const common::json::Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return fail("invalid type: " + common::json::describe(v) + ", expected a sequence");
  std::vector<std::string> texts;
  for (const auto& item : v) {
    if (!item.is_string()) return fail("invalid type: " + common::json::describe(item) + ", expected a string");
    texts.push_back(item.get<std::string>());
  }
  out = std::move(texts);
  return {};
}

// What the refresh needs to trust a document: a game server to connect to and a side service
// reached over HTTP(S).
bool usable(const Endpoints& e) {
  return !common::trim(e.server).empty() && e.vps.size() >= 4 && e.vps.starts_with("http");
}

}  // namespace

Endpoints default_endpoints() {
  Endpoints e;
  e.server = build_config::default_server;
  e.vps = default_vps();
  return e;
}

Result<Endpoints> read_endpoints(const common::json::Value& v) {
  Endpoints e = default_endpoints();
  common::json::Record r(v, "struct Endpoints", {"server", "vps", "old"});
  r.text(0, e.server).text(1, e.vps).custom(2, false, [&](const common::json::Value& x) { return read_texts(x, e.old); });
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return e;
}

Result<Endpoints> parse_endpoints(std::string_view text) {
  return common::json::parse_record(text, read_endpoints);
}

common::json::Value to_json(const Endpoints& e) {
  common::json::Value v = common::json::Value::object();
  v["server"] = e.server;
  v["vps"] = e.vps;
  v["old"] = common::json::Value::array();
  for (const auto& o : e.old) v["old"].push_back(o);
  return v;
}

Endpoints load_endpoints() {
  auto text = platform::read_file(core::app_dir() / "endpoints.json");
  if (!text) return default_endpoints();
  auto e = parse_endpoints(*text);
  return e ? std::move(*e) : default_endpoints();
}

EndpointsStore::Lock::Lock(EndpointsStore& store)
    : m_store(store), m_lock(store.m_mutex), m_exceptions(std::uncaught_exceptions()) {
  if (m_store.m_poisoned) {
    std::fputs("marrowgate: the endpoints store was poisoned by an earlier failure\n", stderr);
    std::abort();
  }
}

EndpointsStore::Lock::~Lock() {
  if (std::uncaught_exceptions() > m_exceptions) m_store.m_poisoned = true;
}

EndpointsStore::Lock EndpointsStore::lock() { return Lock(*this); }

EndpointsStore& endpoints_store() {
  // Built once, by whichever thread comes first (the others wait), and never destroyed: tasks
  // may still read it while the process ends.
  static EndpointsStore* store = new EndpointsStore(load_endpoints());
  return *store;
}

Endpoints current_endpoints() {
  auto lock = endpoints_store().lock();
  return *lock;
}

std::string vps_url(std::string_view path) {
  std::string base = current_endpoints().vps;
  while (!base.empty() && base.back() == '/') base.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return base + "/" + std::string(path);
}

std::string storage_base() { return build_config::storage_base; }

std::string storage_url(std::string_view path, std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

asio::awaitable<void> refresh_endpoints(std::string base, common::Millis total_limit) {
  const std::string url = storage_url("/launcher/server.json", base);
  common::HttpLimits limits;
  limits.total = total_limit;
  common::HttpClient http(limits);
  if (!http.build_result()) co_return;

  common::HttpRequest request;
  request.url = url;
  request.error_for_status = true;
  auto fetching = http.fetch(std::move(request));
  auto reply = co_await std::move(fetching);
  // A failure while the body was read is a body that could not be read, not an unreachable
  // storage: the two get different lines.
  if (!reply && !reply.error().in_body()) {
    core::log_line("endpoints: " + url + " unreachable (" + reply.error().text + "), keeping the saved address");
    co_return;
  }
  Result<Endpoints> fresh = reply ? parse_endpoints(reply->body) : Result<Endpoints>(fail(reply.error().text));
  if (!fresh) {
    std::string text = reply ? common::decode_failure(fresh.error()).text : fresh.error();
    core::log_line("endpoints: server.json unreadable (" + text + "), keeping the saved address");
    co_return;
  }
  if (!usable(*fresh)) {
    core::log_line("endpoints: server.json incomplete, keeping the saved address");
    co_return;
  }

  auto lock = endpoints_store().lock();
  if (fresh->server != lock->server || fresh->vps != lock->vps)
    core::log_line("endpoints: server " + lock->server + " -> " + fresh->server + ", vps " + lock->vps + " -> " + fresh->vps);
  // Written after every usable document, changed or not; a failed write only means the next
  // start loads the older file.
  if (auto text = common::json::pretty(to_json(*fresh))) (void)platform::write_file_atomic(core::app_dir() / "endpoints.json", *text);
  *lock = std::move(*fresh);
}

}  // namespace app
