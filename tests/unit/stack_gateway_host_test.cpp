// The gateway host driven frame by frame, with the clock passed in: ARP, ping,
// drops, ARP resolution before sending, and the transport and fragment hooks.
#include "virtualnet/stack/gateway_host.hpp"

#include "virtualnet/wire/wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vexlo::stack {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using wire::ArpOperation;
using wire::ArpRepr;
using wire::EthernetRepr;
using wire::EtherType;
using wire::IpProtocol;
using wire::Ipv4Address;
using wire::Ipv4Repr;
using wire::MacAddress;

const MacAddress gateway_mac({0x42, 0x13, 0x37, 0x55, 0xaa, 0x01});
const MacAddress device_mac({0x24, 0x0a, 0xc4, 0x00, 0x01, 0x10});
const MacAddress other_mac({0x24, 0x0a, 0xc4, 0x00, 0x01, 0x11});
const Ipv4Address gateway_ip(10, 13, 37, 1);
// host_ip is listed in virtual_addresses, so ARP and ping answers must cover it as well as
// gateway_ip.
const Ipv4Address host_ip(10, 13, 37, 254);
const Ipv4Address device_ip(10, 13, 37, 2);
const Ipv4Address other_ip(10, 13, 37, 3);
const Ipv4Address outside_ip(192, 168, 1, 50);
const Ipv4Address internet_ip(8, 8, 8, 8);
const Instant t0 = Instant{} + 1000s;

GatewayHostConfig default_config() {
  GatewayHostConfig config;
  config.address = gateway_ip;
  config.mac = gateway_mac;
  config.mtu = 1500;
  config.subnet = wire::Ipv4Cidr(Ipv4Address(10, 13, 37, 0), 24);
  config.virtual_addresses = {host_ip};
  return config;
}

// --- Frames in: a template plus the fields that differ ---

struct ArpSpec {
  // The defaults describe the device's broadcast request for the gateway's address. Cases override
  // only the fields that differ.
  ArpOperation operation = ArpOperation::request;
  MacAddress sender_mac = device_mac;
  Ipv4Address sender_ip = device_ip;
  MacAddress target_mac{};
  Ipv4Address target_ip = gateway_ip;
  MacAddress frame_destination = MacAddress::broadcast();
};

Bytes arp_frame(const ArpSpec& s) {
  // The buffer holds the Ethernet header followed by the ARP body, which is emitted into the part
  // after the header.
  Bytes frame(EthernetRepr::buffer_len() + ArpRepr::buffer_len());
  EthernetRepr{s.sender_mac, s.frame_destination, EtherType::arp}.emit(frame);
  ArpRepr{s.operation, s.sender_mac, s.sender_ip, s.target_mac, s.target_ip}.emit(
      std::span(frame).subspan(EthernetRepr::buffer_len()));
  return frame;
}

const Bytes ping_data = {'v', 'e', 'x', 'l', 'o', ' ', 'p', 'i', 'n', 'g', 0x00, 0xff};

Bytes echo_request(const Bytes& data = ping_data) {
  // The ident and seq values are checked again in the echo reply.
  const wire::Icmpv4EchoRepr echo{wire::Icmpv4Type::echo_request, 0x4242, 7, data};
  Bytes message(echo.buffer_len());
  echo.emit(message);
  return message;
}

Bytes udp_datagram(Ipv4Address source, Ipv4Address destination, std::uint16_t source_port,
                   std::uint16_t destination_port, const Bytes& payload) {
  Bytes datagram(wire::UdpRepr::buffer_len(payload.size()));
  // The addresses go to emit so that the UDP checksum can cover the IPv4 pseudo-header.
  wire::UdpRepr{source_port, destination_port}.emit(datagram, source, destination, payload);
  return datagram;
}

Bytes tcp_syn(Ipv4Address source, Ipv4Address destination) {
  wire::TcpRepr syn;
  syn.source_port = 49152;
  syn.destination_port = 80;
  // RecordingTcp acknowledges this sequence number plus one, which is 1001.
  syn.seq_number = 1000;
  syn.flags = wire::TcpFlags(wire::TcpFlags::syn);
  syn.window = 5744;
  syn.options.mss = 1436;
  Bytes segment(syn.buffer_len(0));
  syn.emit(segment, source, destination, {});
  return segment;
}

struct Ipv4Spec {
  // By default the frame is a ping from the device to the gateway, sent to the gateway's MAC.
  Ipv4Address source = device_ip;
  Ipv4Address destination = gateway_ip;
  IpProtocol protocol = IpProtocol::icmp;
  Bytes payload = echo_request();
  MacAddress frame_source = device_mac;
  MacAddress frame_destination = gateway_mac;
};

Bytes ipv4_frame(const Ipv4Spec& s) {
  // The size is the Ethernet header, an IPv4 header without options, and the payload.
  Bytes frame(EthernetRepr::buffer_len() + Ipv4Repr::buffer_len() + s.payload.size());
  EthernetRepr{s.frame_source, s.frame_destination, EtherType::ipv4}.emit(frame);
  Ipv4Repr ip;
  ip.source = s.source;
  ip.destination = s.destination;
  ip.protocol = s.protocol;
  ip.payload_len = s.payload.size();
  ip.identification = 0x1c46;
  ip.emit(std::span(frame).subspan(EthernetRepr::buffer_len()));
  // The payload is copied into the last payload.size() bytes, right after the emitted IPv4 header.
  std::copy(s.payload.begin(), s.payload.end(), frame.end() - static_cast<long>(s.payload.size()));
  return frame;
}

