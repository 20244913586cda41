#pragma once
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// The HTTP client's own failure texts (curl's are passed on as curl words them). URL is always
// the final one, after redirects.
namespace common::http_texts {

// A status as logs name it: the code and its standard reason phrase ("200 OK", "503 Service
// Unavailable"), or "<unknown status code>" after a code that has none.
std::string status_text(long status);
// "HTTP status client error (404 Not Found) for url (URL)"; "server error" for 500 and above.
std::string status_failure(long status, std::string_view url);
// "response body exceeds 8 MiB limit for url (URL)"; the limit in MiB or KiB when it divides
// evenly, else in bytes.
std::string body_limit_failure(std::uint64_t limit, std::string_view url);
// "response headers exceed 400 lines limit for url (URL)" and "... exceed 300 KiB limit ...".
std::string head_lines_failure(std::string_view url);
std::string head_bytes_failure(std::string_view url);

// curl's words for a failed transfer: curl_easy_strerror, and ": " with curl's detail when it
// says more ("Couldn't connect to server: Failed to connect to 127.0.0.1 port 1 after 0 ms: ...").
std::string curl_failure(CURLcode code, const char* detail);
// The read-idle limit: "Timeout was reached: Operation timed out after N milliseconds without
// receiving data (M bytes received)".
std::string idle_failure(std::chrono::milliseconds idle, std::uint64_t body_bytes);
// A transfer ended because its client was closed.
inline constexpr const char* cancelled = "request cancelled: the HTTP client was closed";

}  // namespace common::http_texts
