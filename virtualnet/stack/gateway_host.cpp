/*
 * Implements the host's frame-in, frame-out core. receive_frame checks the Ethernet header and
 * dispatches to ARP or IPv4. IPv4 input passes through optional reassembly to the ICMP echo reply
 * or to the installed UDP and TCP handlers. send_ipv4 builds and fragments packets, which
 * send_frame_to either sends at once or parks in the ArpCache. learn releases parked frames when a
 * reply arrives, and poll resends due requests. All output goes through the one FrameSink.
 */
#include "virtualnet/stack/gateway_host.hpp"

#include "virtualnet/wire/icmpv4.hpp"
#include "virtualnet/wire/tcp.hpp"
#include "virtualnet/wire/udp.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace vexlo::stack {
namespace {

// RFC 791: every host must take a 68-byte packet without fragmenting it.
constexpr std::size_t min_mtu = 68;
// Length of the Ethernet header; the IP header starts at this offset in every frame built here.
constexpr std::size_t frame_header_len = wire::EthernetRepr::buffer_len();

// Moves `into` to `candidate` when that is earlier; an empty candidate leaves it unchanged, so an
// absent timer never wins.
void earliest(std::optional<Instant>& into, std::optional<Instant> candidate) {
  if (candidate && (!into || *candidate < *into)) into = candidate;
}

// Frames are built with a placeholder destination, and the real MAC is written in here once it is
// known.
void set_frame_destination(std::span<std::uint8_t> frame, wire::MacAddress destination) {
  destination.write_to(frame.subspan(wire::EthernetView::destination_offset));
}

} // namespace

Result<GatewayHost> GatewayHost::create(GatewayHostConfig config, FrameSink& sink) {
  if (config.mtu < min_mtu || config.mtu > wire::Ipv4View::max_packet_len) {
    return Error("MTU " + std::to_string(config.mtu) + " is outside " + std::to_string(min_mtu) +
                 " to " + std::to_string(wire::Ipv4View::max_packet_len));
  }
  if (config.address.is_unspecified() || config.address.is_broadcast() ||
      config.address.is_multicast()) {
    return Error("address " + config.address.to_string() + " cannot belong to a host");
  }
  if (!config.mac.is_unicast()) {
    return Error("MAC address " + config.mac.to_string() + " is a group address");
  }
  return GatewayHost(std::move(config), sink);
}

// arp_ is built from config_, not from the moved-from parameter. This relies on config_ being
// declared before arp_, since members are initialised in declaration order.
GatewayHost::GatewayHost(GatewayHostConfig config, FrameSink& sink)
    : config_(std::move(config)), sink_(&sink), arp_(config_.arp) {}

bool GatewayHost::claims(wire::Ipv4Address address) const noexcept {
  return address == config_.address ||
         std::find(config_.virtual_addresses.begin(), config_.virtual_addresses.end(), address) !=
             config_.virtual_addresses.end();
}

bool GatewayHost::is_broadcast(wire::Ipv4Address address) const noexcept {
  return address.is_broadcast() || address == config_.subnet.broadcast();
}

// --- Input ---

void GatewayHost::receive_frame(std::span<const std::uint8_t> frame, Instant now) {
  const auto ethernet = wire::EthernetView::checked(frame);
  if (!ethernet) return count(Drop::short_frame);
  const wire::MacAddress destination = ethernet->destination();
  // The switch only hands over frames for us and broadcasts; anything else,
  // or our own frame coming back, means a loop or a misbehaving device.
  if ((destination != config_.mac && !destination.is_broadcast()) ||
      ethernet->source() == config_.mac) {
    return count(Drop::not_for_us);
  }
  switch (ethernet->ethertype()) {
  case wire::EtherType::arp:
    return receive_arp(ethernet->payload(), now);
  case wire::EtherType::ipv4:
    return receive_ipv4(ethernet->payload(), now);
  default:
    return count(Drop::unknown_ethertype);
  }
}

