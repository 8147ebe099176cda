// Arbitrary frames into the gateway host, and every wire parser over the same bytes.
//
// The input is one Ethernet frame from a device. Before it arrives, the host
// has packets waiting for the ARP resolution of a few devices, so a reply in
// the input releases them; the UDP and TCP handlers answer whatever reaches
// them from the address the device used, so the send path sees addresses
// taken from the input. The frame arrives twice, the second time after the
// host may have learned from the first, and then time runs past every ARP
// and reassembly deadline. Beyond not crashing, every frame the host sends
// must be well formed, and no timer may stay due after `poll`.
#include "gateway_frames.hpp"
#include "virtualnet/stack/gateway_host.hpp"
#include "virtualnet/stack/reassembly.hpp"
#include "virtualnet/wire/wire.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using namespace vexlo;
using namespace std::chrono_literals;

constexpr wire::Ipv4Address gateway_ip(10, 13, 37, 1);
using fuzz::gateway_mac;
using fuzz::mtu;
using fuzz::require;

// What the host sends must be something a device's stack could take.
class CheckingSink : public stack::FrameSink {
public:
  void send_frame(std::span<const std::uint8_t> frame) override {
    const wire::EthernetView ethernet = fuzz::gateway_frame(frame);
    const wire::MacAddress destination = ethernet.destination();
    require(destination.is_unicast() || destination.is_broadcast());
    if (ethernet.ethertype() == wire::EtherType::arp) {
      (void)fuzz::gateway_arp(ethernet);
      return;
    }
    const wire::Ipv4View ip = fuzz::gateway_ipv4(ethernet);
    require(!ip.source().is_broadcast() && !ip.source().is_multicast());
    require(destination.is_broadcast() || ip.destination().to_u32() >> 8 == 0x0A0D25);
    if (ip.protocol() == wire::IpProtocol::icmp) {
      const auto icmp = wire::Icmpv4View::checked(ip.payload());
      require(icmp && icmp->verify_checksum());
    }
  }
};

// Sends the datagram's payload back to where it came from.
class EchoUdp : public stack::UdpHandler {
public:
  void on_udp(const stack::InboundIpv4& ip, const wire::UdpView& datagram, stack::Instant now,
              stack::Ipv4Sender& out) override {
    const wire::UdpRepr reply{datagram.destination_port(), datagram.source_port()};
    std::vector<std::uint8_t> bytes(wire::UdpRepr::buffer_len(datagram.payload().size()));
    reply.emit(bytes, ip.header.destination, ip.header.source, datagram.payload());
    (void)out.send_ipv4({ip.header.destination, ip.header.source, wire::IpProtocol::udp}, bytes,
                        now);
  }
};

// Answers every segment with a reset carrying the parsed options back.
class ResetTcp : public stack::TcpHandler {
public:
  void on_tcp(const stack::InboundIpv4& ip, const wire::TcpView& segment, stack::Instant now,
              stack::Ipv4Sender& out) override {
    const auto parsed = wire::TcpRepr::parse(segment, ip.header.source, ip.header.destination);
    require(parsed.has_value() == wire::TcpOptions::parse(segment.options()).has_value());
    wire::TcpRepr reset;
    reset.source_port = segment.destination_port();
    reset.destination_port = segment.source_port();
    reset.ack_number = segment.seq_number() + 1;
    reset.flags = wire::TcpFlags(wire::TcpFlags::rst | wire::TcpFlags::ack);
    if (parsed) reset.options = parsed->options;
    std::vector<std::uint8_t> bytes(reset.buffer_len(0));
    reset.emit(bytes, ip.header.destination, ip.header.source, {});
    (void)out.send_ipv4({ip.header.destination, ip.header.source, wire::IpProtocol::tcp}, bytes,
                        now);
  }
};

