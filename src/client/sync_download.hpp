#pragma once
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/seed_manifest.hpp"
#include "common/http_client.hpp"

// The resource cache's files and their downloads: which listed files are missing, and fetching
// one of them into place.
namespace client {

// Cache files, directly in the cache folder: "cache_" and the digest in lower case for a
// finished file, with ".mgxpart" after it while its download runs.
inline constexpr std::string_view cache_file_prefix = "cache_";
inline constexpr std::string_view cache_part_suffix = ".mgxpart";

// Exactly 40 hexadecimal digits (either letter case). Nothing else ever becomes part of a file
// name or a URL.
bool is_cache_digest(std::string_view h);

// One listed file that the cache lacks (or holds with another length): its digest in lower case.
struct MissingFile {
  std::string h;
  std::uint64_t s = 0;

  bool operator==(const MissingFile&) const = default;
};

// The manifest's files that pass the digest test and are not present, in the manifest's order,
// repeats kept. A file is present when "cache_" and its digest in lower case is in `cache` with
// the listed length (names are compared exactly here, so a digest listed in capitals finds the
// lower-case file that a download stores).
std::vector<MissingFile> missing_files(const std::vector<SeedFile>& listed, const std::filesystem::path& cache);

// The sum of the lengths, held at the largest value rather than wrapping.
std::uint64_t total_bytes(const std::vector<MissingFile>& missing);

// One digest to fetch: every distinct length the missing list gives it, in list order. A digest
// is fetched by one job only, so that no two downloads ever write the same staging file; its
// lengths are tried one after the other.
struct CacheJob {
  std::string h;
  std::vector<std::uint64_t> sizes;
};
std::vector<CacheJob> cache_jobs(const std::vector<MissingFile>& missing);

// Every pause between attempts goes through this; the program sleeps for the time given.
using AttemptWait = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

// What the downloads of one sync share. Each download holds a copy; the client and the counters it
// refers to belong to the sync, which awaits every download.
struct CacheDownloads {
  common::HttpClient& http;
  std::filesystem::path cache;
  std::string base;                         // the download base; the URL is base + "cache_" + h
  std::atomic<std::uint64_t>& downloaded;   // bytes received, less those of failed attempts
  std::atomic<std::uint64_t>& failed;       // files given up
  AttemptWait wait;
  std::chrono::milliseconds wait_unit{2000};  // the wait after attempt N is N units
};

inline constexpr unsigned cache_file_attempts = 4;

// Fetches one file into place: up to four attempts, each streaming the body into the staging
// file (created afresh, never through a link) while its SHA-1 is computed. Only a body of exactly
// `s` bytes whose digest is `h` is renamed to the finished name; any other outcome deletes the
// staging file, takes the attempt's bytes off `downloaded` and waits N units after attempt N.
// After the fourth failure the file is given up and counted in `failed`. Answers whether the
// file is in place.
asio::awaitable<bool> download_cache_file(CacheDownloads d, std::string h, std::uint64_t s);

// Runs the jobs in list order with at most `lanes` downloads at once, starting the next job each
// time one ends, and resumes when every one has ended. The downloads run one at a time on a
// strand of the caller's executor (they only interleave while they wait), so they share the client
// and the counters of `d` without locks.
asio::awaitable<void> download_all(CacheDownloads d, std::vector<CacheJob> jobs, std::size_t lanes);

}  // namespace client
