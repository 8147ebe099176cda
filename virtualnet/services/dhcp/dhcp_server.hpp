// The virtual network's DHCP server.
//
// Theory of Operation
//
// The server is a UDP handler of the gateway host for port 67, whatever the
// destination address: the limited broadcast, the gateway's own address or any
// other. It keeps no state of its own beyond its settings; everything a device
// owns lives in the address pool, which outlives every connection.
//
// Each datagram is handled to the end inside `on_udp`:
//
//   datagram -> first 4096 bytes -> DhcpRepr::parse ----(malformed)----> dropped, silently
//            -> pool.address_for(chaddr)            ----(pool full)----> error line, no reply
//            -> reply: header from the request, yiaddr from the pool, fixed options
//            -> by option 53: DISCOVER -> OFFER, REQUEST -> ACK, else error line, no reply
//            -> emit (300 bytes or more) -> UDP from gateway:67 -> Ipv4Sender
//
// The lease is taken before the message type is looked at, so even a RELEASE
// leaves its sender holding an address. A REQUEST is acknowledged with the
// pool's address whatever it asks for (option 50, ciaddr) and whichever server
// it names (option 54): with one address per MAC address there is nothing to
// refuse, and a NAK would only send the device back to DISCOVER for the same
// answer.
//
// A device without an address (source 0.0.0.0) cannot be reached by unicast:
// the gateway host resolves destinations by ARP, and a device answers ARP only
// for an address it has configured. Its reply therefore goes to
// 255.255.255.255, which every switch port receives. A device with an address
// (a renewal) gets its reply at that address and port alone.
//
// Failures that the console must show go through the error log given at
// construction, one line each, by default the levelled logging facility.
#pragma once

#include "pkg/base/error.hpp"
#include "pkg/logging/log.hpp"
#include "virtualnet/services/dhcp/address_pool.hpp"
#include "virtualnet/services/dhcp/dhcp_message.hpp"
#include "virtualnet/stack/hooks.hpp"
#include "virtualnet/wire/ipv4_address.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::dhcp {

/// What the server announces, taken once from the network settings.
struct DhcpServerConfig {
  wire::Ipv4Cidr subnet;     ///< gives the subnet mask (option 1)
  wire::Ipv4Address gateway; ///< router, DNS server, server identifier; source of replies
  std::uint16_t mtu = 1500;  ///< interface MTU (option 26)
  std::vector<std::string> search_domains; ///< domain search list (option 119), in order
};

/// Receives one console line of the error level.
using ErrorLog = std::function<void(std::string_view line)>;

/// Error lines to the levelled logging facility, as the running gateway writes them.
[[nodiscard]] inline ErrorLog console_error_log() {
  return [](std::string_view line) { logging::error(line); };
}

/// `names` as the value of option 119: each name as length-prefixed labels
/// ending in a zero byte, no compression (RFC 3397). A trailing dot is
/// optional. Fails on an empty label or one over 63 bytes, or a name over
/// 255 bytes in wire form (RFC 1035, section 2.3.4).
[[nodiscard]] Result<std::vector<std::uint8_t>>
encode_search_domains(const std::vector<std::string>& names);

/// The DHCP server: OFFER for DISCOVER, ACK for REQUEST, from the address pool.
class DhcpServer final : public stack::UdpHandler {
public:
  /// The UDP port the server listens on.
  static constexpr std::uint16_t server_port = 67;
  /// The longest datagram read; the rest of a longer one is cut off.
  static constexpr std::size_t read_buffer_len = 4096;
  /// Lease time announced in option 51. Leases never end, so it is a number only.
  static constexpr std::uint32_t lease_seconds = 3600;

  /// A server over `pool`, which must outlive it. Fails when a search domain
  /// cannot be written as a DNS name.
  static Result<DhcpServer> create(DhcpServerConfig config, AddressPool& pool,
                                   ErrorLog error_log = console_error_log());

  /// Answers a DHCP datagram to port 67; datagrams to other ports are left alone.
  void on_udp(const stack::InboundIpv4& ip, const wire::UdpView& datagram, stack::Instant now,
              stack::Ipv4Sender& out) override;

private:
  DhcpServer(DhcpServerConfig config, AddressPool& pool, ErrorLog error_log,
             std::vector<std::uint8_t> search_option);

  [[nodiscard]] DhcpRepr reply_to(const DhcpRepr& request, wire::Ipv4Address client,
                                  MessageType type) const;

  DhcpServerConfig config_;
  AddressPool* pool_;
  ErrorLog error_log_;
  std::vector<std::uint8_t> search_option_;
};

} // namespace vexlo::dhcp