Bytes ping_frame(Ipv4Address destination) {
  return ipv4_frame({.destination = destination});
}

// Recomputes the IPv4 header checksum after a test changed a header byte.
void refill_ip_checksum(Bytes& frame) {
  // The checksum is computed over the IPv4 header, which starts after the Ethernet header.
  wire::Ipv4View::fill_checksum(std::span(frame).subspan(EthernetRepr::buffer_len()));
}

// --- Frames out ---

struct SentIpv4 {
  EthernetRepr ethernet;
  Ipv4Repr ip;
  Bytes payload;
};

std::optional<SentIpv4> parse_ipv4_frame(const Bytes& frame) {
  const auto ethernet = wire::EthernetView::checked(frame);
  if (!ethernet || ethernet->ethertype() != EtherType::ipv4) return std::nullopt;
  const auto view = wire::Ipv4View::checked(ethernet->payload());
  // A sent frame is accepted only if the IPv4 total length fills the Ethernet payload exactly, so
  // an output frame carrying padding or stray bytes fails to parse.
  if (!view || view->total_len() != ethernet->payload().size()) return std::nullopt;
  const auto ip = Ipv4Repr::parse(*view); // checksum verified here
  if (!ip) return std::nullopt;
  return SentIpv4{EthernetRepr::parse(*ethernet), *ip,
                  Bytes(view->payload().begin(), view->payload().end())};
}

std::optional<ArpRepr> parse_arp_frame(const Bytes& frame, EthernetRepr* ethernet_out = nullptr) {
  const auto ethernet = wire::EthernetView::checked(frame);
  if (!ethernet || ethernet->ethertype() != EtherType::arp) return std::nullopt;
  // The Ethernet header is written out only when the caller asks for it.
  if (ethernet_out != nullptr) *ethernet_out = EthernetRepr::parse(*ethernet);
  const auto view = wire::ArpView::checked(ethernet->payload());
  return view ? ArpRepr::parse(*view) : std::nullopt;
}

class CollectingSink : public FrameSink {
public:
  void send_frame(std::span<const std::uint8_t> frame) override {
    // Each frame is copied so that tests can inspect it after send_frame returns.
    frames.emplace_back(frame.begin(), frame.end());
  }
  std::vector<Bytes> frames;
};

class GatewayHostTest : public ::testing::Test {
protected:
  // The host is built with a reference to sink_. sink_ is declared before host_, so it already
  // exists when the host is constructed.
  explicit GatewayHostTest(GatewayHostConfig config = default_config())
      : host_(GatewayHost::create(std::move(config), sink_).value()) {}

  void receive(const Bytes& frame, Instant at = t0) { host_.receive_frame(frame, at); }

  // The frames sent since the last take.
  std::vector<Bytes> take_all() { return std::exchange(sink_.frames, {}); }

  // The one frame sent since the last take; fails the test unless there was exactly one.
  Bytes take_one() {
    std::vector<Bytes> frames = take_all();
    EXPECT_EQ(frames.size(), 1u) << "expected exactly one frame out";
    // With no frame, the result is empty bytes, so later parsing fails cleanly instead of reading
    // past the vector.
    return frames.empty() ? Bytes{} : frames.front();
  }

  // Checks that the one frame sent is an ARP request for `target` from the gateway host.
  void expect_arp_request_for(Ipv4Address target) {
    EthernetRepr ethernet;
    const auto arp = parse_arp_frame(take_one(), &ethernet);
    ASSERT_TRUE(arp);
    EXPECT_EQ(ethernet.destination, MacAddress::broadcast());
    EXPECT_EQ(ethernet.source, gateway_mac);
    // A request from the gateway's MAC and address carries a zero target MAC.
    EXPECT_EQ(*arp,
              (ArpRepr{ArpOperation::request, gateway_mac, gateway_ip, MacAddress(), target}));
  }

  Status send(Ipv4Address destination, const Bytes& payload, Instant at = t0,
              Ipv4Address source = gateway_ip, bool dont_fragment = false) {
    return host_.send_ipv4({source, destination, IpProtocol::udp, 64, dont_fragment}, payload, at);
  }

  CollectingSink sink_;
  GatewayHost host_;
};

// The device has asked for the gateway's MAC address, so the host knows the device's.
class ResolvedDeviceTest : public GatewayHostTest {
protected:
  void SetUp() override {
    // The device's broadcast request for the gateway makes the host reply and learn device_mac for
    // device_ip. Taking that reply leaves the sink empty for the test.
    receive(arp_frame({}));
    ASSERT_TRUE(parse_arp_frame(take_one()));
  }
};

// --- Creation ---

