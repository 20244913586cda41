#include "common/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/http_texts.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "platform/allocator.hpp"

namespace common {

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Large enough that a stretch of an archive arrives in few callbacks; below the allocator's
// mapping threshold, so that a transfer's buffer does not cost a map and unmap of its own.
constexpr long receive_buffer_bytes = 64 * 1024;
constexpr long max_redirects = 10;
constexpr long uncapped_connection_cache = 100;
constexpr std::size_t max_spare_handles = 16;
constexpr std::size_t retained_heap_bytes = 8 * 1024 * 1024;

std::string curl_text(CURLcode code, const char* errbuf) {
  std::string text = curl_easy_strerror(code);
  std::string_view detail = errbuf ? trim(std::string_view(errbuf)) : std::string_view();
  if (!detail.empty() && detail != text) {
    text += ": ";
    text += detail;
  }
  return text;
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals_ascii(h.first, name); });
}

// One process-wide initialisation; curl keeps its TLS back end for the life of the process.
const std::optional<std::string>& global_init_error() {
  static const std::optional<std::string> error = []() -> std::optional<std::string> {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
    return std::nullopt;
  }();
  return error;
}

using Completion = std::move_only_function<void(Result<HttpResponse>)>;
using Job = std::move_only_function<void()>;

struct Transfer {
  HttpRequest request;
  BodySink sink;  // empty: the body is collected whole
  std::function<Result<void>(const HttpResponse&)> on_head;
  // The awaiting task's executor, holding its context's work until the task is resumed, and
  // the task's handler, to be run there.
  asio::any_io_executor executor;
  Completion complete;

  SlistPtr header_list;
  char errbuf[CURL_ERROR_SIZE] = {};
  HttpResponse response;
  bool head_seen = false;
  std::optional<std::string> abort_error;  // why a callback stopped the transfer
  Clock::time_point started;
  Clock::time_point last_received;
  std::uint64_t body_bytes = 0;
  std::optional<std::uint64_t> body_limit;  // of the reply whose head has been seen
  // Of the current head and, after the final one, its trailers.
  std::size_t head_lines = 0;
  std::size_t head_bytes = 0;
  // Last, so that it goes first: curl may touch the buffers above until the handle is gone.
  EasyPtr easy;
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (iequals_ascii(it->first, name)) return it->second;
  return std::nullopt;
}

// The client's curl multi handle lives on one driver thread of its own, which runs every
// transfer of the client; the runtime's workers only queue requests and receive completions.
struct HttpClient::Impl {
  HttpLimits limits;
  std::optional<std::string> build_error;
  CURLM* multi = nullptr;

  std::mutex mutex;
  std::vector<std::unique_ptr<Transfer>> incoming;  // guarded by mutex
  bool stopping = false;                            // guarded by mutex
  bool polling = false;                             // guarded by mutex: the driver waits in poll
  std::thread driver;

  // Driver thread only.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;
  // Handles of finished transfers, reset and handed to the next ones: a transfer then costs no
  // handle set-up of its own.
  std::vector<EasyPtr> spare;
  std::vector<std::pair<asio::any_io_executor, std::vector<Job>>> ready;

  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
  }

  void submit(std::unique_ptr<Transfer> t) {
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      if (!stopping && !build_error) {
        incoming.push_back(std::move(t));
        wake = polling;
        polling = false;  // one wake-up is enough until the driver waits again
      }
    }
    if (t) {
      post_now(*t, fail(build_error ? *build_error : std::string("request cancelled: the HTTP client was closed")));
      return;
    }
    if (wake) curl_multi_wakeup(multi);
  }

  void run();
  Result<void> start(Transfer& t);
  // Resets while the transfer's buffers still exist: until then the handle points at them.
  void release(Transfer& t) {
    if (!t.easy || spare.size() >= max_spare_handles) return;
    curl_easy_reset(t.easy.get());
    spare.push_back(std::move(t.easy));
  }
  void process_messages();
  void expire_idle(Clock::time_point now);
  std::optional<Clock::time_point> next_idle_deadline() const;
  // Completions of one pass of the driver are handed over together, one job per executor, so
  // that a burst of finished transfers wakes one worker rather than one each.
  void finish(Transfer& t, Result<HttpResponse> r) {
    if (!t.complete) return;
    Job job = [c = std::move(t.complete), r = std::move(r)]() mutable { c(std::move(r)); };
    for (auto& [ex, jobs] : ready) {
      if (ex == t.executor) {
        jobs.push_back(std::move(job));
        return;
      }
    }
    ready.emplace_back(std::move(t.executor), std::vector<Job>{});
    ready.back().second.push_back(std::move(job));
  }
  void deliver() {
    for (auto& [ex, jobs] : ready) {
      asio::post(ex, [jobs = std::move(jobs)]() mutable {
        // Every task of the batch resumes even when one of them throws.
        std::exception_ptr first;
        for (auto& job : jobs) {
          try {
            job();
          } catch (...) {
            if (!first) first = std::current_exception();
          }
        }
        if (first) std::rethrow_exception(first);
      });
    }
    ready.clear();
  }
  // For a transfer that never reached the driver.
  static void post_now(Transfer& t, Result<HttpResponse> r) {
    if (!t.complete) return;
    asio::post(t.executor, [c = std::move(t.complete), r = std::move(r)]() mutable { c(std::move(r)); });
  }

  // Builds the transfer when the awaiting task suspends; its completion resumes the task on the
  // task's own executor, never on the driver thread.
  static auto initiation(std::shared_ptr<Impl> impl, HttpRequest request, BodySink sink,
                         std::function<Result<void>(const HttpResponse&)> on_head) {
    return [impl = std::move(impl), request = std::move(request), sink = std::move(sink),
            on_head = std::move(on_head)](auto handler) mutable {
      auto t = std::make_unique<Transfer>();
      t->request = std::move(request);
      t->sink = std::move(sink);
      t->on_head = std::move(on_head);
      t->executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
      t->complete = [h = std::move(handler)](Result<HttpResponse> r) mutable { std::move(h)(std::move(r)); };
      impl->submit(std::move(t));
    };
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user);
  static size_t on_body(char* data, size_t size, size_t n, void* user);
  static bool see_head(Transfer& t);
};

