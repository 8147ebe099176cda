// IPv4 addresses and prefixes as text, and the IPv4 header view.
#include "virtualnet/wire/ipv4.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexlo::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// --- Addresses ---

struct AddressCase {
  std::string text;
  std::optional<Ipv4Address> expected; // nothing: rejected
};

// Each row of the Table instantiation below runs AcceptsStrictDottedDecimal once.
class Ipv4AddressParseTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Ipv4AddressParseTest, AcceptsStrictDottedDecimal) {
  const auto parsed = Ipv4Address::parse(GetParam().text);
  // Parsing must succeed exactly when the row has an expected address. Streaming the text names
  // the failing row, and ASSERT stops the test before the dereference below could touch an empty
  // result.
  ASSERT_EQ(parsed.ok(), GetParam().expected.has_value()) << GetParam().text;
  if (parsed) {
    EXPECT_EQ(*parsed, *GetParam().expected);
  }
}

// Each rejected row breaks one rule: three or five octets, an octet over 255 or of four digits, a
// leading zero, an empty octet, a trailing dot, a sign, or leading whitespace.
INSTANTIATE_TEST_SUITE_P(Table, Ipv4AddressParseTest,
                         ::testing::Values(AddressCase{"10.13.37.1", Ipv4Address(10, 13, 37, 1)},
                                           AddressCase{"0.0.0.0", Ipv4Address::unspecified()},
                                           AddressCase{"255.255.255.255", Ipv4Address::broadcast()},
                                           AddressCase{"", std::nullopt},
                                           AddressCase{"10.13.37", std::nullopt},
                                           AddressCase{"10.13.37.1.2", std::nullopt},
                                           AddressCase{"10.13.37.256", std::nullopt},
                                           AddressCase{"10.13.37.01", std::nullopt},
                                           AddressCase{"10.13..1", std::nullopt},
                                           AddressCase{"10.13.37.", std::nullopt},
                                           AddressCase{"10.13.37.-1", std::nullopt},
                                           AddressCase{" 10.13.37.1", std::nullopt},
                                           AddressCase{"10.13.37.1000", std::nullopt}));

TEST(Ipv4AddressTest, FormatsAndClassifies) {
  EXPECT_EQ(Ipv4Address(10, 13, 37, 254).to_string(), "10.13.37.254");
  // to_u32 puts the first octet in the top byte: 10, 13, 37, 1 become 0x0A, 0x0D, 0x25, 0x01, read
  // left to right.
  EXPECT_EQ(Ipv4Address(10, 13, 37, 1).to_u32(), 0x0A0D2501u);
  // Multicast is the 224 to 239 first-octet range, so both ends pass while 240 and the all-ones
  // broadcast do not.
  EXPECT_TRUE(Ipv4Address(224, 0, 0, 251).is_multicast());
  EXPECT_TRUE(Ipv4Address(239, 255, 255, 250).is_multicast());
  EXPECT_FALSE(Ipv4Address(240, 0, 0, 1).is_multicast());
  EXPECT_FALSE(Ipv4Address::broadcast().is_multicast());
}

// One prefix text and, when ok, the three addresses Ipv4Cidr must derive from it; rejected rows
// leave the strings empty.
struct CidrCase {
  std::string text;
  bool ok;
  std::string network;
  std::string netmask;
  std::string broadcast;
};

class Ipv4CidrTest : public ::testing::TestWithParam<CidrCase> {};

