#include "account/listener.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <map>
#include <vector>

#include "account/form_urlencoded.hpp"
#include "common/text.hpp"
#include "core/page_errors.hpp"

namespace account {

namespace page_error = core::page_error;

Result<CallbackListener> CallbackListener::bind(asio::any_io_executor executor, std::uint16_t port) {
  using asio::ip::tcp;
  tcp::acceptor acceptor(executor);
  asio::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (ec) return fail(ec.message());
  // On this system a port whose earlier connections still linger in TIME_WAIT cannot be bound
  // again without SO_REUSEADDR, which would refuse a new sign-in for a minute after the last one.
  // SO_REUSEADDR here never lets two sockets listen on one address: a second bind while this
  // listener lives fails all the same.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail(ec.message());
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return fail(ec.message());
  acceptor.listen(static_cast<int>(callback_backlog), ec);
  if (ec) return fail(ec.message());
  return CallbackListener(std::move(acceptor));
}

std::uint16_t CallbackListener::port() const {
  asio::error_code ec;
  auto ep = m_acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

namespace callback {
namespace {

constexpr std::string_view page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Marrowgate</title>\n"
    "<style>body{margin:0;height:100vh;display:grid;place-items:center;background:#0a0908;color:#efe6d2;font:600 22px/1.4 'Barlow Condensed',Arial,sans-serif;letter-spacing:.12em;text-transform:uppercase}\n"
    "small{display:block;opacity:.55;font-size:13px;letter-spacing:.3em;margin-top:10px}</style></head>\n"
    "<body><div>Marrowgate<small>You can close this tab</small></div><script>setTimeout(()=>window.close(),1200)</script></body></html>";

constexpr std::string_view not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// Decodes one code point of valid UTF-8 at `i` and advances past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string request_path(std::string_view received) {
  std::string text = common::utf8_lossy(received);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);

  std::vector<std::string_view> pieces;
  std::size_t start = 0, i = 0;
  while (i < line.size() && pieces.size() < 2) {
    std::size_t at = i;
    if (is_white_space(next_code_point(line, i))) {
      if (at > start) pieces.push_back(line.substr(start, at - start));
      start = i;
    }
  }
  if (pieces.size() < 2 && line.size() > start) pieces.push_back(line.substr(start));
  return pieces.size() >= 2 ? std::string(pieces[1]) : std::string("/");
}

bool is_callback_path(std::string_view path) { return path.starts_with("/callback"); }

Result<std::string> decide(std::string_view path, std::string_view state) {
  // The path is read as the URL "http://x" + path would be. With a path that begins with "/",
  // that URL always parses; what matters of the parser is that it drops trailing control
  // characters and spaces, and that the query runs from the first "?" to any "#".
  while (!path.empty() && static_cast<unsigned char>(path.back()) <= 0x20) path.remove_suffix(1);
  path = path.substr(0, path.find('#'));
  auto q = path.find('?');
  form::Pairs pairs = q == std::string_view::npos ? form::Pairs{} : form::parse(path.substr(q + 1));

  // Later values of a repeated name win.
  std::map<std::string, std::string, std::less<>> params;
  for (auto& [name, value] : pairs) params[std::move(name)] = std::move(value);

  auto st = params.find("state");
  if (st == params.end() || st->second != state) return page_error::failure(page_error::oauth_state_mismatch);
  if (auto e = params.find("error"); e != params.end()) return page_error::failure(page_error::oauth_error, e->second);
  if (auto c = params.find("code"); c != params.end()) return c->second;
  return page_error::failure(page_error::oauth_no_code);
}

std::string_view not_found_response() { return not_found; }

std::string page_response() {
  std::string r = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  r += std::to_string(page.size());
  r += "\r\nConnection: close\r\n\r\n";
  r += page;
  return r;
}

}  // namespace callback

asio::awaitable<Result<std::string>> wait_for_callback(CallbackListener& listener, std::string state) {
  using asio::ip::tcp;
  std::vector<char> buffer(callback_buffer_size);
  for (;;) {
    asio::error_code ec;
    auto accepting = listener.acceptor().async_accept(asio::redirect_error(asio::use_awaitable, ec));
    tcp::socket socket = co_await std::move(accepting);
    if (ec) co_return fail(ec.message());

    // One read decides: a browser sends its request line in the first segment.
    auto reading = socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    std::size_t n = co_await std::move(reading);
    if (ec == asio::error::eof) {
      n = 0;
    } else if (ec) {
      co_return fail(ec.message());
    }

    std::string path = callback::request_path(std::string_view(buffer.data(), n));
    if (!callback::is_callback_path(path)) {
      auto refusing = asio::async_write(socket, asio::buffer(callback::not_found_response()),
                                        asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(refusing);
      socket.close(ec);
      continue;
    }

    auto outcome = callback::decide(path, state);
    std::string reply = callback::page_response();
    auto answering = asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(answering);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
    co_return outcome;
  }
}

namespace {

asio::awaitable<Result<std::string>> race(CallbackListener& listener, std::string state,
                                          std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto callback = wait_for_callback(listener, std::move(state));
  auto timeout = timer.async_wait(asio::use_awaitable);
  auto first = std::move(callback) || std::move(timeout);
  auto outcome = co_await std::move(first);
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return page_error::failure(page_error::oauth_timeout);
}

}  // namespace

asio::awaitable<Result<std::string>> callback_deadline(CallbackListener& listener, std::string state,
                                                       std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The wait and its timer run on one strand: the runtime has several workers, and the losing
  // side is cancelled from the winner's completion.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto racing = race(listener, std::move(state), deadline);
  auto spawned = asio::co_spawn(strand, std::move(racing), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

}  // namespace account