TEST(GatewayHostCreateTest, RefusesImpossibleSetups) {
  CollectingSink sink;
  // 67 and 65536 are refused while 68 and 65535 are accepted, so valid MTUs run from 68 to 65535
  // inclusive.
  for (const std::size_t mtu : {std::size_t{67}, std::size_t{65536}}) {
    GatewayHostConfig config = default_config();
    config.mtu = mtu;
    EXPECT_FALSE(GatewayHost::create(config, sink).ok()) << mtu;
  }
  for (const std::size_t mtu : {std::size_t{68}, std::size_t{65535}}) {
    GatewayHostConfig config = default_config();
    config.mtu = mtu;
    EXPECT_TRUE(GatewayHost::create(config, sink).ok()) << mtu;
  }
  GatewayHostConfig unspecified = default_config();
  unspecified.address = Ipv4Address::unspecified();
  // An unspecified own address is refused, and so is a group MAC such as broadcast.
  EXPECT_FALSE(GatewayHost::create(unspecified, sink).ok());
  GatewayHostConfig group_mac = default_config();
  group_mac.mac = MacAddress::broadcast();
  EXPECT_FALSE(GatewayHost::create(group_mac, sink).ok());
}

// --- ARP answers ---

TEST_F(GatewayHostTest, AnswersGoldenRequestWithGoldenReply) {
  const Bytes request = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x24, 0x0a, 0xc4, 0x00, 0x01,
                         0x10, 0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01,
                         0x24, 0x0a, 0xc4, 0x00, 0x01, 0x10, 0x0a, 0x0d, 0x25, 0x02, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x0d, 0x25, 0x01};
  const Bytes reply = {0x24, 0x0a, 0xc4, 0x00, 0x01, 0x10, 0x42, 0x13, 0x37, 0x55, 0xaa,
                       0x01, 0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02,
                       0x42, 0x13, 0x37, 0x55, 0xaa, 0x01, 0x0a, 0x0d, 0x25, 0x01, 0x24,
                       0x0a, 0xc4, 0x00, 0x01, 0x10, 0x0a, 0x0d, 0x25, 0x02};
  // Comparing whole byte arrays fixes the exact wire layout of the reply, which the field-level
  // checks elsewhere do not.
  receive(request);
  EXPECT_EQ(take_one(), reply);
}

struct ArpAnswerCase {
  std::string name;
  ArpSpec request;
  bool answered;
};

// Gives the parameterised test a readable name in its output instead of a byte dump.
void PrintTo(const ArpAnswerCase& c, std::ostream* out) {
  *out << c.name;
}

class ArpAnswerTest : public GatewayHostTest,
                      public ::testing::WithParamInterface<ArpAnswerCase> {};

