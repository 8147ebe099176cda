// Outbound TCP: the devices' connections to anything that is not a service
// of the gateway host, carried out through the computer's own sockets.
//
// Theory of Operation
//
// The forwarder is the TCP layer's unclaimed listener. A device's SYN is held
// while the computer connects to the flow's target (flow_policy.hpp): the
// device's connect succeeds exactly when the computer's does — the held SYN
// is then accepted, and the SYN-ACK comes from the address and port the
// device asked for — and is refused with a RST when it fails, after as long
// as the computer took. At most `max_pending` attempts wait at once in the
// whole network; a SYN beyond them is dropped unanswered, and the device's
// retransmission tries again. The layer ignores repeats of a held SYN.
//
// An accepted connection is handed to a `TcpRelay`, which the forwarder owns
// until the relay reports that both sides are over. The computer's socket
// keeps TCP keep-alive at a 60-second period, so a vanished destination is
// noticed even when the device stays silent.
#pragma once

#include "virtualnet/nat/flow_policy.hpp"
#include "virtualnet/nat/tcp_relay.hpp"
#include "virtualnet/tcp/tcp_layer.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_set>

namespace vexlo::nat {

/// Receives one error-level console line.
using ErrorLine = std::function<void(std::string_view line)>;

/// What the forwarders need from the network.
struct ForwarderContext {
  boost::asio::any_io_executor executor; ///< the network thread's executor
  tcp::TcpLayer* layer = nullptr;        ///< the gateway host's TCP
  std::function<void()> flush;           ///< flushes the layer and re-arms the network's timer
  std::function<stack::Instant()> clock; ///< the network thread's clock
  ErrorLine error_line;                  ///< error-level console lines
};

/// Period of the computer-side sockets' keep-alive.
inline constexpr std::chrono::seconds keepalive_period{60};

/// Carries the devices' outbound TCP connections.
class TcpForwarder final : public tcp::Listener {
public:
  /// Connection attempts that may wait for the computer at once.
  static constexpr std::size_t max_pending = 10;

  /// A forwarder translating destinations through `table`.
  TcpForwarder(ForwarderContext context, AddressTranslation table);
  ~TcpForwarder() override;
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  Verdict on_syn(tcp::TcpLayer& layer, const tcp::FourTuple& tuple, stack::Instant now) override;

  /// Attempts waiting for the computer's connect.
  [[nodiscard]] std::size_t pending() const noexcept { return pending_; }
  /// Connections being relayed.
  [[nodiscard]] std::size_t relays() const noexcept { return relays_.size(); }

private:
  void connected(const tcp::FourTuple& tuple, boost::asio::ip::tcp::socket socket,
                 const boost::system::error_code& ec);

  ForwarderContext context_;
  AddressTranslation table_;
  std::size_t pending_ = 0;
  std::unordered_set<std::shared_ptr<TcpRelay>> relays_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace vexlo::nat
