// ARP packets: golden request and reply, and what the checking factory refuses.
#include "virtualnet/wire/arp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vexlo::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 24:0a:c4:00:01:10 (10.13.37.2) asks who has 10.13.37.1. ARP payload only.
const Bytes request_packet = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x24, 0x0a,
                              0xc4, 0x00, 0x01, 0x10, 0x0a, 0x0d, 0x25, 0x02, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x0a, 0x0d, 0x25, 0x01};
// 42:13:37:55:aa:01 answers that it has 10.13.37.1.
const Bytes reply_packet = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02, 0x42, 0x13,
                            0x37, 0x55, 0xaa, 0x01, 0x0a, 0x0d, 0x25, 0x01, 0x24, 0x0a,
                            0xc4, 0x00, 0x01, 0x10, 0x0a, 0x0d, 0x25, 0x02};

// The sender in request_packet and the target of reply_packet.
const MacAddress device_mac({0x24, 0x0a, 0xc4, 0x00, 0x01, 0x10});
const MacAddress gateway_mac({0x42, 0x13, 0x37, 0x55, 0xaa, 0x01});

// Sizes the buffer by buffer_len, which here equals the 28 bytes of each golden packet, so a
// byte-for-byte comparison is possible.
Bytes emitted(const ArpRepr& repr) {
  Bytes out(ArpRepr::buffer_len());
  repr.emit(out);
  return out;
}

TEST(ArpTest, ParsesGoldenRequest) {
  const auto view = ArpView::checked(request_packet);
  ASSERT_TRUE(view);
  const auto repr = ArpRepr::parse(*view);
  ASSERT_TRUE(repr);
  // The zero target hardware bytes of a request parse to a default MacAddress. Since the emit
  // below reproduces the packet, a default MacAddress also writes back as zeros.
  EXPECT_EQ(*repr, (ArpRepr{ArpOperation::request, device_mac, Ipv4Address(10, 13, 37, 2),
                            MacAddress(), Ipv4Address(10, 13, 37, 1)}));
  EXPECT_EQ(emitted(*repr), request_packet);
}

TEST(ArpTest, EmitsGoldenReply) {
  const ArpRepr reply{ArpOperation::reply, gateway_mac, Ipv4Address(10, 13, 37, 1), device_mac,
                      Ipv4Address(10, 13, 37, 2)};
  EXPECT_EQ(emitted(reply), reply_packet);
  // Emitting and then parsing the reply gives back the same repr, so both directions agree.
  EXPECT_EQ(ArpRepr::parse(*ArpView::checked(reply_packet)), reply);
}

TEST(ArpTest, ViewDropsEthernetPadding) {
  Bytes padded = request_packet;
  padded.resize(46, 0); // a minimum-size Ethernet payload
  const auto view = ArpView::checked(padded);
  ASSERT_TRUE(view);
  // The view ends after the announced fields, 28 bytes, and drops the 18 bytes of padding.
  EXPECT_EQ(view->bytes().size(), request_packet.size());
}

TEST(ArpTest, RejectsEveryTruncation) {
  for (std::size_t len = 0; len < request_packet.size(); ++len) {
    // Every prefix shorter than the 28-byte packet is refused, down to the empty span.
    EXPECT_FALSE(ArpView::checked(std::span(request_packet).first(len))) << len;
  }
}

TEST(ArpTest, ViewFollowsAnnouncedAddressLengths) {
  // Address lengths 255 and 255 announce 8 + 1020 bytes: far past this buffer.
  Bytes oversized = request_packet;
  oversized[4] = 0xff;
  oversized[5] = 0xff;
  EXPECT_FALSE(ArpView::checked(oversized));

  // Lengths 0 and 0 fit in 8 bytes: a view, but not one the stack can use.
  Bytes empty_addresses = request_packet;
  empty_addresses[4] = 0;
  empty_addresses[5] = 0;
  const auto view = ArpView::checked(empty_addresses);
  ASSERT_TRUE(view);
  // Eight bytes hold the fixed fields, since with zero address lengths there are no address fields
  // to follow.
  EXPECT_EQ(view->bytes().size(), 8u);
  EXPECT_FALSE(view->is_ethernet_ipv4());
  EXPECT_FALSE(ArpRepr::parse(*view));
}

struct UnusableCase {
  std::size_t offset;
  std::uint8_t value;
};

class ArpUnusableTest : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(ArpUnusableTest, ReprRefusesOtherTypesAndOperations) {
  Bytes packet = request_packet;
  // Changes one byte of the request. Offsets 0 to 1 hold the hardware type, 2 to 3 the protocol
  // type and 6 to 7 the operation. The view still forms, but the repr is refused.
  packet[GetParam().offset] = GetParam().value;
  const auto view = ArpView::checked(packet);
  ASSERT_TRUE(view);
  EXPECT_FALSE(ArpRepr::parse(*view));
}

INSTANTIATE_TEST_SUITE_P(Fields, ArpUnusableTest,
                         ::testing::Values(UnusableCase{1, 0x06},   // hardware type IEEE 802
                                           UnusableCase{2, 0x86},   // protocol type 0x8600
                                           UnusableCase{7, 0x03},   // RARP request
                                           UnusableCase{7, 0x00})); // operation 0

} // namespace
} // namespace vexlo::wire