TEST_P(Ipv4CidrTest, ParsesAndDerivesTheRange) {
  const CidrCase& c = GetParam();
  const auto cidr = Ipv4Cidr::parse(c.text);
  ASSERT_EQ(cidr.ok(), c.ok) << c.text;
  if (!cidr) return;
  EXPECT_EQ(cidr->network().to_string(), c.network);
  EXPECT_EQ(cidr->netmask().to_string(), c.netmask);
  EXPECT_EQ(cidr->broadcast().to_string(), c.broadcast);
  EXPECT_EQ(cidr->to_string(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Ipv4CidrTest,
    ::testing::Values(
        CidrCase{"10.13.37.0/24", true, "10.13.37.0", "255.255.255.0", "10.13.37.255"},
        CidrCase{"10.13.37.1/24", true, "10.13.37.0", "255.255.255.0", "10.13.37.255"},
        CidrCase{"0.0.0.0/0", true, "0.0.0.0", "0.0.0.0", "255.255.255.255"},
        CidrCase{"192.168.1.7/31", true, "192.168.1.6", "255.255.255.254", "255.255.255.255"},
        CidrCase{"10.13.37.1/32", true, "10.13.37.1", "255.255.255.255", "255.255.255.255"},
        CidrCase{"10.13.37.0/33", false, "", "", ""}, CidrCase{"10.13.37.0", false, "", "", ""},
        CidrCase{"10.13.37.0/", false, "", "", ""}, CidrCase{"10.13.37.0/024", false, "", "", ""},
        CidrCase{"10.13.37/24", false, "", "", ""}));

TEST(Ipv4CidrTest, ContainsOnlyItsRange) {
  const Ipv4Cidr subnet = Ipv4Cidr::parse("10.13.37.0/24").value();
  EXPECT_TRUE(subnet.contains(Ipv4Address(10, 13, 37, 0)));
  EXPECT_TRUE(subnet.contains(Ipv4Address(10, 13, 37, 255)));
  EXPECT_FALSE(subnet.contains(Ipv4Address(10, 13, 38, 1)));
  EXPECT_FALSE(subnet.contains(Ipv4Address(192, 168, 1, 50)));
  EXPECT_TRUE(Ipv4Cidr().contains(Ipv4Address(8, 8, 8, 8)));
}

// --- Header ---

// 10.13.37.2 pings 8.8.8.8: IPv4 header and the first bytes of the ICMP message.
const Bytes echo_packet_head = {0x45, 0x00, 0x00, 0x3c, 0x1c, 0x46, 0x00, 0x00, 0x40, 0x01,
                                0x1f, 0x5d, 0x0a, 0x0d, 0x25, 0x02, 0x08, 0x08, 0x08, 0x08};

// The golden header, padded with 0xab to the 60 bytes its Total Length gives, so the view has 40
// payload bytes.
Bytes echo_packet() {
  Bytes packet = echo_packet_head;
  packet.resize(0x3c, 0xab);
  return packet;
}

TEST(Ipv4HeaderTest, ParsesGoldenHeaderAndEmitsItBack) {
  const Bytes packet = echo_packet();
  const auto view = Ipv4View::checked(packet);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->verify_checksum());
  EXPECT_EQ(view->header_len(), 20u);
  EXPECT_EQ(view->payload().size(), 40u);
  EXPECT_FALSE(view->is_fragment());

  const auto repr = Ipv4Repr::parse(*view);
  ASSERT_TRUE(repr);
  EXPECT_EQ(repr->source, Ipv4Address(10, 13, 37, 2));
  EXPECT_EQ(repr->destination, Ipv4Address(8, 8, 8, 8));
  EXPECT_EQ(repr->protocol, IpProtocol::icmp);
  EXPECT_EQ(repr->identification, 0x1c46);
  EXPECT_EQ(repr->ttl, 64);

  // buffer_len covers only the header, so emit must reproduce the 20 golden bytes, checksum
  // included.
  Bytes out(Ipv4Repr::buffer_len());
  repr->emit(out);
  EXPECT_EQ(out, echo_packet_head);
}

TEST(Ipv4HeaderTest, WrongChecksumFailsVerification) {
  Bytes packet = echo_packet();
  packet[8] = 63; // TTL changed in flight without a new checksum
  // checked still accepts the packet because it judges only lengths. Both verify_checksum and
  // Ipv4Repr::parse must refuse the stale sum.
  const auto view = Ipv4View::checked(packet);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->verify_checksum());
  EXPECT_FALSE(Ipv4Repr::parse(*view));
}

TEST(Ipv4HeaderTest, ViewStopsAtTotalLength) {
  Bytes padded = echo_packet();
  // The buffer holds 66 bytes, but the view must end at Total Length 60, so the payload stays 40
  // bytes, not 46.
  padded.resize(padded.size() + 6, 0); // Ethernet padding after the packet
  const auto view = Ipv4View::checked(padded);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->total_len(), 0x3cu);
  EXPECT_EQ(view->payload().size(), 40u);
}

