#include "cmd/vexlogw/vsock_backend.hpp"

#include "cmd/vexlogw/relay.hpp"
#include "pkg/loopback/loopback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace vexlo {

Status VsockBackend::Setup(Context& ctx) {
  auto network = vnet::VirtualNetwork::create(ctx.io, config_);
  if (!network) return network.error().wrap("error creating network ");
  vn_ = std::move(network.value());
  return {};
}

boost::asio::awaitable<Status> VsockBackend::HandleConnection(Context& ctx, ws::Connection& conn,
                                                              std::string remoteAddr) {
  auto pair = co_await loopback::ConnLoopback();
  if (!pair) co_return pair.error().wrap("pipe creation failed: ");

  // The port lives on a task of its own until its stream ends; it closes the
  // switch end itself, so closing the relay end below ends it.
  // Its result is the cause of the port's end, which the switch has logged.
  auto port = [](vnet::Switch& sw,
                 boost::asio::ip::tcp::socket stream) -> boost::asio::awaitable<void> {
    (void)co_await sw.attach(std::move(stream), std::string(vnet::link_protocol));
  };
  boost::asio::co_spawn(ctx.io, port(vn_->network_switch(), std::move(pair->switch_end)),
                        boost::asio::detached);
  Status relayed = co_await handleWebSocketCommunication(ctx, conn, pair->relay_end, remoteAddr);
  boost::system::error_code ignored;
  pair->relay_end.close(ignored);
  co_return relayed;
}

} // namespace vexlo