void GatewayHost::receive_arp(std::span<const std::uint8_t> packet, Instant now) {
  const auto view = wire::ArpView::checked(packet);
  const auto arp = view ? wire::ArpRepr::parse(*view) : std::nullopt;
  // A reply to a group address would reach every port; no device has one.
  if (!arp || !arp->sender_mac.is_unicast() || arp->sender_mac == config_.mac) {
    return count(Drop::bad_arp);
  }
  // for_us decides two things: whether an unknown sender may enter the table, and whether a
  // request gets a reply. Learning runs before the operation check, so requests and replies alike
  // teach the sender's MAC.
  const bool for_us = claims(arp->target_ip);
  learn(*arp, for_us, now);
  if (arp->operation != wire::ArpOperation::request) return;
  if (!for_us) return count(Drop::arp_withheld);
  // The reply goes unicast to the asker. Its sender IP is the address that was asked for, so each
  // virtual address is answered with the host's own MAC.
  send_arp(wire::ArpOperation::reply, arp->sender_mac, arp->sender_mac, arp->sender_ip,
           arp->target_ip);
}

void GatewayHost::learn(const wire::ArpRepr& arp, bool addressed_to_us, Instant now) {
  const wire::Ipv4Address ip = arp.sender_ip;
  // Probes (sender 0.0.0.0, RFC 5227), devices outside the subnet and claims
  // on our own addresses teach nothing we could send to.
  if (ip.is_unspecified() || !config_.subnet.contains(ip) || is_broadcast(ip) || claims(ip)) {
    return;
  }
  // RFC 826: update a known sender; add a new one only when it talks to us.
  if (!addressed_to_us && !arp_.lookup(ip, now) && !arp_.is_pending(ip)) return;
  // The entry is stored before the released frames are sent. They go out in the order they were
  // queued, each with the newly learned MAC written in.
  for (QueuedFrame& frame : arp_.learn(ip, arp.sender_mac, now)) {
    set_frame_destination(frame, arp.sender_mac);
    sink_->send_frame(frame);
  }
}

void GatewayHost::receive_ipv4(std::span<const std::uint8_t> packet, Instant now) {
  const auto view = wire::Ipv4View::checked(packet);
  if (!view) return count(Drop::bad_ipv4);
  const auto header = wire::Ipv4Repr::parse(*view);
  if (!header) return count(Drop::bad_ipv4_checksum);
  if (header->source.is_multicast() || is_broadcast(header->source)) {
    return count(Drop::bad_source);
  }
  if (header->destination.is_multicast() || header->destination.is_unspecified()) {
    return count(Drop::not_for_us);
  }
  if (!view->is_fragment()) return deliver_ipv4(*header, view->payload(), now);

  if (reassembler_ == nullptr) return count(Drop::fragment);
  const auto whole = reassembler_->add_fragment(*view, now);
  // An empty result delivers nothing and counts nothing here.
  if (!whole) return;
  // The reassembled packet is checked and parsed again as if it had just arrived. One still marked
  // as a fragment is counted as bad_ipv4 rather than delivered.
  const auto whole_view = wire::Ipv4View::checked(*whole);
  const auto whole_header = whole_view ? wire::Ipv4Repr::parse(*whole_view) : std::nullopt;
  if (!whole_header || whole_view->is_fragment()) return count(Drop::bad_ipv4);
  deliver_ipv4(*whole_header, whole_view->payload(), now);
}

void GatewayHost::deliver_ipv4(const wire::Ipv4Repr& header, std::span<const std::uint8_t> payload,
                               Instant now) {
  const InboundIpv4 ip{header, is_broadcast(header.destination)};
  switch (header.protocol) {
  case wire::IpProtocol::icmp:
    return receive_icmp(ip, payload, now);
  case wire::IpProtocol::udp:
    return receive_udp(ip, payload, now);
  case wire::IpProtocol::tcp:
    return receive_tcp(ip, payload, now);
  default:
    return count(Drop::unknown_protocol);
  }
}

void GatewayHost::receive_icmp(const InboundIpv4& ip, std::span<const std::uint8_t> message,
                               Instant now) {
  const auto view = wire::Icmpv4View::checked(message);
  const auto echo = view ? wire::Icmpv4EchoRepr::parse(*view) : std::nullopt;
  // Other types would only matter to connections of our own, which learn of
  // trouble from their timers instead.
  if (!echo || echo->type != wire::Icmpv4Type::echo_request) return count(Drop::bad_icmp);

  wire::Icmpv4EchoRepr reply = *echo;
  reply.type = wire::Icmpv4Type::echo_reply;
  std::vector<std::uint8_t> buffer(reply.buffer_len());
  reply.emit(buffer);
  // Answer from the address that was pinged, standing in for it; a broadcast
  // ping is answered from our own address (RFC 1122, 3.2.1.3).
  const wire::Ipv4Address source = ip.broadcast ? config_.address : ip.header.destination;
  (void)send_ipv4({source, ip.header.source, wire::IpProtocol::icmp}, buffer, now);
}