TEST_P(ArpAnswerTest, AnswersOnlyForClaimedAddresses) {
  const ArpSpec& request = GetParam().request;
  receive(arp_frame(request));
  if (!GetParam().answered) {
    EXPECT_TRUE(take_all().empty());
    // Each unanswered request counts exactly once as arp_withheld.
    EXPECT_EQ(host_.dropped(Drop::arp_withheld), 1u);
    return;
  }
  EthernetRepr ethernet;
  const auto reply = parse_arp_frame(take_one(), &ethernet);
  ASSERT_TRUE(reply);
  EXPECT_EQ(ethernet.destination, request.sender_mac);
  EXPECT_EQ(ethernet.source, gateway_mac);
  // The reply claims whatever address was asked for, including host_ip, with the gateway's MAC,
  // and is addressed back to the asking sender.
  EXPECT_EQ(*reply, (ArpRepr{ArpOperation::reply, gateway_mac, request.target_ip,
                             request.sender_mac, request.sender_ip}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArpAnswerTest,
    ::testing::Values(
        ArpAnswerCase{"gateway", {.target_ip = gateway_ip}, true},
        ArpAnswerCase{"virtual_address", {.target_ip = host_ip}, true},
        ArpAnswerCase{"unicast_to_us", {.frame_destination = gateway_mac}, true},
        ArpAnswerCase{"device_outside_subnet", {.sender_ip = outside_ip}, true},
        ArpAnswerCase{"nobody", {.target_ip = Ipv4Address(10, 13, 37, 99)}, false},
        // A device's probe for the address DHCP offered it (RFC 5227) must stay unanswered.
        ArpAnswerCase{"probe_for_offered_address",
                      {.sender_ip = Ipv4Address::unspecified(), .target_ip = other_ip},
                      false},
        ArpAnswerCase{"internet_address", {.target_ip = internet_ip}, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(GatewayHostTest, DeviceOutsideTheSubnetGetsArpButNoIpPacket) {
  // The device outside the subnet still gets its ARP reply.
  receive(arp_frame({.sender_mac = other_mac, .sender_ip = outside_ip}));
  ASSERT_TRUE(parse_arp_frame(take_one()));
  receive(ipv4_frame({.source = outside_ip, .frame_source = other_mac}));
  // The IP packet from outside_ip is dropped as unroutable before any reply is sent, so there is
  // no ARP request for it either.
  EXPECT_TRUE(take_all().empty()); // not even an ARP request
  EXPECT_EQ(host_.dropped(Drop::unroutable), 1u);
}

// --- Ping ---

class PingTest : public ResolvedDeviceTest, public ::testing::WithParamInterface<Ipv4Address> {};

// The echo reply comes from the address that was pinged, even for internet_ip and the unclaimed
// 10.13.37.99. It carries the request's ident, seq and data.
TEST_P(PingTest, AnswersFromThePingedAddressWithTheRequestsData) {
  receive(ping_frame(GetParam()));
  const auto sent = parse_ipv4_frame(take_one());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->ethernet, (EthernetRepr{gateway_mac, device_mac, EtherType::ipv4}));
  EXPECT_EQ(sent->ip.source, GetParam());
  EXPECT_EQ(sent->ip.destination, device_ip);
  EXPECT_EQ(sent->ip.protocol, IpProtocol::icmp);
  const auto view = wire::Icmpv4View::checked(sent->payload);
  ASSERT_TRUE(view);
  const auto echo = wire::Icmpv4EchoRepr::parse(*view); // checksum verified here
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->type, wire::Icmpv4Type::echo_reply);
  EXPECT_EQ(echo->ident, 0x4242);
  EXPECT_EQ(echo->seq, 7);
  EXPECT_EQ(Bytes(echo->data.begin(), echo->data.end()), ping_data);
}

INSTANTIATE_TEST_SUITE_P(Destinations, PingTest,
                         ::testing::Values(gateway_ip, host_ip, internet_ip,
                                           Ipv4Address(10, 13, 37, 99)),
                         [](const auto& info) {
                           // The dots are replaced because gtest parameter names may hold only
                           // letters, digits and underscores.
                           std::string name = info.param.to_string();
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

TEST_F(ResolvedDeviceTest, EthernetPaddingIsNotEchoed) {
  Bytes frame = ipv4_frame({.payload = echo_request({1, 2})});
  // The IPv4 packet is 20 + 8 + 2 = 30 bytes, and the frame is padded to 60. An echoed payload of
  // 10 bytes shows the reply is sized from the IPv4 total length, not from the frame length.
  frame.resize(60, 0); // a minimum-size frame
  receive(frame);
  const auto sent = parse_ipv4_frame(take_one());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->payload.size(), wire::Icmpv4View::header_len + 2);
}

TEST_F(ResolvedDeviceTest, BroadcastPingIsAnsweredFromTheGatewayAddress) {
  receive(ipv4_frame(
      {.destination = Ipv4Address::broadcast(), .frame_destination = MacAddress::broadcast()}));
  const auto sent = parse_ipv4_frame(take_one());
  ASSERT_TRUE(sent);
  // A ping to the limited broadcast address is answered from gateway_ip, not from the broadcast
  // address.
  EXPECT_EQ(sent->ip.source, gateway_ip);
  EXPECT_EQ(sent->ip.destination, device_ip);
}

TEST_F(GatewayHostTest, PingFromUnknownDeviceWaitsForArp) {
  receive(ping_frame(internet_ip));
  // device_ip is still unknown, so the reply waits while an ARP request asks for the device.
  expect_arp_request_for(device_ip);
  // The ARP reply keeps its defaults, device_mac and device_ip, as sender. Receiving it 5 ms later
  // releases the queued echo reply.
  receive(arp_frame({.operation = ArpOperation::reply,
                     .target_mac = gateway_mac,
                     .frame_destination = gateway_mac}),
          t0 + 5ms);
  const auto sent = parse_ipv4_frame(take_one());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->ethernet.destination, device_mac);
  EXPECT_EQ(sent->ip.source, internet_ip);
}

// --- Drops: no output, and the reason counted ---

struct DropCase {
  std::string name;
  std::function<Bytes()> frame;
  Drop reason;
};

void PrintTo(const DropCase& c, std::ostream* out) {
  *out << c.name;
}

class DropTest : public ResolvedDeviceTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(DropTest, SendsNothing) {
  // The frame is built on demand inside the test. Each case must send nothing and count its reason
  // exactly once.
  receive(GetParam().frame());
  EXPECT_TRUE(take_all().empty());
  EXPECT_EQ(host_.dropped(GetParam().reason), 1u);
}

// fix_ip_checksum recomputes the header checksum after the change, so only the intended check
// fails. The checksum case leaves the flag off on purpose.
Bytes changed(Bytes frame, std::size_t at, std::uint8_t value, bool fix_ip_checksum = false) {
  frame[at] = value;
  if (fix_ip_checksum) refill_ip_checksum(frame);
  return frame;
}

// 14 is the Ethernet header: two 6-byte MACs and a 2-byte ethertype.
constexpr std::size_t ip_at = 14; // where the IPv4 header starts in a frame

INSTANTIATE_TEST_SUITE_P(
    Table, DropTest,
    ::testing::Values(
        DropCase{"shorter_than_ethernet_header",
                 [] {
                   Bytes frame = ping_frame(gateway_ip);
                   // 13 bytes is one short of the Ethernet header.
                   frame.resize(13);
                   return frame;
                 },
                 Drop::short_frame},
        DropCase{"ipv6_ethertype", [] { return changed(ping_frame(gateway_ip), 12, 0x86); },
                 Drop::unknown_ethertype},
        DropCase{"another_mac_address", [] { return ipv4_frame({.frame_destination = other_mac}); },
                 Drop::not_for_us},
        DropCase{"our_own_source_mac", [] { return ipv4_frame({.frame_source = gateway_mac}); },
                 Drop::not_for_us},
        DropCase{"bad_ipv4_checksum", [] { return changed(ping_frame(gateway_ip), ip_at + 8, 63); },
                 Drop::bad_ipv4_checksum},
        DropCase{"truncated_ipv4",
                 [] {
                   Bytes frame = ping_frame(gateway_ip);
                   // Dropping the last byte leaves the frame shorter than the IPv4 total length.
                   frame.pop_back();
                   return frame;
                 },
                 Drop::bad_ipv4},
        DropCase{"ipv6_in_an_ipv4_frame",
                 [] { return changed(ping_frame(gateway_ip), ip_at, 0x65); }, Drop::bad_ipv4},
        DropCase{"fragment", [] { return changed(ping_frame(gateway_ip), ip_at + 6, 0x20, true); },
                 Drop::fragment},
        DropCase{"multicast_destination",
                 [] { return ipv4_frame({.destination = Ipv4Address(224, 0, 0, 251)}); },
                 Drop::not_for_us},
        DropCase{"broadcast_source",
                 [] { return ipv4_frame({.source = Ipv4Address::broadcast()}); }, Drop::bad_source},
        DropCase{"unknown_protocol",
                 [] { return changed(ping_frame(gateway_ip), ip_at + 9, 2, true); },
                 Drop::unknown_protocol},
        DropCase{"bad_icmp_checksum",
                 [] {
                   Bytes frame = ping_frame(gateway_ip);
                   // Flipping one bit in the echo data breaks the ICMP checksum. The IPv4 checksum
                   // covers only the header and stays valid.
                   frame.back() ^= 0x01;
                   return frame;
                 },
                 Drop::bad_icmp},
        DropCase{"echo_reply", [] { return changed(ping_frame(gateway_ip), ip_at + 20, 0); },
                 Drop::bad_icmp},
        DropCase{"udp_without_handler",
                 [] {
                   // No UDP handler is set in this fixture, so a valid datagram has nowhere to go.
                   return ipv4_frame(
                       {.protocol = IpProtocol::udp,
                        .payload = udp_datagram(device_ip, gateway_ip, 5000, 53, {1, 2, 3})});
                 },
                 Drop::no_udp_handler},
        DropCase{"tcp_without_handler",
                 [] {
                   return ipv4_frame({.destination = internet_ip,
                                      .protocol = IpProtocol::tcp,
                                      .payload = tcp_syn(device_ip, internet_ip)});
                 },
                 Drop::no_tcp_handler},
        DropCase{"arp_for_other_hardware", [] { return changed(arp_frame({}), 15, 0x06); },
                 Drop::bad_arp}),
    [](const auto& info) { return info.param.name; });

// --- Sending: routes and ARP resolution ---

struct RefusedSendCase {
  std::string name;
  Ipv4Address source;
  Ipv4Address destination;
  std::size_t payload_len;
  bool dont_fragment = false;
};

void PrintTo(const RefusedSendCase& c, std::ostream* out) {
  *out << c.name;
}

class RefusedSendTest : public GatewayHostTest,
                        public ::testing::WithParamInterface<RefusedSendCase> {};

TEST_P(RefusedSendTest, FailsAndSendsNothing) {
  const RefusedSendCase& c = GetParam();
  // A refused send returns an error, sends nothing and counts unroutable exactly once.
  EXPECT_FALSE(send(c.destination, Bytes(c.payload_len, 0), t0, c.source, c.dont_fragment).ok());
  EXPECT_TRUE(take_all().empty());
  EXPECT_EQ(host_.dropped(Drop::unroutable), 1u);
}

// With 1481 payload bytes plus a 20-byte header, the packet is 1501, one over the MTU, and DF
// forbids splitting it. 65516 + 20 = 65536 exceeds the largest IPv4 total length even with
// fragmentation allowed.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedSendTest,
    ::testing::Values(RefusedSendCase{"outside_subnet", gateway_ip, internet_ip, 8},
                      RefusedSendCase{"outside_subnet_device", gateway_ip, outside_ip, 8},
                      RefusedSendCase{"own_address", internet_ip, gateway_ip, 8},
                      RefusedSendCase{"own_virtual_address", internet_ip, host_ip, 8},
                      RefusedSendCase{"multicast", gateway_ip, Ipv4Address(224, 0, 0, 251), 8},
                      RefusedSendCase{"broadcast_source", Ipv4Address::broadcast(), device_ip, 8},
                      RefusedSendCase{"larger_than_mtu_with_df", gateway_ip,
                                      Ipv4Address::broadcast(), 1481, true},
                      RefusedSendCase{"larger_than_any_datagram", gateway_ip,
                                      Ipv4Address::broadcast(), 65516}),
    [](const auto& info) { return info.param.name; });

TEST_F(GatewayHostTest, BroadcastsLeaveAtOnceUpToTheMtu) {
  for (const Ipv4Address destination : {Ipv4Address::broadcast(), Ipv4Address(10, 13, 37, 255)}) {
    // 1480 + 20 fills the 1500-byte MTU exactly, giving a 1514-byte frame with the Ethernet
    // header. Limited and subnet broadcasts both go out to the broadcast MAC with no ARP.
    ASSERT_TRUE(send(destination, Bytes(1480, 0x5a)).ok());
    const Bytes frame = take_one();
    EXPECT_EQ(frame.size(), 1514u);
    const auto sent = parse_ipv4_frame(frame);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->ethernet.destination, MacAddress::broadcast());
    EXPECT_EQ(sent->ip.destination, destination);
  }
}

TEST_F(GatewayHostTest, UnicastWaitsForArpThenLeavesInOrder) {
  // The first send queues the packet and sends one ARP request.
  ASSERT_TRUE(send(other_ip, {1}).ok());
  expect_arp_request_for(other_ip);
  ASSERT_TRUE(send(other_ip, {2}, t0 + 10ms).ok());
  EXPECT_TRUE(take_all().empty()); // the resolution already under way covers it

  receive(arp_frame({.operation = ArpOperation::reply,
                     .sender_mac = other_mac,
                     .sender_ip = other_ip,
                     .target_mac = gateway_mac,
                     .frame_destination = gateway_mac}),
          t0 + 20ms);
  // The reply releases both queued packets in the order they were sent, to the learned MAC.
  const std::vector<Bytes> frames = take_all();
  ASSERT_EQ(frames.size(), 2u);
  for (std::uint8_t i = 0; i < 2; ++i) {
    const auto sent = parse_ipv4_frame(frames[i]);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->ethernet.destination, other_mac);
    EXPECT_EQ(sent->payload, Bytes{static_cast<std::uint8_t>(i + 1)});
  }
  // Resolved: the next packet goes straight out.
  ASSERT_TRUE(send(other_ip, {3}, t0 + 30ms).ok());
  EXPECT_EQ(parse_ipv4_frame(take_one())->ethernet.destination, other_mac);
  // Nothing is pending after resolution, so the host schedules no poll.
  EXPECT_FALSE(host_.poll_at());
}

