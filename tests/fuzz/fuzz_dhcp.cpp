// Arbitrary bytes into the DHCP codec and the DHCP server.
//
// The codec must give back what it parsed: a parsed message, emitted and
// parsed again, is the same message. The server gets the input as the payload
// of a datagram to port 67, once from an unconfigured device and once from a
// configured one, and then again with a different client hardware address each
// time, so that a small pool runs out. Whatever it sends must be a reply a
// device can take: a well-formed BOOTREPLY of at least 300 bytes from the
// gateway's port 67, carrying an address of the subnet, an OFFER or an ACK.
#include "virtualnet/services/dhcp/dhcp_server.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

namespace {

using namespace vexlo;

constexpr wire::Ipv4Address gateway_ip(10, 13, 37, 1);
const wire::Ipv4Cidr subnet(wire::Ipv4Address(10, 13, 37, 0), 28);

void require(bool condition) {
  if (!condition) std::abort();
}

class CheckingSender : public stack::Ipv4Sender {
public:
  Status send_ipv4(const stack::OutboundIpv4& packet, std::span<const std::uint8_t> payload,
                   stack::Instant) override {
    require(packet.source == gateway_ip && packet.protocol == wire::IpProtocol::udp);
    require(packet.destination == expected_destination);
    const auto udp = wire::UdpView::checked(payload);
    require(udp && udp->length() == payload.size());
    require(udp->verify_checksum(packet.source, packet.destination));
    require(udp->source_port() == 67 && udp->destination_port() == expected_port);
    require(udp->payload().size() >= dhcp::DhcpRepr::min_len);
    const auto reply = dhcp::DhcpRepr::parse(udp->payload());
    require(reply.has_value() && reply->op == 2);
    require(subnet.contains(reply->yiaddr));
    const std::uint8_t type = reply->message_type();
    require(type == 2 || type == 5);
    ++replies;
    return {};
  }

  wire::Ipv4Address expected_destination;
  std::uint16_t expected_port = 0;
  int replies = 0;
};

void deliver(dhcp::DhcpServer& server, CheckingSender& sender, wire::Ipv4Address source,
             std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> udp(wire::UdpRepr::buffer_len(message.size()));
  const wire::Ipv4Address destination = wire::Ipv4Address::broadcast();
  wire::UdpRepr{68, 67}.emit(udp, source, destination, message);
  stack::InboundIpv4 ip;
  ip.header.source = source;
  ip.header.destination = destination;
  ip.header.protocol = wire::IpProtocol::udp;
  ip.header.payload_len = udp.size();
  ip.broadcast = true;
  sender.expected_destination = source.is_unspecified() ? destination : source;
  sender.expected_port = 68;
  server.on_udp(ip, *wire::UdpView::checked(udp), stack::Instant{}, sender);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (size > wire::UdpView::max_payload_len) return 0;

  if (const auto message = dhcp::DhcpRepr::parse(input)) {
    const auto bytes = message->emit();
    if (bytes) {
      require(bytes->size() == message->buffer_len() && bytes->size() >= 300);
      const auto again = dhcp::DhcpRepr::parse(*bytes);
      require(again && *again == *message);
    }
  }

  dhcp::AddressPool pool(subnet, {gateway_ip, wire::Ipv4Address(10, 13, 37, 14)});
  pool.reserve(gateway_ip, "42:13:37:55:aa:01");
  pool.reserve(wire::Ipv4Address(10, 13, 37, 2), "24:0a:c4:00:01:10");
  int lines = 0;
  auto server = dhcp::DhcpServer::create({subnet, gateway_ip, 1500, {"vexlo.internal"}}, pool,
                                         [&lines](std::string_view line) {
                                           require(line.starts_with("dhcp: "));
                                           ++lines;
                                         });
  require(server.ok());
  CheckingSender sender;
  deliver(*server, sender, wire::Ipv4Address::unspecified(), input);
  deliver(*server, sender, wire::Ipv4Address(10, 13, 37, 3), input);

  // New hardware addresses until the /28 runs out (11 free addresses).
  std::vector<std::uint8_t> copy(input.begin(), input.end());
  if (copy.size() > dhcp::DhcpRepr::chaddr_offset) {
    for (std::uint8_t i = 1; i <= 16; ++i) {
      copy[dhcp::DhcpRepr::chaddr_offset] =
          static_cast<std::uint8_t>(input[dhcp::DhcpRepr::chaddr_offset] ^ i);
      deliver(*server, sender, wire::Ipv4Address::unspecified(), copy);
    }
  }
  require(pool.lease_count() <= 2 + 11);
  // A parsed message gets a reply or a line, never neither.
  if (dhcp::DhcpRepr::parse(input.first(std::min<std::size_t>(size, 4096)))) {
    require(sender.replies + lines >= 2);
  }
  return 0;
}
