#include "common/http_driver.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include "common/runtime.hpp"
#include "common/text.hpp"

namespace common {

namespace {

// Large enough that a stretch of an archive arrives in few callbacks; below the allocator's
// mapping threshold, so that a transfer's buffer does not cost a map and unmap of its own.
constexpr long receive_buffer_bytes = 64 * 1024;
constexpr long max_redirects = 10;

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals_ascii(h.first, name); });
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
      return HttpErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timeout;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
      return HttpErrorKind::setup;
    default:
      return HttpErrorKind::transfer;
  }
}

}  // namespace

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
    t.abort_error = t.error(HttpErrorKind::status, http_texts::status_failure(status, t.response.url));
    return false;
  }
  if (t.on_head) {
    try {
      if (auto r = t.on_head(t.response); !r) t.abort_error = t.error(HttpErrorKind::refused, r.error());
    } catch (...) {
      t.abort_error = t.error(HttpErrorKind::transfer, detail::describe_exception(std::current_exception()));
    }
    if (t.abort_error) return false;
  }
  t.body_limit = status == 206 && t.request.partial_body_limit ? t.request.partial_body_limit : t.request.body_limit;
  if (!t.sink) t.body_limit = std::min(t.body_limit.value_or(t.request.whole_body_limit), t.request.whole_body_limit);
  curl_off_t length = -1;
  if (t.request.method == "HEAD" ||
      curl_easy_getinfo(t.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
    length = -1;
  if (length >= 0 && t.body_limit && static_cast<std::uint64_t>(length) > *t.body_limit) {
    t.abort_error = t.error(HttpErrorKind::body_too_large, http_texts::body_limit_failure(*t.body_limit, t.response.url));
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
      t.abort_error = t.error(HttpErrorKind::head_too_large, t.head_lines > max_head_lines
                                                                 ? http_texts::head_lines_failure(final_url)
                                                                 : http_texts::head_bytes_failure(final_url));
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
    t.abort_error = t.error(HttpErrorKind::transfer, detail::describe_exception(std::current_exception()));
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
      t.abort_error = t.error(HttpErrorKind::body_too_large, http_texts::body_limit_failure(*t.body_limit, t.response.url));
      return CURL_WRITEFUNC_ERROR;
    }
    if (t.sink) {
      if (auto r = t.sink(std::span<const char>(data, len)); !r) {
        t.abort_error = t.error(HttpErrorKind::refused, r.error());
        return CURL_WRITEFUNC_ERROR;
      }
    } else {
      t.response.body.append(data, len);
    }
  } catch (...) {
    t.abort_error = t.error(HttpErrorKind::transfer, detail::describe_exception(std::current_exception()));
    return CURL_WRITEFUNC_ERROR;
  }
  t.body_bytes += len;
  return len;
}

bool handles_reusable() {
  static const bool reusable = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080100;
  return reusable;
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
  if (rc != CURLE_OK) return fail(http_texts::curl_failure(rc, t.errbuf));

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
      finish(*t, std::unexpected(std::move(*t->abort_error)));
    } else if (code != CURLE_OK) {
      finish(*t, std::unexpected(t->error(kind_of(code), http_texts::curl_failure(code, t->errbuf))));
    } else if (!see_head(*t)) {
      finish(*t, std::unexpected(std::move(*t->abort_error)));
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
    auto idle = std::chrono::duration_cast<Millis>(now - owned->last_received);
    finish(*owned, std::unexpected(owned->error(HttpErrorKind::timeout, http_texts::idle_failure(idle, owned->body_bytes))));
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
        finish(*t, std::unexpected(t->error(HttpErrorKind::setup, r.error())));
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
    finish(*t, std::unexpected(t->error(HttpErrorKind::cancelled, http_texts::cancelled)));
  }
  active.clear();
  std::vector<std::unique_ptr<Transfer>> queued;
  {
    std::lock_guard lock(mutex);
    queued.swap(incoming);
  }
  for (auto& t : queued) finish(*t, std::unexpected(t->error(HttpErrorKind::cancelled, http_texts::cancelled)));
  deliver();
  spare.clear();
}

}  // namespace common
