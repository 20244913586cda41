#pragma once
#include <expected>
#include <string>
#include <string_view>

// How a request of the HTTP client failed. Callers branch on the kind and on where the failure
// came; the text is what the page and the log see, built once where the failure arose.
namespace common {

enum class HttpErrorKind {
  setup,           // the client or the request could not be set up (curl's words)
  connect,         // no connection: name lookup, TCP or TLS (curl's words)
  timeout,         // a time limit ran out: connect, total, per request, or the read-idle limit
  transfer,        // the exchange broke off or could not be read (curl's words)
  status,          // error_for_status and a status from 400 to 599
  body_too_large,  // the request's body limit or the whole-body limit
  head_too_large,  // a head (with its trailers) beyond max_head_lines or max_head_bytes
  refused,         // the caller's own on_head or sink answered a failure (the caller's text)
  cancelled,       // the client was closed while the request was queued or running
  decode,          // the body arrived but does not read as the record the caller expects
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::transfer;
  long status = 0;            // the final reply's status once its head arrived, else 0
  bool head_arrived = false;  // the final reply's head arrived before the failure
  std::string text;

  // The failure came while the body of a reply was being read: its head arrived and the status
  // check let it through. Before that, the request got no usable answer.
  bool in_body() const { return head_arrived && kind != HttpErrorKind::status; }
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// The failure of a body that arrived but does not read as the expected record:
// "error decoding response body: " and the reader's text.
HttpError decode_failure(std::string_view reader_text);

}  // namespace common