void GatewayHost::receive_udp(const InboundIpv4& ip, std::span<const std::uint8_t> datagram,
                              Instant now) {
  const auto view = wire::UdpView::checked(datagram);
  if (!view || !view->verify_checksum(ip.header.source, ip.header.destination)) {
    return count(Drop::bad_udp);
  }
  if (udp_handler_ == nullptr) return count(Drop::no_udp_handler);
  udp_handler_->on_udp(ip, *view, now, *this);
}

void GatewayHost::receive_tcp(const InboundIpv4& ip, std::span<const std::uint8_t> segment,
                              Instant now) {
  // RFC 1122, 4.2.3.10: a SYN to a broadcast address must be ignored, and no
  // other segment belongs there either.
  const auto view = ip.broadcast ? std::nullopt : wire::TcpView::checked(segment);
  if (!view || !view->verify_checksum(ip.header.source, ip.header.destination)) {
    return count(Drop::bad_tcp);
  }
  if (tcp_handler_ == nullptr) return count(Drop::no_tcp_handler);
  tcp_handler_->on_tcp(ip, *view, now, *this);
}

// --- Output ---

Status GatewayHost::send_ipv4(const OutboundIpv4& packet, std::span<const std::uint8_t> payload,
                              Instant now) {
  // Every failure both bumps its counter and becomes the returned Error, so a caller that ignores
  // the Status still leaves a trace in dropped().
  const auto fail = [this](Drop reason, std::string text) {
    count(reason);
    return Status(Error(std::move(text)));
  };
  if (packet.source.is_multicast() || packet.source.is_broadcast()) {
    return fail(Drop::unroutable, "cannot send from " + packet.source.to_string());
  }
  const std::size_t header_len = wire::Ipv4Repr::buffer_len();
  const std::size_t packet_len = header_len + payload.size();
  // RFC 791: a datagram may be fragmented unless DF forbids it, but no
  // datagram, whole or in pieces, exceeds Total Length's range.
  if (packet_len > wire::Ipv4View::max_packet_len ||
      (packet_len > config_.mtu && packet.dont_fragment)) {
    // With an MTU of 1500 and DF clear, a 3000-byte packet passes this check and is fragmented;
    // with DF set, it fails here.
    return fail(Drop::unroutable, "packet of " + std::to_string(packet_len) +
                                      " bytes exceeds the MTU of " + std::to_string(config_.mtu));
  }
  const wire::Ipv4Address destination = packet.destination;
  const bool broadcast = is_broadcast(destination);
  // A broadcast passes whatever the subnet. A unicast must be on-link, since the subnet is the
  // host's only route.
  if (!broadcast && (!config_.subnet.contains(destination) || destination.is_multicast())) {
    return fail(Drop::unroutable, "no route to host " + destination.to_string());
  }
  // Such a destination would need ARP for the host's own address, which learn never stores, so the
  // packet is refused up front.
  if (claims(destination)) {
    return fail(Drop::unroutable, destination.to_string() + " is the gateway host's own address");
  }

  wire::Ipv4Repr header;
  header.source = packet.source;
  header.destination = destination;
  header.protocol = packet.protocol;
  header.ttl = packet.ttl;
  // All fragments of this packet share one identification, so the receiver can join them. The
  // 16-bit counter wraps after 65535.
  header.identification = next_identification_++;
  header.dont_fragment = packet.dont_fragment;
  // Every fragment but the last carries a multiple of eight bytes (RFC 791).
  const std::size_t piece_len = (config_.mtu - header_len) / 8 * 8;
  std::size_t offset = 0;
  // This is a do-while, so an empty payload still sends one packet that is only a header.
  do {
    const std::size_t len = std::min(piece_len, payload.size() - offset);
    const bool more = offset + len < payload.size();
    header.payload_len = len;
    std::vector<std::uint8_t> frame(frame_header_len + header_len + len);
    // The destination starts as broadcast. send_frame_to keeps it for broadcasts and overwrites it
    // for unicast.
    wire::EthernetRepr{config_.mac, wire::MacAddress::broadcast(), wire::EtherType::ipv4}.emit(
        frame);
    const auto ip = std::span(frame).subspan(frame_header_len);
    header.emit(ip);
    if (more || offset != 0) {
      // The field packs DF (0x4000), MF (0x2000) and the offset in 8-byte units. A 3000-byte
      // payload with pieces of 1480 gives offsets 0, 185 and 370, with MF set on the first two.
      const auto field = static_cast<std::uint16_t>((header.dont_fragment ? 0x4000 : 0) |
                                                    (more ? 0x2000 : 0) | (offset / 8));
      ip[wire::Ipv4View::flags_fragment_offset] = static_cast<std::uint8_t>(field >> 8);
      ip[wire::Ipv4View::flags_fragment_offset + 1] = static_cast<std::uint8_t>(field & 0xff);
      // The flags and offset changed after emit, so the checksum is filled in again over the
      // header bytes alone.
      wire::Ipv4View::fill_checksum(ip.first(header_len));
    }
    const auto piece = payload.subspan(offset, len);
    std::copy(piece.begin(), piece.end(), ip.begin() + static_cast<std::ptrdiff_t>(header_len));
    // A failure partway leaves the earlier fragments sent or queued and returns at once; the later
    // pieces are never built.
    if (Status sent = send_frame_to(destination, broadcast, std::move(frame), now); !sent) {
      return sent;
    }
    offset += len;
  } while (offset < payload.size());
  return {};
}