bool HttpClient::Impl::see_head(Transfer& t) {
  if (t.head_seen) return !t.abort_error;
  t.head_seen = true;
  long status = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  t.response.status = status;
  const char* url = nullptr;
  curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &url);
  t.response.url = url ? url : t.request.url;
  if (t.request.error_for_status && status >= 400 && status <= 599) {
    t.abort_error = http_texts::status_failure(status, t.response.url);
    return false;
  }
  if (t.on_head) {
    try {
      if (auto r = t.on_head(t.response); !r) t.abort_error = r.error();
    } catch (...) {
      t.abort_error = detail::describe_exception(std::current_exception());
    }
    if (t.abort_error) return false;
  }
  t.body_limit = status == 206 && t.request.partial_body_limit ? t.request.partial_body_limit : t.request.body_limit;
  if (!t.sink) t.body_limit = std::min(t.body_limit.value_or(max_whole_body_bytes), max_whole_body_bytes);
  curl_off_t length = -1;
  if (t.request.method == "HEAD" ||
      curl_easy_getinfo(t.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
    length = -1;
  if (length >= 0 && t.body_limit && static_cast<std::uint64_t>(length) > *t.body_limit) {
    t.abort_error = http_texts::body_limit_failure(*t.body_limit, t.response.url);
    return false;
  }
  // A whole body whose length the head announces is given its room at once.
  if (!t.sink && length > 0) t.response.body.reserve(static_cast<std::size_t>(length));
  return true;
}

size_t HttpClient::Impl::on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  t.last_received = Clock::now();
  try {
    std::string_view line(data, len);
    // Each response of a redirect chain (and any interim response) starts a new head. Once the
    // final head has ended, what follows are the trailers of a chunked body, whatever they read.
    const bool new_head = !t.head_seen && line.starts_with("HTTP/");
    const bool blank = line == "\r\n" || line == "\n";
    if (new_head) {
      t.response.headers.clear();
      t.head_lines = 0;
      t.head_bytes = 0;
    } else if (!blank) {
      ++t.head_lines;
    }
    t.head_bytes += len;
    if (t.head_lines > max_head_lines || t.head_bytes > max_head_bytes) {
      const char* url = nullptr;
      curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &url);
      std::string_view final_url = url ? std::string_view(url) : std::string_view(t.request.url);
      t.abort_error = t.head_lines > max_head_lines ? http_texts::head_lines_failure(final_url)
                                                    : http_texts::head_bytes_failure(final_url);
      return CURL_WRITEFUNC_ERROR;
    }
    if (blank) {
      // The head ends here; a reply whose body then never comes has still been received, which
      // callers tell apart from a server that never answered. Interim heads (1xx, a proxy's
      // CONNECT answer, which reports 0) and redirects that curl follows are not the reply.
      long status = 0;
      curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
      bool interim = status < 200;
      bool followed = status >= 300 && status < 400 && status != 304 && t.response.header("Location").has_value();
      if (!interim && !followed && !see_head(t)) return CURL_WRITEFUNC_ERROR;
    } else if (auto colon = line.find(':'); !new_head && colon != std::string_view::npos) {
      t.response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
    }
  } catch (...) {
    t.abort_error = detail::describe_exception(std::current_exception());
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

size_t HttpClient::Impl::on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  t.last_received = Clock::now();
  try {
    if (!see_head(t)) return CURL_WRITEFUNC_ERROR;
    // The chunk that would go beyond the limit is refused whole: what was kept stays within it.
    if (t.body_limit && len > *t.body_limit - t.body_bytes) {
      t.abort_error = http_texts::body_limit_failure(*t.body_limit, t.response.url);
      return CURL_WRITEFUNC_ERROR;
    }
    if (t.sink) {
      if (auto r = t.sink(std::span<const char>(data, len)); !r) {
        t.abort_error = r.error();
        return CURL_WRITEFUNC_ERROR;
      }
    } else {
      t.response.body.append(data, len);
    }
  } catch (...) {
    t.abort_error = detail::describe_exception(std::current_exception());
    return CURL_WRITEFUNC_ERROR;
  }
  t.body_bytes += len;
  return len;
}

