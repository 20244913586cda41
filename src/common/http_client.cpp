#include "common/http_client.hpp"

#include "common/heap.hpp"
#include "common/http_driver.hpp"
#include "common/text.hpp"

namespace common {

namespace {

constexpr long uncapped_connection_cache = 100;
constexpr std::size_t retained_heap_bytes = 8 * 1024 * 1024;

// One process-wide initialisation; curl keeps its TLS back end for the life of the process.
const std::optional<std::string>& global_init_error() {
  static const std::optional<std::string> error = []() -> std::optional<std::string> {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
    return std::nullopt;
  }();
  return error;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (iequals_ascii(it->first, name)) return it->second;
  return std::nullopt;
}

HttpClient::HttpClient(HttpLimits limits) : m_impl(std::make_shared<Impl>()) {
  m_impl->limits = limits;
  // Bodies are allocated on the driver thread and freed on the tasks' workers, a few at a time;
  // giving each freed block straight back to the system costs more than the transfer itself.
  retain_freed_memory(retained_heap_bytes);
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

asio::awaitable<HttpResult<HttpResponse>> HttpClient::fetch(HttpRequest request,
                                                        std::function<Result<void>(const HttpResponse& head)> on_head) {
  auto transfer = asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult<HttpResponse>)>(
      Impl::initiation(m_impl, std::move(request), {}, std::move(on_head)), asio::use_awaitable);
  co_return co_await std::move(transfer);
}

asio::awaitable<HttpResult<HttpResponse>> HttpClient::stream(HttpRequest request, BodySink sink,
                                                         std::function<Result<void>(const HttpResponse& head)> on_head) {
  if (!sink) sink = [](std::span<const char>) -> Result<void> { return {}; };
  auto transfer = asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult<HttpResponse>)>(
      Impl::initiation(m_impl, std::move(request), std::move(sink), std::move(on_head)), asio::use_awaitable);
  co_return co_await std::move(transfer);
}

}  // namespace common
