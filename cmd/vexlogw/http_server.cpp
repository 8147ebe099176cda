#include "cmd/vexlogw/http_server.hpp"

#include "pkg/base/console.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <chrono>
#include <exception>

namespace vexlo {

namespace http = boost::beast::http;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using boost::asio::ip::tcp;

namespace {

/// Bounds on one request: an upgrade request is a few hundred bytes, and no
/// request of ours carries a body worth keeping.
constexpr std::uint32_t header_limit = 16 * 1024;
constexpr std::uint64_t body_limit = 64 * 1024;

std::string address_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

/// The answer to a request that HTTP itself refuses; the connection closes after it.
constexpr std::string_view bad_request =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";

/// Errors after which accepting can go on once the system has recovered.
bool is_temporary(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  return ec == error::no_descriptors || ec == error::no_buffer_space || ec == error::no_memory ||
         ec == error::connection_aborted || ec == error::connection_reset ||
         ec == error::interrupted || ec == error::try_again;
}

boost::asio::awaitable<void> session(tcp::socket socket, RequestHandler& handler) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  const std::string remote_address = address_text(peer);
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(header_limit);
    parser.body_limit(body_limit);
    auto [read_error, n] =
        co_await http::async_read(socket, buffer, parser, as_tuple(use_awaitable));
    (void)n;
    if (read_error) {
      // A peer that just went away gets no answer; anything else was a
      // request that HTTP cannot accept.
      if (read_error != http::error::end_of_stream && read_error != boost::asio::error::eof &&
          read_error != boost::asio::error::connection_reset) {
        co_await boost::asio::async_write(socket, boost::asio::buffer(bad_request),
                                          as_tuple(use_awaitable));
      }
      break;
    }
    const auto& request = parser.get();
    if (request.version() >= 11 && request.count(http::field::host) == 0) {
      co_await boost::asio::async_write(socket, boost::asio::buffer(bad_request),
                                        as_tuple(use_awaitable));
      break;
    }
    const bool keep_alive = request.keep_alive();
    if (co_await handler(socket, buffer, request, remote_address) == Disposition::taken_over)
      co_return;
    if (!keep_alive) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

} // namespace

Result<HttpServer> HttpServer::listen(boost::asio::io_context& io, const std::string& host,
                                      std::uint16_t port) {
  const std::string address = host + ":" + std::to_string(port);
  const auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return Error("listen tcp " + address + ": " + std::string(op) + ": " + ec.message());
  };
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(host, ec);
  if (ec) return fail("address", ec);
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(ip, port);
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail("socket", ec);
#ifndef _WIN32
  // Lets a restarted gateway bind while old connections linger in TIME_WAIT.
  // On Windows the same option would let another program take the port.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec)
    return fail("setsockopt", ec);
#endif
  if (acceptor.bind(endpoint, ec); ec) return fail("bind", ec);
  if (acceptor.listen(boost::asio::socket_base::max_listen_connections, ec); ec)
    return fail("listen", ec);
  return HttpServer(std::move(acceptor), address);
}

tcp::endpoint HttpServer::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

boost::asio::awaitable<Error> HttpServer::serve(RequestHandler& handler) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
    if (!ec) {
      backoff = std::chrono::milliseconds(0);
      boost::asio::co_spawn(
          executor, session(std::move(socket), handler), [](std::exception_ptr failure) {
            if (!failure) return;
            try {
              std::rethrow_exception(failure);
            } catch (const std::exception& e) {
              console::err(std::string("connection task failed: ") + e.what() + "\n");
            } catch (...) {
              console::err("connection task failed\n");
            }
          });
      continue;
    }
    if (!is_temporary(ec)) co_return Error("accept tcp " + address_ + ": " + ec.message());
    // Out of descriptors or memory: wait for connections to end, then retry.
    backoff =
        std::clamp(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
    boost::asio::steady_timer timer(executor, backoff);
    co_await timer.async_wait(as_tuple(use_awaitable));
  }
}

} // namespace vexlo