Result<void> HttpClient::Impl::start(Transfer& t) {
  if (!spare.empty()) {
    t.easy = std::move(spare.back());
    spare.pop_back();
  } else {
    t.easy.reset(curl_easy_init());
  }
  if (!t.easy) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  CURL* e = t.easy.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, t.errbuf);
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_URL, t.request.url.c_str());
  // Manifests name the URLs the program fetches: only http and https, for redirects too.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, max_redirects);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_BUFFERSIZE, receive_buffer_bytes);
  if (limits.connect) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<Millis::rep>(1, limits.connect->count())));
  if (auto total = t.request.timeout ? t.request.timeout : limits.total)
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<Millis::rep>(1, total->count())));
  set(CURLOPT_HEADERFUNCTION, &Impl::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &Impl::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));

  if (t.request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (t.request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (t.request.method == "POST" || !t.request.body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
      set(CURLOPT_POSTFIELDS, t.request.body.data());
    }
    if (t.request.method != "POST") set(CURLOPT_CUSTOMREQUEST, t.request.method.c_str());
  }

  // Only the caller's headers go out: curl's own defaults (Accept, Expect and the form content
  // type of a body) are switched off unless the caller names them.
  std::vector<std::string> lines;
  for (const auto& [name, value] : t.request.headers) lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  if (!has_header(t.request.headers, "Accept")) lines.push_back("Accept:");
  if (!has_header(t.request.headers, "Expect")) lines.push_back("Expect:");
  if (!t.request.body.empty() && !has_header(t.request.headers, "Content-Type")) lines.push_back("Content-Type:");
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(t.header_list.get(), line.c_str());
    if (!next) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    if (!t.header_list) t.header_list.reset(next);
  }
  set(CURLOPT_HTTPHEADER, t.header_list.get());
  if (rc != CURLE_OK) return fail(curl_text(rc, t.errbuf));

  t.started = t.last_received = Clock::now();
  if (CURLMcode mc = curl_multi_add_handle(multi, e); mc != CURLM_OK) return fail(curl_multi_strerror(mc));
  return {};
}

void HttpClient::Impl::process_messages() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* e = msg->easy_handle;
    CURLcode code = msg->data.result;
    auto it = active.find(e);
    if (it == active.end()) continue;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, e);
    if (t->abort_error) {
      finish(*t, fail(*t->abort_error));
    } else if (code != CURLE_OK) {
      finish(*t, fail(curl_text(code, t->errbuf)));
    } else if (!see_head(*t)) {
      finish(*t, fail(*t->abort_error));
    } else {
      finish(*t, std::move(t->response));
    }
    release(*t);
  }
}

std::optional<Clock::time_point> HttpClient::Impl::next_idle_deadline() const {
  if (!limits.read_idle || active.empty()) return std::nullopt;
  auto earliest = Clock::time_point::max();
  for (const auto& [e, t] : active) earliest = std::min(earliest, t->last_received + *limits.read_idle);
  return earliest;
}

void HttpClient::Impl::expire_idle(Clock::time_point now) {
  if (!limits.read_idle) return;
  for (auto it = active.begin(); it != active.end();) {
    Transfer& t = *it->second;
    if (now - t.last_received < *limits.read_idle) {
      ++it;
      continue;
    }
    std::unique_ptr<Transfer> owned = std::move(it->second);
    it = active.erase(it);
    // Removing a handle in the middle of its transfer closes its connection.
    curl_multi_remove_handle(multi, owned->easy.get());
    release(*owned);
    auto idle_ms = std::chrono::duration_cast<Millis>(now - owned->last_received).count();
    std::string text = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
    text += ": Operation timed out after " + std::to_string(idle_ms) + " milliseconds without receiving data (" +
            std::to_string(owned->body_bytes) + " bytes received)";
    finish(*owned, fail(std::move(text)));
  }
}

