#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The HTTP client's own failure texts (curl's are passed on as curl words them). URL is always
// the final one, after redirects.
namespace common::http_texts {

// "HTTP status client error (404 Not Found) for url (URL)"; "server error" for 500 and above.
std::string status_failure(long status, std::string_view url);
// "response body exceeds 8 MiB limit for url (URL)"; the limit in MiB or KiB when it divides
// evenly, else in bytes.
std::string body_limit_failure(std::uint64_t limit, std::string_view url);
// "response headers exceed 400 lines limit for url (URL)" and "... exceed 300 KiB limit ...".
std::string head_lines_failure(std::string_view url);
std::string head_bytes_failure(std::string_view url);

}  // namespace common::http_texts