TEST(Ipv4HeaderTest, ReadsOptionsAndFragmentFields) {
  // IHL 6: one option word (router alert), MF set, offset 185 units (1480 bytes).
  Bytes packet = {0x46, 0x00, 0x00, 0x20, 0x12, 0x34, 0x20, 0xb9, 0x40, 0x11, 0x00,
                  0x00, 0x0a, 0x0d, 0x25, 0x02, 0x0a, 0x0d, 0x25, 0x01, 0x94, 0x04,
                  0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  // The table leaves the checksum field zero. It is filled over the 24 header bytes (IHL 6 times
  // 4), option word included, before the view is checked.
  Ipv4View::fill_checksum(std::span(packet).first(24));
  const auto view = Ipv4View::checked(packet);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->verify_checksum());
  EXPECT_EQ(view->header_len(), 24u);
  EXPECT_EQ(Bytes(view->options().begin(), view->options().end()), (Bytes{0x94, 0x04, 0x00, 0x00}));
  // Total Length 32 minus the 24-byte header leaves the last 8 bytes as payload.
  EXPECT_EQ(view->payload().size(), 8u);
  EXPECT_TRUE(view->more_fragments());
  EXPECT_FALSE(view->dont_fragment());
  // The field counts 8-byte units, so 185 becomes 1480.
  EXPECT_EQ(view->fragment_offset(), 1480u);
  EXPECT_TRUE(view->is_fragment());
}

struct BadHeaderCase {
  std::string name;
  std::size_t offset;
  std::uint8_t value;
};

class Ipv4BadHeaderTest : public ::testing::TestWithParam<BadHeaderCase> {};

TEST_P(Ipv4BadHeaderTest, FactoryRefusesInconsistentLengths) {
  Bytes packet = echo_packet();
  packet[GetParam().offset] = GetParam().value;
  EXPECT_FALSE(Ipv4View::checked(packet));
}

// 0x13 makes Total Length 19, under the 20-byte header. 0x3d makes it 61, one past the 60-byte
// buffer. The lambda names each case after its row.
INSTANTIATE_TEST_SUITE_P(Table, Ipv4BadHeaderTest,
                         ::testing::Values(BadHeaderCase{"version_6", 0, 0x65},
                                           BadHeaderCase{"ihl_below_five", 0, 0x44},
                                           BadHeaderCase{"total_length_below_header", 3, 0x13},
                                           BadHeaderCase{"total_length_past_buffer", 3, 0x3d}),
                         [](const auto& info) { return info.param.name; });

// IHL 15 gives a 60-byte header. It fits the buffer but not the 48 bytes Total Length claims, so
// checked must weigh IHL against Total Length, not only against the buffer.
TEST(Ipv4HeaderTest, IhlPastTotalLengthIsRefusedEvenWhenTheBufferHoldsIt) {
  Bytes packet = echo_packet();
  packet[0] = 0x4f; // 60-byte header, and the buffer has 60 bytes
  packet[3] = 0x30; // but Total Length says 48
  EXPECT_FALSE(Ipv4View::checked(packet));
}

TEST(Ipv4HeaderTest, RejectsEveryTruncationOfTheHeader) {
  const Bytes packet = echo_packet();
  // Below 20 bytes the header itself is cut. From 20 to 59 bytes, the Total Length of 60 runs past
  // the buffer, so every proper prefix must fail.
  for (std::size_t len = 0; len < packet.size(); ++len) {
    EXPECT_FALSE(Ipv4View::checked(std::span(packet).first(len))) << len;
  }
}

TEST(Ipv4HeaderTest, EmitsDontFragmentAndTos) {
  Ipv4Repr repr;
  repr.source = Ipv4Address(10, 13, 37, 1);
  repr.destination = Ipv4Address(10, 13, 37, 2);
  repr.protocol = IpProtocol::tcp;
  repr.payload_len = 100;
  repr.identification = 7;
  repr.dont_fragment = true;
  repr.tos = 0x10;
  // Header plus the 100 payload bytes, so the emitted Total Length fits the buffer and checked
  // accepts it.
  Bytes out(Ipv4Repr::buffer_len() + repr.payload_len);
  repr.emit(out);
  const auto view = Ipv4View::checked(out);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->dont_fragment());
  // The round trip must keep every field, tos, dont_fragment and payload_len included.
  EXPECT_EQ(Ipv4Repr::parse(*view), repr);
}

} // namespace
} // namespace vexlo::wire