Status GatewayHost::send_frame_to(wire::Ipv4Address destination, bool broadcast,
                                  std::vector<std::uint8_t> frame, Instant now) {
  if (broadcast) {
    sink_->send_frame(frame);
    return {};
  }
  if (const auto mac = arp_.lookup(destination, now)) {
    set_frame_destination(frame, *mac);
    sink_->send_frame(frame);
    return {};
  }
  switch (arp_.enqueue(destination, std::move(frame), now)) {
  case EnqueueOutcome::first_for_address:
    // ArpCache has already counted this as the first request and scheduled the next one; later
    // requests come from poll.
    send_arp_request(destination);
    return {};
  case EnqueueOutcome::queued:
    return {};
  case EnqueueOutcome::too_many_pending:
  case EnqueueOutcome::queue_full:
    break;
  }
  // Both refusals end here with the same counter. The frame was moved into enqueue and is not
  // kept.
  count(Drop::arp_queue_full);
  return Error("no room for a packet to " + destination.to_string() +
               " while its address resolves");
}

void GatewayHost::send_arp(wire::ArpOperation operation, wire::MacAddress frame_destination,
                           wire::MacAddress target_mac, wire::Ipv4Address target_ip,
                           wire::Ipv4Address sender_ip) {
  std::array<std::uint8_t, frame_header_len + wire::ArpRepr::packet_len> frame{};
  wire::EthernetRepr{config_.mac, frame_destination, wire::EtherType::arp}.emit(frame);
  wire::ArpRepr{operation, config_.mac, sender_ip, target_mac, target_ip}.emit(
      std::span(frame).subspan(frame_header_len));
  sink_->send_frame(frame);
}

void GatewayHost::send_arp_request(wire::Ipv4Address target) {
  // Sent to the broadcast MAC with a default-constructed target MAC, asking from the host's own
  // address.
  send_arp(wire::ArpOperation::request, wire::MacAddress::broadcast(), wire::MacAddress(), target,
           config_.address);
}

// --- Timers ---

std::optional<Instant> GatewayHost::poll_at() const {
  std::optional<Instant> next = arp_.poll_at();
  if (reassembler_ != nullptr) earliest(next, reassembler_->poll_at());
  if (udp_handler_ != nullptr) earliest(next, udp_handler_->poll_at());
  if (tcp_handler_ != nullptr) earliest(next, tcp_handler_->poll_at());
  return next;
}

void GatewayHost::poll(Instant now) {
  const ArpTick tick = arp_.poll(now);
  for (const wire::Ipv4Address address : tick.resend)
    send_arp_request(address);
  // This counter grows by the number of packets dropped, not by the number of resolutions that
  // gave up.
  drops_[static_cast<std::size_t>(Drop::arp_gave_up)] += tick.frames_dropped;
  if (reassembler_ != nullptr) reassembler_->poll(now);
  if (udp_handler_ != nullptr) udp_handler_->poll(now, *this);
  if (tcp_handler_ != nullptr) tcp_handler_->poll(now, *this);
}

} // namespace vexlo::stack
