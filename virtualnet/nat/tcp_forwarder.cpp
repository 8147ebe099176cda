/*
 * Carries each device's outbound TCP attempt through a computer-side socket. `on_syn` picks the
 * target with `decide_flow`, holds the SYN and starts an asynchronous connect. `connected` then
 * either refuses the held attempt or accepts it and attaches a `TcpRelay`, which `relays_` owns
 * until its done hook runs. `pending_` counts the connects in flight between the two calls, and
 * `alive_` stops handlers that outlive the forwarder.
 */
#include "virtualnet/nat/tcp_forwarder.hpp"

#include "pkg/platform/keepalive.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <string>

namespace vexlo::nat {
namespace {

std::string endpoint_text(const tcp::Endpoint& endpoint) {
  std::string text = endpoint.address.to_string();
  text += ':';
  text += std::to_string(endpoint.port);
  return text;
}

} // namespace

TcpForwarder::TcpForwarder(ForwarderContext context, AddressTranslation table)
    : context_(std::move(context)), table_(std::move(table)) {}

TcpForwarder::~TcpForwarder() {
  *alive_ = false;
}

// The pending limit is checked before the policy, so once 10 attempts are waiting, even a
// link-local SYN is dropped rather than refused. `tuple.local` is the address and port the device
// dialled; the computer connects to its translated address on the same port.
tcp::Listener::Verdict TcpForwarder::on_syn(tcp::TcpLayer& layer, const tcp::FourTuple& tuple,
                                            stack::Instant now) {
  (void)layer;
  (void)now;
  if (pending_ >= max_pending) return Verdict::drop;
  const FlowDecision decision = decide_flow(FlowProtocol::tcp, tuple.local.address, table_);
  if (decision.action != FlowDecision::Action::forward) return Verdict::refuse;

  ++pending_;
  // The socket lives in a shared pointer that the handler captures, so it outlives this call until
  // the connect completes. `hold` leaves the SYN unanswered in the meantime.
  auto socket = std::make_shared<boost::asio::ip::tcp::socket>(context_.executor);
  const boost::asio::ip::tcp::endpoint target(boost::asio::ip::address_v4(decision.target.to_u32()),
                                              tuple.local.port);
  socket->async_connect(target,
                        [this, alive = alive_, tuple, socket](const boost::system::error_code& ec) {
                          if (!*alive) return;
                          connected(tuple, std::move(*socket), ec);
                        });
  return Verdict::hold;
}

void TcpForwarder::connected(const tcp::FourTuple& tuple, boost::asio::ip::tcp::socket socket,
                             const boost::system::error_code& ec) {
  // Decremented on both outcomes, which frees a slot for the next SYN.
  --pending_;
  const stack::Instant now = context_.clock();
  if (ec) {
    // The device sees its connection refused, as the computer's was.
    context_.layer->refuse(tuple, now);
    context_.flush();
    return;
  }
  (void)platform::set_keepalive(socket.native_handle(), keepalive_period);

  TcpRelay::Hooks hooks;
  hooks.flush = context_.flush;
  hooks.done = [this, alive = alive_](const std::shared_ptr<TcpRelay>& relay) {
    if (*alive) relays_.erase(relay);
  };
  hooks.not_established = [error_line = context_.error_line, tuple](tcp::CloseReason reason) {
    // A device that refused the connection itself needs no line.
    if (reason == tcp::CloseReason::reset || reason == tcp::CloseReason::refused) return;
    if (error_line)
      error_line("cannot complete the connection of " + endpoint_text(tuple.remote) + " to " +
                 endpoint_text(tuple.local) + ": " + std::string(tcp::to_string(reason)));
  };
  auto relay = std::make_shared<TcpRelay>(std::move(socket), std::move(hooks));
  tcp::Connection* connection = context_.layer->accept(tuple, *relay, now);
  if (connection == nullptr) return; // the attempt vanished: the socket closes with the relay
  relays_.insert(relay);
  // `false`: the device has not yet completed its handshake, so a close before that point reports
  // through not_established.
  relay->start(*connection, false);
  context_.flush();
}

} // namespace vexlo::nat