TEST_F(GatewayHostTest, ArpEntryExpiresAndIsResolvedAgain) {
  receive(arp_frame({}));
  (void)take_one();
  // With default limits, the entry learned at t0 still serves at 59 s. At 61 s it has expired, so
  // the send triggers a new ARP request.
  ASSERT_TRUE(send(device_ip, {1}, t0 + 59s).ok());
  EXPECT_TRUE(parse_ipv4_frame(take_one()));
  ASSERT_TRUE(send(device_ip, {2}, t0 + 61s).ok());
  expect_arp_request_for(device_ip);
}

TEST_F(GatewayHostTest, StrangersAreNotLearnedFromTheirBroadcasts) {
  // 10.13.37.3 asks for another device; the host overhears but must not add it.
  receive(arp_frame(
      {.sender_mac = other_mac, .sender_ip = other_ip, .target_ip = Ipv4Address(10, 13, 37, 4)}));
  EXPECT_TRUE(take_all().empty());
  ASSERT_TRUE(send(other_ip, {1}).ok());
  // The send needs a fresh ARP request, which shows that other_ip was never added from the
  // overheard broadcast.
  expect_arp_request_for(other_ip);
}

TEST_F(ResolvedDeviceTest, KnownDeviceIsUpdatedByItsAnnouncement) {
  // Gratuitous ARP: the device announces its address from a new MAC address.
  receive(arp_frame({.sender_mac = other_mac, .target_ip = device_ip}), t0 + 1s);
  EXPECT_TRUE(take_all().empty());
  ASSERT_TRUE(send(device_ip, {1}, t0 + 2s).ok());
  EXPECT_EQ(parse_ipv4_frame(take_one())->ethernet.destination, other_mac);
}