// Every parser over `bytes` as if it began with its header, with round trips
// where a representation exists.
void parse_everything(std::span<const std::uint8_t> bytes) {
  if (const auto arp = wire::ArpView::checked(bytes)) {
    if (const auto repr = wire::ArpRepr::parse(*arp)) {
      std::vector<std::uint8_t> out(wire::ArpRepr::buffer_len());
      repr->emit(out);
      require(wire::ArpRepr::parse(*wire::ArpView::checked(out)) == repr);
    }
  }
  if (const auto ip = wire::Ipv4View::checked(bytes)) {
    require(ip->header_len() + ip->payload().size() == ip->total_len());
    if (const auto repr = wire::Ipv4Repr::parse(*ip)) {
      std::vector<std::uint8_t> out(wire::Ipv4Repr::buffer_len() + repr->payload_len);
      repr->emit(out);
      require(wire::Ipv4Repr::parse(*wire::Ipv4View::checked(out)) == repr);
    }
  }
  if (const auto icmp = wire::Icmpv4View::checked(bytes)) {
    (void)wire::icmpv4_type_name(icmp->type());
    if (const auto echo = wire::Icmpv4EchoRepr::parse(*icmp)) {
      std::vector<std::uint8_t> out(echo->buffer_len());
      echo->emit(out);
      // Equal but for the checksum, which has two forms when the rest sums to
      // negative zero; ours must verify.
      require(wire::Icmpv4View::checked(out)->verify_checksum());
      out[wire::Icmpv4View::checksum_offset] = bytes[wire::Icmpv4View::checksum_offset];
      out[wire::Icmpv4View::checksum_offset + 1] = bytes[wire::Icmpv4View::checksum_offset + 1];
      require(std::equal(out.begin(), out.end(), bytes.begin()));
    }
  }
  const wire::Ipv4Address a(10, 13, 37, 2);
  const wire::Ipv4Address b(8, 8, 8, 8);
  if (const auto udp = wire::UdpView::checked(bytes)) {
    require(udp->payload().size() + wire::UdpView::header_len == udp->length());
    (void)wire::UdpRepr::parse(*udp, a, b);
  }
  if (const auto tcp = wire::TcpView::checked(bytes)) {
    if (const auto options = wire::TcpOptions::parse(tcp->options())) {
      std::vector<std::uint8_t> out(options->buffer_len());
      require(out.size() <= wire::TcpOptions::max_len && out.size() % 4 == 0);
      options->emit(out);
      const auto again = wire::TcpOptions::parse(out);
      require(again && again->mss == options->mss && again->timestamp == options->timestamp &&
              again->window_scale == options->window_scale &&
              again->sack_permitted == options->sack_permitted);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  parse_everything(input);
  if (const auto ethernet = wire::EthernetView::checked(input)) {
    parse_everything(ethernet->payload());
  }

  stack::GatewayHostConfig config;
  config.address = gateway_ip;
  config.mac = gateway_mac;
  config.mtu = mtu;
  config.subnet = wire::Ipv4Cidr(wire::Ipv4Address(10, 13, 37, 0), 24);
  config.virtual_addresses = {wire::Ipv4Address(10, 13, 37, 254)};
  config.arp.max_queued_per_address = 2;
  CheckingSink sink;
  auto host = stack::GatewayHost::create(config, sink);
  require(host.ok());
  EchoUdp udp;
  ResetTcp tcp;
  host->set_udp_handler(&udp);
  host->set_tcp_handler(&tcp);
  stack::FragmentReassembler reassembler({.max_datagrams = 2, .max_buffered_bytes = 4096});
  host->set_reassembler(&reassembler);

  const stack::Instant t0 = stack::Instant{} + 1h;
  const std::uint8_t waiting[] = {1, 2, 3, 4};
  for (std::uint8_t last : {2, 3, 4}) {
    (void)host->send_ipv4({gateway_ip, wire::Ipv4Address(10, 13, 37, last), wire::IpProtocol::udp},
                          waiting, t0);
  }

  host->receive_frame(input, t0);
  host->receive_frame(input, t0 + 500ms);
  for (stack::Instant now = t0 + 1s; now <= t0 + 35s; now += 1s) {
    host->poll(now);
    const auto next = host->poll_at();
    require(!next || *next > now);
  }
  return 0;
}
