// The seams between the gateway host's IP core and what plugs into it.
//
// Frames leave through a `FrameSink`. Transport protocols arrive through
// `UdpHandler` and `TcpHandler`, which the services and the forwarder
// implement; they answer through an `Ipv4Sender`, from any source address.
// Fragments go to a `Reassembler` when one is installed. Every hook runs on
// the caller's thread, inside the call that delivered the packet or the
// timer tick, and must not call back into the host's input (`receive_frame`)
// from there; sending is allowed.
#pragma once

#include "pkg/base/error.hpp"
#include "virtualnet/stack/instant.hpp"
#include "virtualnet/wire/ipv4.hpp"
#include "virtualnet/wire/tcp.hpp"
#include "virtualnet/wire/udp.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vexlo::stack {

/// Where the host's frames go: the switch, or a capture decorator in front of it.
class FrameSink {
public:
  virtual ~FrameSink() = default;
  /// Takes one whole Ethernet frame. The bytes are valid only during the call.
  virtual void send_frame(std::span<const std::uint8_t> frame) = 0;
};

/// The IPv4 header fields a sender chooses; the host fills in the rest.
struct OutboundIpv4 {
  wire::Ipv4Address source;      ///< any address, not only the host's own
  wire::Ipv4Address destination; ///< a device in the subnet, or a broadcast address
  wire::IpProtocol protocol{};   ///< protocol of the payload
  std::uint8_t ttl = 64;         ///< Time to Live
  bool dont_fragment = false;    ///< DF flag
};

/// An IPv4 packet that passed the host's checks, as the transport hooks see it.
struct InboundIpv4 {
  wire::Ipv4Repr header;  ///< addresses, protocol, TTL, identification
  bool broadcast = false; ///< sent to 255.255.255.255 or the subnet's broadcast address
};

/// Sends IPv4 packets out of the gateway host.
class Ipv4Sender {
public:
  virtual ~Ipv4Sender() = default;
  /// Wraps `payload` (a whole transport message, checksum filled for
  /// `packet`'s addresses) in an IPv4 header and an Ethernet frame, and sends
  /// it, or queues it until the destination's MAC address is known. Fails when
  /// the packet cannot leave: no route, larger than the MTU, or no room to wait.
  virtual Status send_ipv4(const OutboundIpv4& packet, std::span<const std::uint8_t> payload,
                           Instant now) = 0;
};

/// Timers of a hook, folded into the host's own `poll_at`.
class TimedHook {
public:
  virtual ~TimedHook() = default;
  /// When the hook next needs `poll`, or nothing.
  [[nodiscard]] virtual std::optional<Instant> poll_at() const { return std::nullopt; }
  /// Runs the timers due at `now`.
  virtual void poll(Instant now, Ipv4Sender& out) {
    (void)now;
    (void)out;
  }
};

/// Receives UDP datagrams: the DHCP and DNS services, then the forwarder.
class UdpHandler : public TimedHook {
public:
  /// A datagram whose length and checksum passed. `datagram` is valid only during the call.
  virtual void on_udp(const InboundIpv4& ip, const wire::UdpView& datagram, Instant now,
                      Ipv4Sender& out) = 0;
};

/// Receives TCP segments: the host's connections, then the forwarder.
class TcpHandler : public TimedHook {
public:
  /// A unicast segment whose header length and checksum passed. `segment` is
  /// valid only during the call.
  virtual void on_tcp(const InboundIpv4& ip, const wire::TcpView& segment, Instant now,
                      Ipv4Sender& out) = 0;
};

/// Joins IPv4 fragments (RFC 791, RFC 815) into whole datagrams, within its
/// own bounds on memory and time.
class Reassembler {
public:
  virtual ~Reassembler() = default;
  /// Takes one fragment whose header passed the host's checks. Returns the
  /// whole datagram, a valid IPv4 packet that is not a fragment, once this
  /// fragment completes it.
  virtual std::optional<std::vector<std::uint8_t>> add_fragment(const wire::Ipv4View& fragment,
                                                                Instant now) = 0;
  /// When the oldest incomplete datagram expires, or nothing.
  [[nodiscard]] virtual std::optional<Instant> poll_at() const = 0;
  /// Drops the incomplete datagrams that expired by `now`.
  virtual void poll(Instant now) = 0;
};

} // namespace vexlo::stack