class SmallArpQueueTest : public GatewayHostTest {
protected:
  // Two frames per address, a 1 s retry interval and three requests in all keep the queue and
  // retry cases small.
  static GatewayHostConfig config() {
    GatewayHostConfig c = default_config();
    c.arp.max_queued_per_address = 2;
    c.arp.retry_interval = 1s;
    c.arp.max_requests = 3;
    return c;
  }
  SmallArpQueueTest() : GatewayHostTest(config()) {}
};

TEST_F(SmallArpQueueTest, QueueIsBoundedAndReleasedOnReply) {
  ASSERT_TRUE(send(other_ip, {1}).ok());
  ASSERT_TRUE(send(other_ip, {2}).ok());
  // The third frame exceeds the per-address limit of 2, so the send fails and counts
  // arp_queue_full. Only one request was sent, by the first send.
  EXPECT_FALSE(send(other_ip, {3}).ok());
  EXPECT_EQ(host_.dropped(Drop::arp_queue_full), 1u);
  expect_arp_request_for(other_ip);

  // The reply has a zero target MAC and is still accepted; both queued frames go out.
  receive(arp_frame({.operation = ArpOperation::reply,
                     .sender_mac = other_mac,
                     .sender_ip = other_ip,
                     .frame_destination = gateway_mac}));
  EXPECT_EQ(take_all().size(), 2u);
}

TEST_F(SmallArpQueueTest, GivesUpAfterBoundedRetries) {
  ASSERT_TRUE(send(other_ip, {1}).ok());
  ASSERT_TRUE(send(other_ip, {2}).ok());
  expect_arp_request_for(other_ip);

  // Retries come at 1 s and 2 s. With the request at t0, that makes three, and the poll at 3 s
  // gives up.
  for (const Instant at : {t0 + 1s, t0 + 2s}) {
    ASSERT_EQ(host_.poll_at(), at);
    host_.poll(at);
    expect_arp_request_for(other_ip);
  }
  ASSERT_EQ(host_.poll_at(), t0 + 3s);
  host_.poll(t0 + 3s);
  EXPECT_TRUE(take_all().empty());
  // arp_gave_up counts dropped frames, not addresses, so the two queued frames give 2.
  EXPECT_EQ(host_.dropped(Drop::arp_gave_up), 2u);
  EXPECT_FALSE(host_.poll_at());

  // A late reply finds nothing waiting.
  receive(arp_frame({.operation = ArpOperation::reply,
                     .sender_mac = other_mac,
                     .sender_ip = other_ip,
                     .frame_destination = gateway_mac}),
          t0 + 4s);
  // The late reply finds nothing queued, so nothing goes out.
  EXPECT_TRUE(take_all().empty());
}

