#include "common/http_texts.hpp"

#include "common/http_client.hpp"
#include "common/text.hpp"

namespace common {

namespace {

const char* reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// "8 MiB", "300 KiB", "1000 bytes": a limit as its failure text names it.
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kib = 1024, mib = 1024 * 1024;
  if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  if (bytes >= kib && bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string limit_failure(std::string_view what, const std::string& limit, std::string_view url) {
  return "response " + std::string(what) + " " + limit + " limit for url (" + std::string(url) + ")";
}

}  // namespace

namespace http_texts {

std::string status_text(long status) { return std::to_string(status) + " " + reason_phrase(status); }

std::string status_failure(long status, std::string_view url) {
  std::string text = status < 500 ? "HTTP status client error (" : "HTTP status server error (";
  text += std::to_string(status);
  text += ' ';
  text += reason_phrase(status);
  text += ") for url (";
  text += url;
  text += ')';
  return text;
}

std::string body_limit_failure(std::uint64_t limit, std::string_view url) {
  return limit_failure("body exceeds", size_text(limit), url);
}

std::string head_lines_failure(std::string_view url) {
  return limit_failure("headers exceed", std::to_string(max_head_lines) + " lines", url);
}

std::string head_bytes_failure(std::string_view url) {
  return limit_failure("headers exceed", size_text(max_head_bytes), url);
}

std::string curl_failure(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  std::string_view more = detail ? trim(std::string_view(detail)) : std::string_view();
  if (!more.empty() && more != text) {
    text += ": ";
    text += more;
  }
  return text;
}

std::string idle_failure(std::chrono::milliseconds idle, std::uint64_t body_bytes) {
  std::string text = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
  text += ": Operation timed out after " + std::to_string(idle.count()) + " milliseconds without receiving data (" +
          std::to_string(body_bytes) + " bytes received)";
  return text;
}

}  // namespace http_texts

HttpError decode_failure(std::string_view reader_text) {
  return HttpError{HttpErrorKind::decode, 0, false, "error decoding response body: " + std::string(reader_text)};
}

}  // namespace common
