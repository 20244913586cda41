#pragma once
#include <string>
#include <string_view>

#include "common/result.hpp"

// The error codes the page reads. A command's error text is the code alone ("oauth_timeout") or
// the code, ": " and a detail ("download_failed: checksum mismatch, try again"); the page maps
// the code to its own words and may show the detail. Every code a command can answer is named
// here once, so the page's list and the program's agree.
namespace core::page_error {

// The client install (folder, download, verification, unpacking).
inline constexpr std::string_view install_failed = "install_failed";
inline constexpr std::string_view download_failed = "download_failed";
inline constexpr std::string_view extract_failed = "extract_failed";
inline constexpr std::string_view disk_full = "disk_full";
// The client folder cannot be used as asked.
inline constexpr std::string_view folder_error = "folder_error";
// No client executable where one is needed.
inline constexpr std::string_view client_not_found = "client_not_found";

// The sign-in.
inline constexpr std::string_view oauth_state_mismatch = "oauth_state_mismatch";
inline constexpr std::string_view oauth_error = "oauth_error";
inline constexpr std::string_view oauth_no_code = "oauth_no_code";
inline constexpr std::string_view oauth_timeout = "oauth_timeout";
inline constexpr std::string_view token_exchange_failed = "token_exchange_failed";
inline constexpr std::string_view loopback_bind_failed = "loopback_bind_failed";

// "CODE: DETAIL".
inline std::string text(std::string_view code, std::string_view detail) {
  std::string out(code);
  out += ": ";
  out += detail;
  return out;
}

// A failure with the code alone, or with the code and a detail.
inline Error failure(std::string_view code) { return fail(std::string(code)); }
inline Error failure(std::string_view code, std::string_view detail) { return fail(text(code, detail)); }

}  // namespace core::page_error