// --- Hooks ---

class RecordingUdp : public UdpHandler {
public:
  struct Seen {
    InboundIpv4 ip;
    std::uint16_t source_port;
    std::uint16_t destination_port;
    Bytes payload;
  };
  void on_udp(const InboundIpv4& ip, const wire::UdpView& datagram, Instant now,
              Ipv4Sender& out) override {
    // The payload is copied because the view is only valid during this call.
    seen.push_back({ip, datagram.source_port(), datagram.destination_port(),
                    Bytes(datagram.payload().begin(), datagram.payload().end())});
    // The optional callback answers through the same sender while still inside receive_frame.
    if (answer) answer(ip, out, now);
  }
  // The deadline given here feeds the host's combined poll_at.
  [[nodiscard]] std::optional<Instant> poll_at() const override { return deadline; }
  void poll(Instant now, Ipv4Sender& out) override {
    polled_at.push_back(now);
    // The one-byte broadcast sent on each poll makes the handler's output visible, so the test can
    // check its order.
    const Bytes keepalive = {0};
    (void)out.send_ipv4({gateway_ip, Ipv4Address::broadcast(), IpProtocol::udp}, keepalive, now);
  }

  std::vector<Seen> seen;
  std::function<void(const InboundIpv4&, Ipv4Sender&, Instant)> answer;
  std::optional<Instant> deadline;
  std::vector<Instant> polled_at;
};

class RecordingTcp : public TcpHandler {
public:
  void on_tcp(const InboundIpv4& ip, const wire::TcpView& segment, Instant now,
              Ipv4Sender& out) override {
    // Answer with a reset from whatever address the device tried to reach.
    wire::TcpRepr rst;
    rst.source_port = segment.destination_port();
    rst.destination_port = segment.source_port();
    // ack_number is the SYN's sequence number plus one, 1001 for tcp_syn.
    rst.ack_number = segment.seq_number() + 1;
    rst.flags = wire::TcpFlags(wire::TcpFlags::rst | wire::TcpFlags::ack);
    Bytes reply(rst.buffer_len(0));
    // The addresses are swapped so that the checksum matches a segment going from the tried
    // address back to the device.
    rst.emit(reply, ip.header.destination, ip.header.source, {});
    status = out.send_ipv4({ip.header.destination, ip.header.source, IpProtocol::tcp}, reply, now);
    ++calls;
  }
  int calls = 0;
  Status status;
};

TEST_F(GatewayHostTest, UdpHandlerGetsDhcpDiscoverAsBroadcastAndAnswers) {
  RecordingUdp udp;
  // The answer runs inside on_udp and sends to the broadcast address, which leaves without ARP.
  udp.answer = [](const InboundIpv4&, Ipv4Sender& out, Instant now) {
    const Bytes offer = udp_datagram(gateway_ip, Ipv4Address::broadcast(), 67, 68, Bytes(300));
    EXPECT_TRUE(
        out.send_ipv4({gateway_ip, Ipv4Address::broadcast(), IpProtocol::udp}, offer, now).ok());
  };
  host_.set_udp_handler(&udp);

  const Bytes discover = Bytes(300, 0x01);
  receive(ipv4_frame({.source = Ipv4Address::unspecified(),
                      .destination = Ipv4Address::broadcast(),
                      .protocol = IpProtocol::udp,
                      .payload = udp_datagram(Ipv4Address::unspecified(), Ipv4Address::broadcast(),
                                              68, 67, discover),
                      .frame_destination = MacAddress::broadcast()}));
  ASSERT_EQ(udp.seen.size(), 1u);
  EXPECT_TRUE(udp.seen[0].ip.broadcast);
  EXPECT_EQ(udp.seen[0].ip.header.source, Ipv4Address::unspecified());
  EXPECT_EQ(udp.seen[0].source_port, 68);
  EXPECT_EQ(udp.seen[0].destination_port, 67);
  EXPECT_EQ(udp.seen[0].payload, discover);

  const auto sent = parse_ipv4_frame(take_one());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->ethernet.destination, MacAddress::broadcast());
  EXPECT_EQ(sent->ip.protocol, IpProtocol::udp);
}

TEST_F(GatewayHostTest, UdpWithBadChecksumNeverReachesTheHandler) {
  RecordingUdp udp;
  host_.set_udp_handler(&udp);
  Bytes datagram = udp_datagram(device_ip, gateway_ip, 5000, 53, {1, 2, 3});
  // Corrupting the last payload byte breaks the UDP checksum, so the datagram is counted as
  // bad_udp and never reaches the handler.
  datagram.back() ^= 0xff;
  receive(ipv4_frame({.protocol = IpProtocol::udp, .payload = datagram}));
  EXPECT_TRUE(udp.seen.empty());
  EXPECT_EQ(host_.dropped(Drop::bad_udp), 1u);
}

