#pragma once
#include <asio.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace app {

// Where the game server and its side service live, kept in "endpoints.json" and refreshed from
// the document the maker publishes on the file storage. Field order is the key order of the file.
struct Endpoints {
  std::string server;            // host and port of the game server
  std::string vps;               // base URL of the side service
  std::vector<std::string> old;  // earlier addresses; kept and written back, read by nothing

  bool operator==(const Endpoints&) const = default;
};

Endpoints default_endpoints();
// The record reader shared by "endpoints.json" and the published document: object or array
// form, missing keys from the defaults.
Result<Endpoints> read_endpoints(const common::json::Value& v);
Result<Endpoints> parse_endpoints(std::string_view text);
common::json::Value to_json(const Endpoints& e);

// "endpoints.json" of the data folder, or the defaults on any failure. Logs nothing.
Endpoints load_endpoints();

// The one process-wide record. Created on first use from "endpoints.json"; held only to copy or
// replace the record (and, by a refresh, across its log line and the rewrite of the file).
class EndpointsStore {
 public:
  class Lock;
  Lock lock();

 private:
  friend EndpointsStore& endpoints_store();
  explicit EndpointsStore(Endpoints initial) : m_current(std::move(initial)) {}
  std::mutex m_mutex;
  Endpoints m_current;
  bool m_poisoned = false;  // an exception left the lock: the record may be half-changed
};

// Exclusive access to the store's record. An exception that leaves while it is held poisons the
// store; every later lock then ends the program, as a programming error does.
class EndpointsStore::Lock {
 public:
  explicit Lock(EndpointsStore& store);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  Endpoints& operator*() { return m_store.m_current; }
  Endpoints* operator->() { return &m_store.m_current; }

 private:
  EndpointsStore& m_store;
  std::unique_lock<std::mutex> m_lock;
  int m_exceptions;
};

EndpointsStore& endpoints_store();
// A copy of the current record.
Endpoints current_endpoints();
// The current `vps` without trailing "/", one "/", and `path` without leading "/".
std::string vps_url(std::string_view path);

// The maker's file storage (a build setting), and a path under it: the base with any trailing
// "/" removed, followed by `path` ("/launcher/server.json").
std::string storage_base();
std::string storage_url(std::string_view path, std::string_view base = storage_base());

// Fetches "/launcher/server.json" from the storage base and, when it is usable, makes it the
// current record and rewrites "endpoints.json". Never fails: a problem is one log line and the
// saved address stays in force.
asio::awaitable<void> refresh_endpoints(std::string base, common::Millis total_limit);
// From the built-in storage base with the program's limit. (No default argument on the coroutine:
// g++ 12 destroys such an argument twice.)
inline asio::awaitable<void> refresh_endpoints() { return refresh_endpoints(storage_base(), std::chrono::seconds(8)); }

}  // namespace app
