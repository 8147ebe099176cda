// Outbound UDP: the devices' datagrams to anything that is not a service of
// the gateway host, carried through sockets of the computer.
//
// Theory of Operation
//
// The forwarder is the unclaimed handler of the gateway host's UDP ports.
// Datagrams travel in associations, one for each pair of ends (the device's
// address and port, the destination it used). An association's first
// datagram passes the flow decision (flow_policy.hpp) and opens a UDP socket
// on the computer, connected to the translated destination; every datagram
// of the pair goes out on it, and every datagram that arrives on it goes to
// the device from the address and port the device used, fragmented when it
// is larger than the MTU.
//
// An association ends after 90 seconds without a datagram either way, or when
// a receive on its socket fails; a later datagram of the same pair starts a
// new one, with a new socket and so a new source port on the computer. A
// destination that answers with ICMP port unreachable shows up on a connected
// socket as a refused receive; that is no failure here, and the association
// simply waits out its time. Associations are bounded in number; a datagram
// that would need one more is dropped.
//
// Expiry runs from the gateway host's timer (`poll_at`, `poll`); replies
// come back on the socket's completion handlers and are sent through the
// network's deferred sender.
#pragma once

#include "virtualnet/nat/flow_policy.hpp"
#include "virtualnet/nat/tcp_forwarder.hpp"
#include "virtualnet/stack/hooks.hpp"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace vexlo::nat {

/// Sends through the gateway host outside a hook call, then re-arms the network's timer.
using DeferredSend =
    std::function<void(const std::function<void(stack::Ipv4Sender&, stack::Instant)>&)>;

/// Sends one UDP datagram from `source` to `destination` through `out`; the
/// error is what the host reported.
Status send_udp(stack::Ipv4Sender& out, stack::Instant now, wire::Ipv4Address source,
                std::uint16_t source_port, wire::Ipv4Address destination,
                std::uint16_t destination_port, std::span<const std::uint8_t> payload);

/// The largest UDP payload an IPv4 datagram carries.
inline constexpr std::size_t max_udp_payload = 65507;
/// Silence after which an association ends.
inline constexpr std::chrono::seconds udp_idle_timeout{90};

/// Carries the devices' outbound UDP.
class UdpForwarder final : public stack::UdpHandler {
public:
  /// Associations that may exist at once.
  static constexpr std::size_t max_associations = 4096;

  /// A forwarder translating destinations through `table`.
  UdpForwarder(boost::asio::any_io_executor executor, DeferredSend send, ErrorLine error_line,
               AddressTranslation table);
  ~UdpForwarder() override;
  UdpForwarder(const UdpForwarder&) = delete;
  UdpForwarder& operator=(const UdpForwarder&) = delete;

  void on_udp(const stack::InboundIpv4& ip, const wire::UdpView& datagram, stack::Instant now,
              stack::Ipv4Sender& out) override;
  [[nodiscard]] std::optional<stack::Instant> poll_at() const override;
  void poll(stack::Instant now, stack::Ipv4Sender& out) override;

  /// Associations alive.
  [[nodiscard]] std::size_t associations() const noexcept { return associations_.size(); }

private:
  struct Association;
  // Device address and port, then the destination address and port it used.
  using Key = std::tuple<std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t>;

  void receive(const std::shared_ptr<Association>& association);
  void forget(const Key& key);

  boost::asio::any_io_executor executor_;
  DeferredSend send_;
  ErrorLine error_line_;
  AddressTranslation table_;
  std::map<Key, std::shared_ptr<Association>> associations_;
  std::optional<stack::Instant> next_expiry_; // no association expires before this
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(max_udp_payload + 1);
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace vexlo::nat
