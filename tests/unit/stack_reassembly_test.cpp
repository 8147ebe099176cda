// IPv4 fragments joined by the reassembler, alone and inside the gateway host,
// and large packets split by the host on the way out.
#include "virtualnet/stack/reassembly.hpp"

#include "virtualnet/stack/gateway_host.hpp"
#include "virtualnet/wire/wire.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vexlo::stack {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using wire::IpProtocol;
using wire::Ipv4Address;
using wire::Ipv4View;

// The device's address is the source of every fragment built here unless an Origin overrides it,
// and the tests compare the joined packet's source against it.
const Ipv4Address device_ip(10, 13, 37, 2);
const Ipv4Address gateway_ip(10, 13, 37, 1);
const wire::MacAddress gateway_mac({0x42, 0x13, 0x37, 0x55, 0xaa, 0x01});
const wire::MacAddress device_mac({0x24, 0x0a, 0xc4, 0x00, 0x01, 0x10});
// Every timestamp in these tests is an offset from this base, so a 30-second lifetime shows up as
// t0 + 30s.
const Instant t0 = Instant{} + 1000s;

// Byte i is (i * 7 + 3) mod 256, for example 3, 10, 17 for i = 0, 1, 2. Because 7 and 256 share no
// factor, the pattern repeats only every 256 bytes, so a fragment copied to the wrong offset
// changes the joined payload.
Bytes pattern(std::size_t len) {
  Bytes out(len);
  for (std::size_t i = 0; i < len; ++i)
    out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

// One fragment as the test sees it: a byte range of the payload and whether the more-fragments
// flag is set.
struct Piece {
  std::size_t offset;
  std::size_t len;
  bool more;
  std::uint8_t fill = 0; // non-zero replaces the original bytes, to make them conflict
};

// These are the header fields besides the destination that tell datagrams apart.
// KeysKeepDatagramsApart changes each one alone.
struct Origin {
  Ipv4Address source = device_ip;
  IpProtocol protocol = IpProtocol::udp;
  std::uint16_t identification = 7;
};

// One fragment of `payload` as a whole IPv4 packet.
Bytes fragment(const Bytes& payload, const Piece& p, const Origin& o = {}) {
  // The buffer holds the header plus only this piece's bytes. payload_len is set to the same piece
  // length, not the whole datagram's.
  Bytes packet(wire::Ipv4Repr::buffer_len() + p.len);
  wire::Ipv4Repr ip;
  ip.source = o.source;
  ip.destination = gateway_ip;
  ip.protocol = o.protocol;
  ip.payload_len = p.len;
  ip.identification = o.identification;
  ip.emit(packet);
  // The flags and offset word holds the more-fragments bit 0x2000 and the offset in 8-byte units.
  // For example, offset 24 with more set gives 0x2000 | 3 = 0x2003.
  const auto field = static_cast<std::uint16_t>((p.more ? 0x2000 : 0) | (p.offset / 8));
  packet[Ipv4View::flags_fragment_offset] = static_cast<std::uint8_t>(field >> 8);
  packet[Ipv4View::flags_fragment_offset + 1] = static_cast<std::uint8_t>(field & 0xff);
  // The field was rewritten after emit, so the checksum is filled again to match the changed
  // header.
  Ipv4View::fill_checksum(packet);
  // Bytes past the payload's end are written as zero. This lets the drop cases place pieces beyond
  // the 64-byte payload, up to offset 65512.
  for (std::size_t i = 0; i < p.len; ++i) {
    const std::size_t at = p.offset + i;
    packet[wire::Ipv4Repr::buffer_len() + i] =
        p.fill != 0 ? p.fill : (at < payload.size() ? payload[at] : std::uint8_t{0});
  }
  return packet;
}

// Each packet must parse as a fragment. If it does not parse, the helper returns nothing instead
// of calling the reassembler, so the test carries on to its later checks.
std::optional<Bytes> add(FragmentReassembler& r, const Bytes& packet, Instant now = t0) {
  const auto view = Ipv4View::checked(packet);
  EXPECT_TRUE(view && view->is_fragment());
  return view ? r.add_fragment(*view, now) : std::nullopt;
}

// --- Datagrams that complete ---

struct ReassemblyCompleteCase {
  std::string name;
  std::size_t payload_len;
  std::vector<Piece> pieces; // the datagram completes with the last one
};

// gtest prints this name for a failing case instead of dumping the struct's bytes.
void PrintTo(const ReassemblyCompleteCase& c, std::ostream* out) {
  *out << c.name;
}

class ReassemblyCompleteTest : public ::testing::TestWithParam<ReassemblyCompleteCase> {};

TEST_P(ReassemblyCompleteTest, JoinsOnceIntoTheOriginalPacket) {
  const ReassemblyCompleteCase& c = GetParam();
  const Bytes payload = pattern(c.payload_len);
  FragmentReassembler reassembler;
  // Every piece before the last must leave the datagram incomplete.
  for (std::size_t i = 0; i + 1 < c.pieces.size(); ++i) {
    EXPECT_FALSE(add(reassembler, fragment(payload, c.pieces[i]))) << "piece " << i;
  }
  const auto whole = add(reassembler, fragment(payload, c.pieces.back()));
  ASSERT_TRUE(whole);
  const auto view = Ipv4View::checked(*whole);
  ASSERT_TRUE(view);
  // The joined packet is a plain datagram: no more-fragments flag and offset zero.
  EXPECT_FALSE(view->is_fragment());
  EXPECT_TRUE(view->verify_checksum());
  EXPECT_EQ(view->identification(), 7);
  EXPECT_EQ(view->source(), device_ip);
  EXPECT_EQ(Bytes(view->payload().begin(), view->payload().end()), payload);
  // Completion must free all state: no entry, no buffered bytes and no pending deadline.
  EXPECT_EQ(reassembler.in_progress(), 0u);
  EXPECT_EQ(reassembler.buffered_bytes(), 0u);
  EXPECT_EQ(reassembler.poll_at(), std::nullopt);
}

// The duplicate cases show that a range already held with the same bytes is accepted silently.
// This holds even when the range sits inside two joined pieces (8..24 within 0..32). A zero-length
// last fragment at 48 fixes the total at 48.
INSTANTIATE_TEST_SUITE_P(
    Table, ReassemblyCompleteTest,
    ::testing::Values(
        ReassemblyCompleteCase{"in_order", 60, {{0, 24, true}, {24, 24, true}, {48, 12, false}}},
        ReassemblyCompleteCase{"reversed", 60, {{48, 12, false}, {24, 24, true}, {0, 24, true}}},
        ReassemblyCompleteCase{
            "middle_first", 60, {{24, 24, true}, {48, 12, false}, {0, 24, true}}},
        ReassemblyCompleteCase{
            "duplicates_ignored",
            60,
            {{0, 24, true}, {0, 24, true}, {48, 12, false}, {48, 12, false}, {24, 24, true}}},
        ReassemblyCompleteCase{"duplicate_inside_joined_range",
                               48,
                               {{0, 16, true}, {16, 16, true}, {8, 16, true}, {32, 16, false}}},
        ReassemblyCompleteCase{"empty_last_fragment", 48, {{0, 48, true}, {48, 0, false}}}),
    [](const auto& info) { return info.param.name; });

// --- Datagrams dropped ---

struct ReassemblyDropCase {
  std::string name;
  std::vector<Piece> pieces; // the datagram is gone after the last one
};

void PrintTo(const ReassemblyDropCase& c, std::ostream* out) {
  *out << c.name;
}

class ReassemblyDropTest : public ::testing::TestWithParam<ReassemblyDropCase> {};

// Every case here ends its one datagram, so after the last piece nothing is held and exactly one
// drop is counted, however many pieces came before.
TEST_P(ReassemblyDropTest, FreesTheDatagramAndReturnsNothing) {
  const ReassemblyDropCase& c = GetParam();
  const Bytes payload = pattern(64);
  FragmentReassembler reassembler;
  for (const Piece& piece : c.pieces) {
    EXPECT_FALSE(add(reassembler, fragment(payload, piece)));
  }
  EXPECT_EQ(reassembler.in_progress(), 0u);
  EXPECT_EQ(reassembler.buffered_bytes(), 0u);
  EXPECT_EQ(reassembler.dropped(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReassemblyDropTest,
    ::testing::Values(
        ReassemblyDropCase{"partial_overlap", {{0, 24, true}, {16, 16, true}}},
        ReassemblyDropCase{"same_range_other_bytes", {{0, 24, true}, {0, 24, true, 0xee}}},
        ReassemblyDropCase{"covers_a_received_range", {{8, 8, true}, {0, 24, true}}},
        ReassemblyDropCase{"fills_a_gap_and_overlaps_beyond",
                           {{0, 8, true}, {16, 8, true}, {8, 16, true}}},
        ReassemblyDropCase{"two_different_ends", {{16, 8, false}, {24, 8, false}}},
        ReassemblyDropCase{"data_past_the_end", {{32, 8, true}, {8, 8, false}}},
        ReassemblyDropCase{"end_before_received_data",
                           {{0, 8, true}, {40, 8, true}, {8, 8, false}}},
        ReassemblyDropCase{"more_fragments_not_multiple_of_eight", {{0, 16, true}, {16, 12, true}}},
        ReassemblyDropCase{"larger_than_any_datagram", {{0, 16, true}, {65512, 8, false}}}),
    [](const auto& info) { return info.param.name; });

// --- Time and bounds ---

TEST(ReassemblerTest, TimeoutFreesTheIncompleteDatagram) {
  const Bytes payload = pattern(32);
  FragmentReassembler reassembler;
  EXPECT_FALSE(add(reassembler, fragment(payload, {0, 16, true})));
  EXPECT_GT(reassembler.buffered_bytes(), 0u);
  // A repeated fragment ten seconds later does not move the deadline.
  EXPECT_FALSE(add(reassembler, fragment(payload, {0, 16, true}), t0 + 10s));
  EXPECT_EQ(reassembler.poll_at(), t0 + 30s); // counted from the first fragment
  // At 29s the entry stays; at exactly 30s it is freed, so the deadline itself counts as expired.
  reassembler.poll(t0 + 29s);
  EXPECT_EQ(reassembler.in_progress(), 1u);
  reassembler.poll(t0 + 30s);
  EXPECT_EQ(reassembler.in_progress(), 0u);
  EXPECT_EQ(reassembler.buffered_bytes(), 0u);
  EXPECT_EQ(reassembler.poll_at(), std::nullopt);
  // The rest arriving late starts over instead of completing a freed datagram.
  EXPECT_FALSE(add(reassembler, fragment(payload, {16, 16, false}), t0 + 31s));
  EXPECT_EQ(reassembler.in_progress(), 1u);
}

TEST(ReassemblerTest, KeysKeepDatagramsApart) {
  const Bytes payload = pattern(32);
  FragmentReassembler reassembler;
  EXPECT_FALSE(add(reassembler, fragment(payload, {0, 16, true})));
  // Each Origin differs in one key field only, so each starts its own entry. With the first
  // datagram that makes four.
  for (const Origin& other : {Origin{.source = Ipv4Address(10, 13, 37, 9)},
                              Origin{.protocol = IpProtocol::tcp}, Origin{.identification = 8}}) {
    EXPECT_FALSE(add(reassembler, fragment(payload, {16, 16, false}, other)));
  }
  EXPECT_EQ(reassembler.in_progress(), 4u);
  // Only the piece with the original key completes the first datagram.
  EXPECT_TRUE(add(reassembler, fragment(payload, {16, 16, false})));
}

TEST(ReassemblerTest, RefusesNewDatagramsBeyondTheCount) {
  const Bytes payload = pattern(32);
  FragmentReassembler reassembler({.max_datagrams = 2});
  for (std::uint16_t id : {1, 2, 3}) {
    EXPECT_FALSE(add(reassembler, fragment(payload, {0, 16, true}, {.identification = id})));
  }
  EXPECT_EQ(reassembler.in_progress(), 2u);
  EXPECT_EQ(reassembler.dropped(), 1u);
  // Identification 3 still has no place, and its piece is not kept. Otherwise the first half sent
  // after the free place opens would complete it, and that add returns nothing.
  EXPECT_FALSE(add(reassembler, fragment(payload, {16, 16, false}, {.identification = 3})));
  // Completing identification 1 frees a place.
  EXPECT_TRUE(add(reassembler, fragment(payload, {16, 16, false}, {.identification = 1})));
  EXPECT_FALSE(add(reassembler, fragment(payload, {0, 16, true}, {.identification = 3})));
  EXPECT_EQ(reassembler.in_progress(), 2u); // the freed place went to the newcomer
}

// With a 1024-byte budget, a second datagram that would push the total past the budget is dropped
// whole. The first datagram's count is left as it was.
TEST(ReassemblerTest, DropsTheDatagramThatWouldExceedTheByteBudget) {
  const Bytes payload = pattern(2048);
  FragmentReassembler reassembler({.max_buffered_bytes = 1024});
  EXPECT_FALSE(add(reassembler, fragment(payload, {0, 512, true}, {.identification = 1})));
  const std::size_t held = reassembler.buffered_bytes();
  EXPECT_FALSE(add(reassembler, fragment(payload, {0, 512, true}, {.identification = 2})));
  EXPECT_EQ(reassembler.in_progress(), 1u);
  EXPECT_EQ(reassembler.buffered_bytes(), held);
  // A fragment far out grows the buffer to its end, which counts too.
  EXPECT_FALSE(add(reassembler, fragment(payload, {1536, 8, true}, {.identification = 1})));
  EXPECT_EQ(reassembler.in_progress(), 0u);
  EXPECT_EQ(reassembler.buffered_bytes(), 0u);
}

// --- In the gateway host ---

class CollectingSink : public FrameSink {
public:
  void send_frame(std::span<const std::uint8_t> frame) override {
    frames.emplace_back(frame.begin(), frame.end());
  }
  std::vector<Bytes> frames;
};

GatewayHostConfig host_config() {
  GatewayHostConfig config;
  config.address = gateway_ip;
  config.mac = gateway_mac;
  // An MTU of 1500 leaves 1480 payload bytes per fragment after a 20-byte IPv4 header, as the
  // fragmentation test expects.
  config.mtu = 1500;
  config.subnet = wire::Ipv4Cidr(Ipv4Address(10, 13, 37, 0), 24);
  return config;
}

// Wraps an IP packet in an Ethernet header from the device to the gateway, as the host would
// receive it.
Bytes frame_of(const Bytes& packet) {
  Bytes frame(wire::EthernetRepr::buffer_len());
  wire::EthernetRepr{device_mac, gateway_mac, wire::EtherType::ipv4}.emit(frame);
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

TEST(GatewayHostReassemblyTest, AnswersAFragmentedPingOnceComplete) {
  CollectingSink sink;
  GatewayHost host = GatewayHost::create(host_config(), sink).value();
  FragmentReassembler reassembler;
  // The host keeps this pointer and passes fragments to this reassembler, so the reassembler must
  // outlive the host's use of it.
  host.set_reassembler(&reassembler);
  // Teach the host the device's MAC address so the reply leaves at once.
  Bytes arp(wire::EthernetRepr::buffer_len() + wire::ArpRepr::buffer_len());
  wire::EthernetRepr{device_mac, wire::MacAddress::broadcast(), wire::EtherType::arp}.emit(arp);
  wire::ArpRepr{wire::ArpOperation::request, device_mac, device_ip, {}, gateway_ip}.emit(
      std::span(arp).subspan(wire::EthernetRepr::buffer_len()));
  host.receive_frame(arp, t0);
  // Dropping the ARP reply leaves only the echo reply for the checks below.
  sink.frames.clear();

  const Bytes data = pattern(200);
  const wire::Icmpv4EchoRepr echo{wire::Icmpv4Type::echo_request, 0x4242, 7, data};
  Bytes message(echo.buffer_len());
  echo.emit(message);
  const Origin ping{.protocol = IpProtocol::icmp};
  // The tail arrives first: bytes 96 to the end, with more-fragments clear.
  host.receive_frame(frame_of(fragment(message, {96, message.size() - 96, false}, ping)), t0);
  EXPECT_TRUE(sink.frames.empty());
  // The host's next wake-up follows the reassembler's 30-second deadline for the partial ping.
  EXPECT_EQ(host.poll_at(), t0 + 30s);
  // The head arrives 1 ms later and completes the message, so the echo reply leaves in this same
  // call.
  host.receive_frame(frame_of(fragment(message, {0, 96, true}, ping)), t0 + 1ms);

  ASSERT_EQ(sink.frames.size(), 1u);
  const auto ethernet = wire::EthernetView::checked(sink.frames.front());
  ASSERT_TRUE(ethernet);
  const auto ip = Ipv4View::checked(ethernet->payload());
  ASSERT_TRUE(ip && ip->protocol() == IpProtocol::icmp);
  const auto icmp = wire::Icmpv4View::checked(ip->payload());
  ASSERT_TRUE(icmp);
  const auto reply = wire::Icmpv4EchoRepr::parse(*icmp);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, wire::Icmpv4Type::echo_reply);
  EXPECT_EQ(Bytes(reply->data.begin(), reply->data.end()), data);
  // With the datagram joined, the host has no deadline left.
  EXPECT_EQ(host.poll_at(), std::nullopt);
}

TEST(GatewayHostFragmentationTest, SplitsALargeDatagramIntoFragmentsThatJoinAgain) {
  CollectingSink sink;
  GatewayHost host = GatewayHost::create(host_config(), sink).value();
  const Ipv4Address broadcast = Ipv4Address::broadcast();
  // The UDP datagram is an 8-byte header plus 4000 data bytes, 4008 in all.
  Bytes datagram(wire::UdpRepr::buffer_len(4000));
  wire::UdpRepr{67, 68}.emit(datagram, gateway_ip, broadcast, pattern(4000));
  ASSERT_TRUE(host.send_ipv4({gateway_ip, broadcast, IpProtocol::udp}, datagram, t0).ok());

  // 1480 is a multiple of 8, so the pieces are 1480, 1480 and 1048 bytes.
  ASSERT_EQ(sink.frames.size(), 3u); // 4008 bytes in pieces of 1480
  FragmentReassembler reassembler;
  std::optional<Bytes> whole;
  std::optional<std::uint16_t> identification;
  for (std::size_t i = 0; i < sink.frames.size(); ++i) {
    const auto ethernet = wire::EthernetView::checked(sink.frames[i]);
    ASSERT_TRUE(ethernet);
    const auto ip = Ipv4View::checked(ethernet->payload());
    ASSERT_TRUE(ip && ip->verify_checksum());
    EXPECT_LE(ip->total_len(), 1500u);
    // Offsets are 0, 1480 and 2960.
    EXPECT_EQ(ip->fragment_offset(), i * 1480);
    EXPECT_EQ(ip->more_fragments(), i + 1 < sink.frames.size());
    // The first frame sets the expected value, and every later fragment must share that
    // identification.
    EXPECT_EQ(ip->identification(), identification.value_or(ip->identification()));
    identification = ip->identification();
    // No result may appear before the last fragment has been added.
    EXPECT_FALSE(whole);
    whole = reassembler.add_fragment(*ip, t0);
  }
  ASSERT_TRUE(whole);
  const auto view = Ipv4View::checked(*whole);
  ASSERT_TRUE(view);
  // The joined payload is the whole UDP datagram, header included.
  EXPECT_EQ(Bytes(view->payload().begin(), view->payload().end()), datagram);
}

} // namespace
} // namespace vexlo::stack