void HttpClient::Impl::run() {
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> fresh;
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
      fresh.swap(incoming);
    }
    for (auto& t : fresh) {
      if (auto r = start(*t); !r) {
        finish(*t, fail(r.error()));
        continue;
      }
      CURL* e = t->easy.get();
      active.emplace(e, std::move(t));
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    process_messages();
    auto now = Clock::now();
    expire_idle(now);
    deliver();

    long curl_ms = -1;
    curl_multi_timeout(multi, &curl_ms);
    long wait_ms = curl_ms < 0 ? 1000 : std::min(curl_ms, 1000L);
    if (auto deadline = next_idle_deadline()) {
      auto until = std::chrono::ceil<Millis>(*deadline - now).count();
      wait_ms = std::clamp<long>(static_cast<long>(until), 0, wait_ms);
    }
    {
      std::lock_guard lock(mutex);
      if (!incoming.empty() || stopping) continue;
      polling = true;
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    std::lock_guard lock(mutex);
    polling = false;
  }

  // The client is going away: every transfer still running ends now and its task resumes.
  for (auto& [e, t] : active) {
    curl_multi_remove_handle(multi, e);
    finish(*t, fail("request cancelled: the HTTP client was closed"));
  }
  active.clear();
  std::vector<std::unique_ptr<Transfer>> queued;
  {
    std::lock_guard lock(mutex);
    queued.swap(incoming);
  }
  for (auto& t : queued) finish(*t, fail("request cancelled: the HTTP client was closed"));
  deliver();
  spare.clear();
}

HttpClient::HttpClient(HttpLimits limits) : m_impl(std::make_shared<Impl>()) {
  m_impl->limits = limits;
  // Bodies are allocated on the driver thread and freed on the tasks' workers, a few at a time;
  // giving each freed block straight back to the system costs more than the transfer itself.
  platform::retain_freed_memory(retained_heap_bytes);
  if (const auto& err = global_init_error()) {
    m_impl->build_error = *err;
    return;
  }
  m_impl->multi = curl_multi_init();
  if (!m_impl->multi) {
    m_impl->build_error = curl_easy_strerror(CURLE_FAILED_INIT);
    return;
  }
  // curl has no per-host idle cap; its connection cache size (CURLMOPT_MAXCONNECTS) bounds the
  // connections kept open after use. A client is built per operation and talks to one host for
  // its bulk transfers, so the cache size serves as the per-host cap. MAX_HOST_CONNECTIONS would
  // instead queue transfers beyond the limit, which is not what the cap means. Without a cap,
  // curl's own default (four per transfer in progress) would close connections whenever a burst
  // of completions briefly leaves few transfers running, so a generous fixed size stands in.
  long cache = limits.max_idle_per_host > 0 ? static_cast<long>(limits.max_idle_per_host) : uncapped_connection_cache;
  curl_multi_setopt(m_impl->multi, CURLMOPT_MAXCONNECTS, cache);
  try {
    // The thread keeps the state alive, so a client dropped from inside one of its own
    // callbacks can let the thread finish on its own.
    m_impl->driver = std::thread([impl = m_impl] { impl->run(); });
  } catch (const std::exception& e) {
    m_impl->build_error = e.what();
  }
}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(m_impl->mutex);
    m_impl->stopping = true;
  }
  if (!m_impl->driver.joinable()) return;
  curl_multi_wakeup(m_impl->multi);
  if (m_impl->driver.get_id() == std::this_thread::get_id())
    m_impl->driver.detach();
  else
    m_impl->driver.join();
}

Result<void> HttpClient::build_result() const {
  if (m_impl->build_error) return fail(*m_impl->build_error);
  return {};
}

asio::awaitable<Result<HttpResponse>> HttpClient::fetch(HttpRequest request,
                                                        std::function<Result<void>(const HttpResponse& head)> on_head) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<HttpResponse>)>(
      Impl::initiation(m_impl, std::move(request), {}, std::move(on_head)), asio::use_awaitable);
}

asio::awaitable<Result<HttpResponse>> HttpClient::stream(HttpRequest request, BodySink sink,
                                                         std::function<Result<void>(const HttpResponse& head)> on_head) {
  if (!sink) sink = [](std::span<const char>) -> Result<void> { return {}; };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<HttpResponse>)>(
      Impl::initiation(m_impl, std::move(request), std::move(sink), std::move(on_head)), asio::use_awaitable);
}

asio::awaitable<NotedFetch> fetch_noting_head(HttpClient& http, HttpRequest request) {
  NotedFetch out{fail(""), false};
  std::function<Result<void>(const HttpResponse&)> on_head = [&out](const HttpResponse&) -> Result<void> {
    out.head_seen = true;
    return {};
  };
  auto transfer = http.fetch(std::move(request), std::move(on_head));
  out.reply = co_await std::move(transfer);
  co_return out;
}

}  // namespace common
