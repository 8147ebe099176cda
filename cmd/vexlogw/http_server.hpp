// The local HTTP listener.
//
// Listens on one address (127.0.0.1 and the listen port), runs each accepted
// TCP connection on a task of its own, and hands every request, whatever its
// method and path, to the one request handler. Requests that HTTP itself
// refuses (malformed, or HTTP/1.1 without a Host header) are answered here
// and never reach the handler. No read, write or idle time limits apply.
#pragma once

#include "cmd/vexlogw/admission.hpp"
#include "pkg/base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace vexlo {

/// A listening socket on one address, ready to serve.
class HttpServer {
public:
  /// Opens the listener on `host`:`port`. The error names the address and
  /// carries the system's message.
  static Result<HttpServer> listen(boost::asio::io_context& io, const std::string& host,
                                   std::uint16_t port);

  /// The address actually bound (the system picks the port for port 0).
  [[nodiscard]] boost::asio::ip::tcp::endpoint local_endpoint() const;

  /// Accepts connections and serves each on its own task until accepting
  /// fails for good; returns that failure.
  boost::asio::awaitable<Error> serve(RequestHandler& handler);

private:
  explicit HttpServer(boost::asio::ip::tcp::acceptor acceptor, std::string address)
      : acceptor_(std::move(acceptor)), address_(std::move(address)) {}

  boost::asio::ip::tcp::acceptor acceptor_;
  std::string address_;
};

} // namespace vexlo
