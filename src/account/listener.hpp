#pragma once
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

// The loopback responder that receives the browser's redirect at the end of a sign-in.
namespace account {

inline constexpr std::uint16_t callback_port = 53682;
inline constexpr std::size_t callback_backlog = 128;
inline constexpr std::size_t callback_buffer_size = 8192;
// How long a sign-in waits for the browser.
inline constexpr std::chrono::seconds callback_limit{180};

// The listening socket of one sign-in: IPv4 127.0.0.1, held from the bind until the object goes,
// so that a second sign-in cannot bind while this one lives.
class CallbackListener {
 public:
  // Error: the system's own text ("Address already in use").
  static Result<CallbackListener> bind(asio::any_io_executor executor, std::uint16_t port = callback_port);

  asio::ip::tcp::acceptor& acceptor() { return m_acceptor; }
  std::uint16_t port() const;

 private:
  explicit CallbackListener(asio::ip::tcp::acceptor acceptor) : m_acceptor(std::move(acceptor)) {}
  asio::ip::tcp::acceptor m_acceptor;
};

// Serves connections one after the other until the first request whose path begins with
// "/callback"; answers the authorization code it carries, or "oauth_state_mismatch",
// "oauth_error: <value>", "oauth_no_code", or the system's text of a failed accept or read.
asio::awaitable<Result<std::string>> wait_for_callback(CallbackListener& listener, std::string state);

// `wait_for_callback` bounded by `limit` from this call on: "oauth_timeout" when it passes first,
// abandoning the wait wherever it stands (a connection in hand is closed unanswered).
asio::awaitable<Result<std::string>> callback_deadline(CallbackListener& listener, std::string state,
                                                       std::chrono::steady_clock::duration limit);

// The pieces of one turn of the wait, apart so that they can be checked alone.
namespace callback {

// The path of the request line in the bytes of the first read: the second piece of the first line
// split at Unicode white space, "/" when there is none.
std::string request_path(std::string_view received);
bool is_callback_path(std::string_view path);
// What a callback path means for the sign-in holding `state`: the code or the error text.
Result<std::string> decide(std::string_view path, std::string_view state);

// The two answers, byte for byte.
std::string_view not_found_response();
std::string page_response();

}  // namespace callback
}  // namespace account
