// The gateway host: the virtual network's own host on the switch.
//
// Theory of Operation
//
// The host is a protocol core without I/O or clocks. The shell hands it one
// Ethernet frame at a time from the switch, with the current time; the host
// answers through its `FrameSink` at once, and reports through `poll_at()`
// when its timers next need `poll()`. One steady timer in the shell is all
// the scheduling it needs.
//
// Link and ARP. Frames for another MAC address, frames shorter than an
// Ethernet header and EtherTypes other than IPv4 and ARP are dropped. ARP
// requests are answered only for the host's own address and its virtual
// addresses, always with its own MAC address. Senders inside the subnet are
// learned when they talk to the host or are already known (RFC 826's merge
// rule), so a stranger's broadcast cannot fill the table.
//
// IPv4 in. The header checksum and lengths are checked; any unicast
// destination is the host's (it stands in for the whole Internet), and
// 255.255.255.255 and the subnet's broadcast address are taken as
// broadcasts. Fragments go to the installed `Reassembler`, and are dropped
// while there is none. ICMP echo requests are answered here; UDP and TCP go
// to the installed handlers with their checksums verified, and are dropped
// while there is none.
//
// IPv4 out. `send_ipv4` sends from any source address, but only onto the
// link: to a device inside the subnet, or as a broadcast. A unicast
// destination is resolved with ARP first; while it resolves, its packets wait
// in bounded queues (see arp_cache.hpp) and are sent in order on the reply or
// dropped when the resolution gives up. A packet larger than the MTU is split
// into fragments (RFC 791) unless its DF flag is set.
//
// The host owns its neighbour table and counters; the handlers, the
// reassembler and the sink belong to the caller and must outlive their use.
#pragma once

#include "pkg/base/error.hpp"
#include "virtualnet/stack/arp_cache.hpp"
#include "virtualnet/stack/hooks.hpp"
#include "virtualnet/stack/instant.hpp"
#include "virtualnet/wire/arp.hpp"
#include "virtualnet/wire/ethernet.hpp"
#include "virtualnet/wire/ipv4.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vexlo::stack {

/// How the gateway host is set up; fixed for its life.
struct GatewayHostConfig {
  wire::Ipv4Address address;                        ///< the host's own address
  wire::MacAddress mac;                             ///< the host's MAC address
  std::size_t mtu = 1500;                           ///< largest IP packet it sends
  wire::Ipv4Cidr subnet;                            ///< the on-link prefix, its only route
  std::vector<wire::Ipv4Address> virtual_addresses; ///< further addresses it claims in ARP
  ArpLimits arp;                                    ///< neighbour table bounds
};

/// Why the host let an input frame or an outgoing packet go.
enum class Drop : std::uint8_t {
  short_frame,       ///< shorter than an Ethernet header
  not_for_us,        ///< another MAC address, our own source, or a multicast IP destination
  unknown_ethertype, ///< neither IPv4 nor ARP
  bad_arp,           ///< malformed, not Ethernet/IPv4, or from a group MAC address
  arp_withheld,      ///< a request for an address the host does not claim
  bad_ipv4,          ///< header lengths or version wrong
  bad_ipv4_checksum, ///< header checksum wrong
  bad_source,        ///< a broadcast or multicast source address (RFC 1122, 3.2.1.3)
  fragment,          ///< a fragment, and no reassembler installed
  unknown_protocol,  ///< neither ICMP, UDP nor TCP
  bad_icmp,          ///< too short, bad checksum, or a type the host does not answer
  bad_udp,           ///< length or checksum wrong
  bad_tcp,           ///< length or checksum wrong, or sent to a broadcast address
  no_udp_handler,    ///< UDP with no handler installed
  no_tcp_handler,    ///< TCP with no handler installed
  unroutable,        ///< an answer the host cannot send (see `send_ipv4`)
  arp_queue_full,    ///< an outgoing packet found no room to wait for ARP
  arp_gave_up,       ///< an outgoing packet dropped when its resolution gave up
};

/// Number of `Drop` values.
inline constexpr std::size_t drop_reason_count = static_cast<std::size_t>(Drop::arp_gave_up) + 1;

/// The gateway host's protocol core.
class GatewayHost final : public Ipv4Sender {
public:
  /// A host with `config`, sending its frames to `sink`. Fails when the MTU is
  /// outside 68 (RFC 791) to 65535, or the host's address cannot be a host's.
  static Result<GatewayHost> create(GatewayHostConfig config, FrameSink& sink);

