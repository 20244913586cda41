#include "client/sync_download.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "common/digest.hpp"
#include "common/saturating.hpp"
#include "common/text.hpp"
#include "platform/confined_files.hpp"

namespace client {

namespace fs = std::filesystem;

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string final_name(std::string_view h) { return std::string(cache_file_prefix) + std::string(h); }
std::string part_name(std::string_view h) { return final_name(h) + std::string(cache_part_suffix); }

// One attempt at one file: the staging file it writes and what it has seen of the body. The
// callbacks run on the HTTP client's thread, and never after the request has completed.
struct Attempt {
  Attempt(CacheDownloads& d, std::string name) : downloads(d), part(std::move(name)) {}

  CacheDownloads& downloads;
  std::string part;
  platform::File file;
  common::Sha1 digest;
  std::uint64_t bytes = 0;

  Result<void> on_head(const common::HttpResponse&) {
    auto opened = platform::open_for_write_below(downloads.cache, part, true);
    if (!opened) return fail(opened.error());
    file = std::move(*opened);
    return {};
  }

  Result<void> on_chunk(std::span<const char> chunk) {
    if (auto r = file.write_all(chunk); !r) return r;
    digest.update(chunk);
    bytes += chunk.size();
    downloads.downloaded.fetch_add(chunk.size());
    return {};
  }

  // Whether the staging file holds exactly the listed file, once the body has ended.
  bool checks_out(const common::HttpResult<common::HttpResponse>& result, std::string_view h, std::uint64_t s) {
    if (!result) return false;
    if (!file.is_open() || !file.close()) return false;
    return bytes == s && digest.hex() == h;
  }

  void discard() {
    (void)file.close();
    (void)platform::remove_file(downloads.cache / part);
    downloads.downloaded.fetch_sub(bytes);
  }
};

// Resumes the awaiting task once `count` lanes have ended; the first exception of a lane is
// passed on then.
class Join {
 public:
  explicit Join(std::size_t count) : m_left(count) {}

  template <class Handler>
  void wait(Handler handler) {
    m_resume = [h = std::move(handler)](std::exception_ptr e) mutable {
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, [h = std::move(h), e]() mutable { std::move(h)(e); });
    };
  }

  void lane_ended(std::exception_ptr e) {
    std::move_only_function<void(std::exception_ptr)> resume;
    std::exception_ptr first;
    {
      std::lock_guard lock(m_mutex);
      if (e && !m_first) m_first = e;
      if (--m_left > 0) return;
      resume = std::move(m_resume);
      first = m_first;
    }
    if (resume) resume(first);
  }

 private:
  std::mutex m_mutex;
  std::size_t m_left;
  std::exception_ptr m_first;
  std::move_only_function<void(std::exception_ptr)> m_resume;
};

struct Queue {
  std::vector<CacheJob> jobs;
  std::size_t next = 0;  // touched on the lanes' strand only
};

asio::awaitable<void> lane(CacheDownloads d, std::shared_ptr<Queue> queue) {
  while (queue->next < queue->jobs.size()) {
    const CacheJob& job = queue->jobs[queue->next++];
    for (std::uint64_t s : job.sizes) {
      auto fetching = download_cache_file(d, job.h, s);
      co_await std::move(fetching);
    }
  }
}

}  // namespace

bool is_cache_digest(std::string_view h) { return h.size() == 40 && std::all_of(h.begin(), h.end(), is_hex_digit); }

std::vector<MissingFile> missing_files(const std::vector<SeedFile>& listed, const fs::path& cache) {
  std::vector<MissingFile> out;
  std::string name;
  for (const auto& f : listed) {
    if (!is_cache_digest(f.h)) continue;
    std::string h = common::to_lower_ascii(f.h);
    name.assign(cache_file_prefix);
    name += h;
    std::error_code ec;
    const auto size = fs::file_size(cache / name, ec);
    if (!ec && size == f.s) continue;
    out.push_back(MissingFile{std::move(h), f.s});
  }
  return out;
}

std::uint64_t total_bytes(const std::vector<MissingFile>& missing) {
  std::uint64_t total = 0;
  for (const auto& m : missing)
    total = common::saturating_add(total, m.s);
  return total;
}

std::vector<CacheJob> cache_jobs(const std::vector<MissingFile>& missing) {
  std::vector<CacheJob> jobs;
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(missing.size());
  for (const auto& m : missing) {
    auto [it, fresh] = index.try_emplace(m.h, jobs.size());
    if (fresh) jobs.push_back(CacheJob{m.h, {}});
    auto& sizes = jobs[it->second].sizes;
    if (std::find(sizes.begin(), sizes.end(), m.s) == sizes.end()) sizes.push_back(m.s);
  }
  return jobs;
}

asio::awaitable<bool> download_cache_file(CacheDownloads d, std::string h, std::uint64_t s) {
  // The caller's list holds only lower-case digests that passed the test; a file name or URL is
  // never built from anything else.
  if (!is_cache_digest(h) || h != common::to_lower_ascii(h)) co_return false;
  const std::string url = d.base + final_name(h);
  for (unsigned attempt = 1; attempt <= cache_file_attempts; ++attempt) {
    Attempt a(d, part_name(h));
    common::HttpRequest req;
    req.url = url;
    req.error_for_status = true;
    // The disk check was made for the listed lengths: no answer may write more than its file's.
    req.body_limit = s;
    common::BodySink sink = [&a](std::span<const char> chunk) { return a.on_chunk(chunk); };
    std::function<Result<void>(const common::HttpResponse&)> on_head = [&a](const common::HttpResponse& head) {
      return a.on_head(head);
    };
    auto transfer = d.http.stream(std::move(req), std::move(sink), std::move(on_head));
    auto result = co_await std::move(transfer);
    if (a.checks_out(result, h, s) && platform::rename_file(d.cache / a.part, d.cache / final_name(h))) co_return true;
    a.discard();
    auto pause = d.wait(d.wait_unit * attempt);
    co_await std::move(pause);
  }
  d.failed.fetch_add(1);
  co_return false;
}

asio::awaitable<void> download_all(CacheDownloads d, std::vector<CacheJob> jobs, std::size_t lanes) {
  lanes = std::min(lanes, jobs.size());
  if (lanes == 0) co_return;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto queue = std::make_shared<Queue>();
  queue->jobs = std::move(jobs);
  auto join = std::make_shared<Join>(lanes);
  auto start = [&d, strand, queue, join, lanes](auto handler) {
    // Once the last lane is spawned, the lanes may all end and the awaiting task resume and finish
    // on another thread, taking this object with it: the loop reads only its own copies.
    CacheDownloads& downloads = d;
    const auto lane_strand = strand;
    const auto lane_queue = queue;
    const auto lane_join = join;
    const std::size_t count = lanes;
    lane_join->wait(std::move(handler));
    for (std::size_t i = 0; i < count; ++i)
      asio::co_spawn(lane_strand, lane(downloads, lane_queue), [lane_join](std::exception_ptr e) { lane_join->lane_ended(e); });
  };
  // A lane's exception comes back as the completion's exception, which the await rethrows.
  auto joining =
      asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(start), asio::use_awaitable);
  co_await std::move(joining);
}

}  // namespace client