TEST_F(ResolvedDeviceTest, TcpHandlerAnswersFromTheAddressTheDeviceTried) {
  RecordingTcp tcp;
  host_.set_tcp_handler(&tcp);
  // The device is already resolved, so the handler's reset leaves at once to device_mac.
  receive(ipv4_frame({.destination = internet_ip,
                      .protocol = IpProtocol::tcp,
                      .payload = tcp_syn(device_ip, internet_ip)}));
  ASSERT_EQ(tcp.calls, 1);
  EXPECT_TRUE(tcp.status.ok());
  const auto sent = parse_ipv4_frame(take_one());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->ethernet.destination, device_mac);
  EXPECT_EQ(sent->ip.source, internet_ip);
  const auto segment = wire::TcpView::checked(sent->payload);
  ASSERT_TRUE(segment);
  EXPECT_TRUE(segment->verify_checksum(internet_ip, device_ip));
  EXPECT_TRUE(segment->flags().has(wire::TcpFlags::rst));
}

TEST_F(ResolvedDeviceTest, TcpToABroadcastAddressIsIgnored) {
  RecordingTcp tcp;
  host_.set_tcp_handler(&tcp);
  const Ipv4Address subnet_broadcast(10, 13, 37, 255);
  // TCP sent to the subnet broadcast is dropped as bad_tcp before the handler is called.
  receive(ipv4_frame({.destination = subnet_broadcast,
                      .protocol = IpProtocol::tcp,
                      .payload = tcp_syn(device_ip, subnet_broadcast),
                      .frame_destination = MacAddress::broadcast()}));
  EXPECT_EQ(tcp.calls, 0);
  EXPECT_EQ(host_.dropped(Drop::bad_tcp), 1u);
}

TEST_F(GatewayHostTest, HandlerTimersJoinThePollSchedule) {
  RecordingUdp udp;
  udp.deadline = t0 + 90s;
  host_.set_udp_handler(&udp);
  // The host's poll_at is the earlier of the handler deadline and any ARP retry. The send moves it
  // to 1 s, ahead of 90 s.
  EXPECT_EQ(host_.poll_at(), t0 + 90s);
  ASSERT_TRUE(send(other_ip, {1}).ok()); // ARP retry at t0 + 1 s comes first
  EXPECT_EQ(host_.poll_at(), t0 + 1s);
  (void)take_all();

  // The handler is polled at 1 s even though its own deadline is 90 s.
  host_.poll(t0 + 1s);
  EXPECT_EQ(udp.polled_at, std::vector<Instant>{t0 + 1s});
  // The ARP retry, then what the handler sent from its timer.
  const std::vector<Bytes> frames = take_all();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(parse_arp_frame(frames[0]));
  EXPECT_TRUE(parse_ipv4_frame(frames[1]));
}

// Hands back a prepared datagram once it has seen two fragments.
class TwoFragmentReassembler : public Reassembler {
public:
  explicit TwoFragmentReassembler(Bytes whole) : whole_(std::move(whole)) {}
  std::optional<std::vector<std::uint8_t>> add_fragment(const wire::Ipv4View& fragment,
                                                        Instant) override {
    offsets.push_back(fragment.fragment_offset());
    if (offsets.size() < 2) return std::nullopt;
    return whole_;
  }
  [[nodiscard]] std::optional<Instant> poll_at() const override { return std::nullopt; }
  void poll(Instant) override {}

  std::vector<std::size_t> offsets;

private:
  Bytes whole_;
};

TEST_F(GatewayHostTest, FragmentsGoThroughTheReassemblerToTheHandler) {
  RecordingUdp udp;
  host_.set_udp_handler(&udp);
  const Bytes payload(40, 0x33);
  const Bytes whole_frame =
      ipv4_frame({.protocol = IpProtocol::udp,
                  .payload = udp_datagram(device_ip, gateway_ip, 5000, 53, payload)});
  TwoFragmentReassembler reassembler(Bytes(whole_frame.begin() + ip_at, whole_frame.end()));
  host_.set_reassembler(&reassembler);

  // First 24 bytes (MF set), then the rest at offset 24 (3 units of 8).
  Bytes first(whole_frame.begin(), whole_frame.begin() + ip_at + 20 + 24);
  // The total length becomes 44: the 20-byte header plus 24 payload bytes.
  first[ip_at + 2] = 0;
  first[ip_at + 3] = 44;
  // 0x20 sets More Fragments with offset 0. The checksum is then refilled.
  first[ip_at + 6] = 0x20;
  refill_ip_checksum(first);
  Bytes second = whole_frame; // header, then the payload from byte 24 on
  // Removing the first 24 payload bytes leaves the last 24 of the 48-byte UDP datagram: 8 header
  // bytes plus 40 of data.
  second.erase(second.begin() + ip_at + 20, second.begin() + ip_at + 20 + 24);
  second[ip_at + 2] = 0;
  // The length is 20 + 24 = 44, which fits in the low byte, so the high byte stays 0.
  second[ip_at + 3] = static_cast<std::uint8_t>(second.size() - ip_at);
  // Offset field 3, counted in 8-byte units, means 24 bytes. fragment_offset() reports it as 24,
  // as the check below expects.
  second[ip_at + 7] = 3;
  refill_ip_checksum(second);

  receive(first);
  EXPECT_TRUE(udp.seen.empty());
  receive(second);
  // The handler sees the first fragment's bytes only after the reassembler returns the whole
  // packet on the second one.
  EXPECT_EQ(reassembler.offsets, (std::vector<std::size_t>{0, 24}));
  ASSERT_EQ(udp.seen.size(), 1u);
  EXPECT_EQ(udp.seen[0].payload, payload);
}

} // namespace
} // namespace vexlo::stack
