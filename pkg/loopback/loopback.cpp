#include "pkg/loopback/loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <utility>

namespace vexlo::loopback {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Completion token that hands the error code back in a tuple instead of throwing, so each step can
// branch on it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Closing is best effort: the socket is being given up either way.
void discard(tcp::socket& socket) {
  error_code ignored;
  socket.close(ignored);
}

void discard(tcp::acceptor& acceptor) {
  error_code ignored;
  acceptor.close(ignored);
}

Status open_listener(tcp::acceptor& acceptor) {
  // Port 0 lets the system choose a free port; the chosen port is read back with local_endpoint.
  const tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
  error_code ec;
  acceptor.open(any_port.protocol(), ec);
  if (!ec) acceptor.bind(any_port, ec);
  // Each call runs only if the earlier ones succeeded, so ec holds the first failure.
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    discard(acceptor);
    return Error("cannot listen on " + endpoint_text(any_port) + ": " + ec.message());
  }
  return {};
}

} // namespace

asio::awaitable<Result<LoopbackPair>> ConnLoopback() {
  const auto executor = co_await asio::this_coro::executor;

  tcp::acceptor listener(executor);
  if (Status listening = open_listener(listener); !listening) {
    co_return listening.error();
  }
  error_code ec;
  const tcp::endpoint listen_endpoint = listener.local_endpoint(ec);
  if (ec) {
    discard(listener);
    co_return Error("cannot read the listener's address: " + ec.message());
  }

  // The listener's backlog completes the handshake, so the dial finishes before the accept.
  tcp::socket switch_end(executor);
  auto [dial_ec] = co_await switch_end.async_connect(listen_endpoint, use_tuple);
  if (dial_ec) {
    discard(switch_end);
    discard(listener);
    co_return Error("cannot dial " + endpoint_text(listen_endpoint) + ": " + dial_ec.message());
  }

  auto [accept_ec, relay_end] = co_await listener.async_accept(use_tuple);
  // The listener is closed whether the accept worked or not, so no further connection can arrive.
  discard(listener);
  if (accept_ec) {
    discard(switch_end);
    co_return Error("cannot accept on " + endpoint_text(listen_endpoint) + ": " +
                    accept_ec.message());
  }

  // Anyone on this computer could have connected in the moment the port was open.
  error_code local_ec;
  error_code remote_ec;
  const tcp::endpoint dialled_from = switch_end.local_endpoint(local_ec);
  const tcp::endpoint accepted_from = relay_end.remote_endpoint(remote_ec);
  if (local_ec || remote_ec || dialled_from != accepted_from) {
    discard(switch_end);
    discard(relay_end);
    if (local_ec || remote_ec) {
      co_return Error("cannot read the pair's addresses: " +
                      (local_ec ? local_ec : remote_ec).message());
    }
    co_return Error("accepted connection from " + endpoint_text(accepted_from) +
                    " is not the one dialled from " + endpoint_text(dialled_from));
  }

  error_code switch_nodelay_ec;
  error_code relay_nodelay_ec;
  switch_end.set_option(tcp::no_delay(true), switch_nodelay_ec);
  relay_end.set_option(tcp::no_delay(true), relay_nodelay_ec);
  if (switch_nodelay_ec || relay_nodelay_ec) {
    discard(switch_end);
    discard(relay_end);
    co_return Error("cannot switch off segment coalescing: " +
                    (switch_nodelay_ec ? switch_nodelay_ec : relay_nodelay_ec).message());
  }

  // Moved out, so the caller owns both sockets.
  co_return LoopbackPair{std::move(switch_end), std::move(relay_end)};
}

} // namespace vexlo::loopback
