#pragma once
#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/http_client.hpp"
#include "common/http_texts.hpp"

// Inside the HTTP client only: the transfers and the driver thread that runs them over one curl
// multi handle. http_client.cpp builds and ends a client; http_driver.cpp runs its transfers.
namespace common {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Handles of finished transfers kept for the next ones, at most this many.
constexpr std::size_t max_spare_handles = 16;

// Whether a finished handle may serve a later transfer. libcurl before 8.1.0 keeps a pointer to
// the last header it stored for a handle (the trailers of a chunked reply included) into the
// handle's next transfer, reset or not; a reply whose first header line is folded then appends to
// that freed header. There every transfer takes a handle of its own (the connections are still
// shared through the multi handle).
bool handles_reusable();

using Completion = std::move_only_function<void(HttpResult<HttpResponse>)>;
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
  bool head_seen = false;                 // the final reply's head has arrived
  std::optional<HttpError> abort_error;  // why a callback stopped the transfer
  Clock::time_point started;
  Clock::time_point last_received;
  std::uint64_t body_bytes = 0;
  std::optional<std::uint64_t> body_limit;  // of the reply whose head has been seen
  // Of the current head and, after the final one, its trailers.
  std::size_t head_lines = 0;
  std::size_t head_bytes = 0;
  // Last, so that it goes first: curl may touch the buffers above until the handle is gone.
  EasyPtr easy;

  // A failure of this transfer as far as it has come: the status and whether the head arrived.
  HttpError error(HttpErrorKind kind, std::string text) const {
    return HttpError{kind, head_seen ? response.status : 0, head_seen, std::move(text)};
  }
};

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
      post_now(*t, std::unexpected(build_error ? HttpError{HttpErrorKind::setup, 0, false, *build_error}
                                                : HttpError{HttpErrorKind::cancelled, 0, false, http_texts::cancelled}));
      return;
    }
    if (wake) curl_multi_wakeup(multi);
  }

  void run();
  Result<void> start(Transfer& t);
  // Resets while the transfer's buffers still exist: until then the handle points at them.
  void release(Transfer& t) {
    if (!t.easy || !handles_reusable() || spare.size() >= max_spare_handles) return;
    curl_easy_reset(t.easy.get());
    spare.push_back(std::move(t.easy));
  }
  void process_messages();
  void expire_idle(Clock::time_point now);
  std::optional<Clock::time_point> next_idle_deadline() const;
  // Completions of one pass of the driver are handed over together, one job per executor, so
  // that a burst of finished transfers wakes one worker rather than one each.
  void finish(Transfer& t, HttpResult<HttpResponse> r) {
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
  static void post_now(Transfer& t, HttpResult<HttpResponse> r) {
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
      t->complete = [h = std::move(handler)](HttpResult<HttpResponse> r) mutable { std::move(h)(std::move(r)); };
      impl->submit(std::move(t));
    };
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user);
  static size_t on_body(char* data, size_t size, size_t n, void* user);
  static bool see_head(Transfer& t);
};

}  // namespace common