  /// Moves the host; the sink and the installed hooks stay attached.
  GatewayHost(GatewayHost&&) noexcept = default;
  /// Moves the host; the sink and the installed hooks stay attached.
  GatewayHost& operator=(GatewayHost&&) noexcept = default;
  /// Not copyable: two hosts with one neighbour table and one sink would answer twice.
  GatewayHost(const GatewayHost&) = delete;
  /// Not copyable.
  GatewayHost& operator=(const GatewayHost&) = delete;

  /// Handles one frame from the switch. Anything it answers leaves through the
  /// sink before this returns.
  void receive_frame(std::span<const std::uint8_t> frame, Instant now);

  /// Sends an IPv4 packet onto the link from any source address (see `Ipv4Sender`).
  /// A packet larger than the MTU leaves in fragments unless DF is set.
  /// Fails for a source that is a broadcast or multicast address, a destination
  /// outside the subnet or claimed by the host itself, a packet larger than the
  /// MTU with DF set, and a packet that finds no room to wait for ARP.
  Status send_ipv4(const OutboundIpv4& packet, std::span<const std::uint8_t> payload,
                   Instant now) override;

  /// When `poll` is next due: the earliest of the ARP, reassembly and handler timers.
  [[nodiscard]] std::optional<Instant> poll_at() const;
  /// Runs every timer due at `now`.
  void poll(Instant now);

  /// Installs the receiver of UDP datagrams; null removes it.
  void set_udp_handler(UdpHandler* handler) noexcept { udp_handler_ = handler; }
  /// Installs the receiver of TCP segments; null removes it.
  void set_tcp_handler(TcpHandler* handler) noexcept { tcp_handler_ = handler; }
  /// Installs the fragment reassembler; null removes it, and fragments are dropped.
  void set_reassembler(Reassembler* reassembler) noexcept { reassembler_ = reassembler; }

  /// True for the host's own address and its virtual addresses.
  [[nodiscard]] bool claims(wire::Ipv4Address address) const noexcept;
  /// The setup it was made with.
  [[nodiscard]] const GatewayHostConfig& config() const noexcept { return config_; }
  /// How many inputs or outputs were dropped for `reason`.
  [[nodiscard]] std::uint64_t dropped(Drop reason) const noexcept {
    return drops_[static_cast<std::size_t>(reason)];
  }
  /// The neighbour table, for inspection.
  [[nodiscard]] const ArpCache& arp_cache() const noexcept { return arp_; }

private:
  GatewayHost(GatewayHostConfig config, FrameSink& sink);

  void count(Drop reason) noexcept { ++drops_[static_cast<std::size_t>(reason)]; }
  [[nodiscard]] bool is_broadcast(wire::Ipv4Address address) const noexcept;

  void receive_arp(std::span<const std::uint8_t> packet, Instant now);
  void receive_ipv4(std::span<const std::uint8_t> packet, Instant now);
  void deliver_ipv4(const wire::Ipv4Repr& header, std::span<const std::uint8_t> payload,
                    Instant now);
  void receive_icmp(const InboundIpv4& ip, std::span<const std::uint8_t> message, Instant now);
  void receive_udp(const InboundIpv4& ip, std::span<const std::uint8_t> datagram, Instant now);
  void receive_tcp(const InboundIpv4& ip, std::span<const std::uint8_t> segment, Instant now);

  void learn(const wire::ArpRepr& arp, bool addressed_to_us, Instant now);
  void send_arp(wire::ArpOperation operation, wire::MacAddress frame_destination,
                wire::MacAddress target_mac, wire::Ipv4Address target_ip,
                wire::Ipv4Address sender_ip);
  void send_arp_request(wire::Ipv4Address target);
  Status send_frame_to(wire::Ipv4Address destination, bool broadcast,
                       std::vector<std::uint8_t> frame, Instant now);

  GatewayHostConfig config_;
  FrameSink* sink_;
  ArpCache arp_;
  UdpHandler* udp_handler_ = nullptr;
  TcpHandler* tcp_handler_ = nullptr;
  Reassembler* reassembler_ = nullptr;
  std::uint16_t next_identification_ = 1;
  std::array<std::uint64_t, drop_reason_count> drops_{};
};

} // namespace vexlo::stack
