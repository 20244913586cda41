#pragma once
#include <asio.hpp>
#include <chrono>
#include <functional>

#include "client/manifest.hpp"
#include "client/staging.hpp"
#include "common/http_client.hpp"
#include "common/result.hpp"
#include "core/application.hpp"

namespace client {

// Every pause between download passes goes through this; the program sleeps for the time given.
using RetryWait = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

// The program's waits: 2 s times the failures so far after a pass that got no answer or a status
// from 400 to 599, and 2 s after a body that broke off or came up short.
inline constexpr std::chrono::milliseconds retry_wait_unit{2000};
inline constexpr std::chrono::milliseconds body_retry_wait{2000};
// More failed passes in a row than this end the download.
inline constexpr unsigned max_failed_passes = 5;

// Brings ".part" up to the manifest's size by passes over `http`, each resuming with "Range"
// where the file ends. A pass answered 206 appends; any other success status restarts the file.
// "download" events go out at most every 200 ms. A pass that ends cleanly but leaves the file
// short and no longer than it has been during this call counts as a failed pass, so a server
// that keeps sending too little cannot keep the download going forever. A pass whose answer would
// take the file beyond the manifest's size fails at the chunk that would (the HTTP client's body
// limit), so the file never holds more than that size.
asio::awaitable<Result<void>> download_archive(common::HttpClient& http, ClientManifest manifest, Staging staging,
                                               core::AppHandle app, RetryWait wait);

}  // namespace client
