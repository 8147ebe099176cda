// UDP: the golden DHCP DISCOVER header, checksum rules of RFC 768, and bad lengths.
#include "virtualnet/wire/udp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexlo::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pseudo header addresses of a DHCP client that has no address yet and broadcasts to everyone.
const Ipv4Address any = Ipv4Address::unspecified();
const Ipv4Address everyone = Ipv4Address::broadcast();

// A 300-byte DISCOVER from 24:0a:c4:00:01:10 (xid 0x3903f326, broadcast flag)
// asking for mask, router, DNS and domain name.
Bytes dhcp_discover_payload() {
  // The 236-byte fixed part, zeroed; the option bytes follow, then zero padding up to 300.
  Bytes p(236, 0);
  p[0] = 1; // BOOTREQUEST
  p[1] = 1; // Ethernet
  // Hardware address length, matching the six chaddr bytes copied at offset 28.
  p[2] = 6;
  const std::uint8_t xid[] = {0x39, 0x03, 0xf3, 0x26};
  std::copy(std::begin(xid), std::end(xid), p.begin() + 4);
  p[10] = 0x80;
  const std::uint8_t chaddr[] = {0x24, 0x0a, 0xc4, 0x00, 0x01, 0x10};
  std::copy(std::begin(chaddr), std::end(chaddr), p.begin() + 28);
  const Bytes tail = {0x63, 0x82, 0x53, 0x63, 53, 1, 1, 55, 4, 1, 3, 6, 15, 255};
  p.insert(p.end(), tail.begin(), tail.end());
  p.resize(300, 0);
  return p;
}

// 0.0.0.0:68 -> 255.255.255.255:67, length 308, checksum 0x5c95.
const Bytes dhcp_discover_header = {0x00, 0x44, 0x00, 0x43, 0x01, 0x34, 0x5c, 0x95};

// The 8-byte header followed by the 300-byte payload gives 308, the header's length field.
Bytes dhcp_discover() {
  Bytes datagram = dhcp_discover_header;
  const Bytes payload = dhcp_discover_payload();
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  return datagram;
}

TEST(UdpTest, ParsesGoldenDhcpDiscover) {
  const Bytes datagram = dhcp_discover();
  const auto view = UdpView::checked(datagram);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->source_port(), 68);
  EXPECT_EQ(view->destination_port(), 67);
  EXPECT_EQ(view->length(), 308u);
  EXPECT_EQ(view->payload().size(), 300u);
  EXPECT_TRUE(view->verify_checksum(any, everyone));
  // The pseudo header counts: the same bytes between other addresses fail.
  EXPECT_FALSE(view->verify_checksum(Ipv4Address(10, 13, 37, 2), everyone));
  // UdpRepr holds only the two ports, so equality checks 68 and 67.
  EXPECT_EQ(UdpRepr::parse(*view, any, everyone), (UdpRepr{68, 67}));
}

TEST(UdpTest, EmitReproducesGoldenDatagram) {
  const Bytes payload = dhcp_discover_payload();
  Bytes out(UdpRepr::buffer_len(payload.size()));
  // emit writes the length and checksum itself, so the result must match the golden header byte
  // for byte.
  UdpRepr{68, 67}.emit(out, any, everyone, payload);
  EXPECT_EQ(out, dhcp_discover());
}

TEST(UdpTest, ZeroChecksumMeansNone) {
  Bytes datagram = dhcp_discover();
  // A zero checksum field means none was sent, so verify_checksum passes whatever the bytes hold.
  datagram[6] = 0;
  datagram[7] = 0;
  datagram[100] ^= 0xff; // would fail any real checksum
  const auto view = UdpView::checked(datagram);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->verify_checksum(any, everyone));
}

TEST(UdpTest, ComputedZeroIsSentAsAllOnes) {
  // With this payload word the sum over pseudo header and datagram is 0xffff,
  // so the complement is 0, which the wire reserves for "no checksum" (RFC 768).
  const Ipv4Address gateway(10, 13, 37, 1);
  const Ipv4Address device(10, 13, 37, 2);
  const Bytes payload = {0xa1, 0x36};
  Bytes out(UdpRepr::buffer_len(payload.size()));
  UdpRepr{67, 68}.emit(out, gateway, device, payload);
  // Length 10 is the 8-byte header plus 2 payload bytes. The checksum field holds 0xffff, which
  // verification must still accept.
  EXPECT_EQ(out, (Bytes{0x00, 0x43, 0x00, 0x44, 0x00, 0x0a, 0xff, 0xff, 0xa1, 0x36}));
  EXPECT_TRUE(UdpView::checked(out)->verify_checksum(gateway, device));
}

TEST(UdpTest, ViewStopsAtLengthField) {
  // The length field of 10 covers the header and two payload bytes; the last two buffer bytes lie
  // outside the view.
  Bytes datagram = {0x00, 0x35, 0x30, 0x39, 0x00, 0x0a, 0x00, 0x00, 0xaa, 0xbb, 0xcc, 0xdd};
  const auto view = UdpView::checked(datagram);
  ASSERT_TRUE(view);
  EXPECT_EQ(Bytes(view->payload().begin(), view->payload().end()), (Bytes{0xaa, 0xbb}));
}

struct BadLengthCase {
  std::string name;
  std::uint16_t length_field;
  std::size_t buffer_len;
};

class UdpBadLengthTest : public ::testing::TestWithParam<BadLengthCase> {};

TEST_P(UdpBadLengthTest, FactoryRefuses) {
  Bytes datagram = dhcp_discover();
  datagram[4] = static_cast<std::uint8_t>(GetParam().length_field >> 8);
  datagram[5] = static_cast<std::uint8_t>(GetParam().length_field);
  datagram.resize(GetParam().buffer_len);
  EXPECT_FALSE(UdpView::checked(datagram));
}

// 7 is under the 8-byte header, and 309 and 0xffff run past the 308-byte buffer. A 7-byte buffer
// cannot hold the header even with length 8.
INSTANTIATE_TEST_SUITE_P(Table, UdpBadLengthTest,
                         ::testing::Values(BadLengthCase{"below_header", 7, 308},
                                           BadLengthCase{"zero", 0, 308},
                                           BadLengthCase{"past_buffer", 309, 308},
                                           BadLengthCase{"largest_past_buffer", 0xffff, 308},
                                           BadLengthCase{"short_buffer", 8, 7}),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace vexlo::wire
