// MAC addresses as text and values, and the Ethernet header view.
#include "virtualnet/wire/ethernet.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vexlo::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The same value as gateway_mac in the ARP tests, written lowercase with colons.
constexpr MacAddress gateway_mac({0x42, 0x13, 0x37, 0x55, 0xaa, 0x01});

// --- MacAddress text ---

struct MacParseCase {
  std::string text;
  std::optional<MacAddress> expected; // nothing: rejected
};

class MacParseTest : public ::testing::TestWithParam<MacParseCase> {};

TEST_P(MacParseTest, AcceptsOnlySixHexBytes) {
  const auto parsed = MacAddress::parse(GetParam().text);
  ASSERT_EQ(parsed.ok(), GetParam().expected.has_value()) << GetParam().text;
  // On failure, the error text must contain the input string, so the rejected text can be seen in
  // the message.
  if (parsed) {
    EXPECT_EQ(*parsed, *GetParam().expected);
  } else {
    EXPECT_NE(parsed.error().text().find(GetParam().text), std::string::npos);
  }
}

// Colons or hyphens are accepted in either case, but one separator must be used throughout. Each
// group must have two hex digits, and there must be exactly six groups. Dots and a non-hex digit
// such as "g" are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, MacParseTest,
    ::testing::Values(MacParseCase{"42:13:37:55:aa:01", gateway_mac},
                      MacParseCase{"42:13:37:55:AA:01", gateway_mac},
                      MacParseCase{"42-13-37-55-aa-01", gateway_mac},
                      MacParseCase{"ff:ff:ff:ff:ff:ff", MacAddress::broadcast()},
                      MacParseCase{"", std::nullopt}, MacParseCase{"42:13:37:55:aa", std::nullopt},
                      MacParseCase{"42:13:37:55:aa:01:02", std::nullopt},
                      MacParseCase{"42:13:37-55:aa:01", std::nullopt},
                      MacParseCase{"42:13:37:55:ag:01", std::nullopt},
                      MacParseCase{"4:213:37:55:aa:01", std::nullopt},
                      MacParseCase{"42.13.37.55.aa.01", std::nullopt}));

TEST(MacAddressTest, FormatsLowerCaseWithColons) {
  EXPECT_EQ(MacAddress({0x24, 0x0A, 0xC4, 0x00, 0x01, 0x10}).to_string(), "24:0a:c4:00:01:10");
  // Formatting and then parsing gives the same address back.
  EXPECT_EQ(MacAddress::parse(gateway_mac.to_string()).value(), gateway_mac);
}

TEST(MacAddressTest, ClassifiesByTheGroupBit) {
  // 0x42 has its lowest bit clear, so it is unicast. 0xff and 0x01 have it set, so they are
  // multicast, and only all-ones is broadcast.
  EXPECT_TRUE(gateway_mac.is_unicast());
  EXPECT_TRUE(MacAddress::broadcast().is_broadcast());
  EXPECT_TRUE(MacAddress::broadcast().is_multicast());
  const MacAddress mdns({0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb});
  EXPECT_TRUE(mdns.is_multicast());
  EXPECT_FALSE(mdns.is_broadcast());
}

// --- Ethernet header ---

// A broadcast ARP frame from a device, header and the first payload bytes.
const Bytes arp_frame_head = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x24, 0x0a,
                              0xc4, 0x00, 0x01, 0x10, 0x08, 0x06, 0x00, 0x01};

TEST(EthernetTest, ParsesGoldenHeaderAndEmitsItBack) {
  const auto view = EthernetView::checked(arp_frame_head);
  ASSERT_TRUE(view);
  // Unlike the ARP repr, parse here returns the repr directly and cannot fail once the view
  // exists.
  const EthernetRepr repr = EthernetRepr::parse(*view);
  EXPECT_EQ(repr.destination, MacAddress::broadcast());
  EXPECT_EQ(repr.source, MacAddress({0x24, 0x0a, 0xc4, 0x00, 0x01, 0x10}));
  EXPECT_EQ(repr.ethertype, EtherType::arp);
  // The payload starts after the 14-byte header, so here it holds only the two bytes 0x00 0x01.
  EXPECT_EQ(Bytes(view->payload().begin(), view->payload().end()), (Bytes{0x00, 0x01}));

  Bytes out(EthernetRepr::buffer_len());
  repr.emit(out);
  // Emit writes only the 14 header bytes and leaves the payload to the caller.
  EXPECT_EQ(out, Bytes(arp_frame_head.begin(), arp_frame_head.begin() + 14));
}

TEST(EthernetTest, RejectsFramesShorterThanTheHeader) {
  for (std::size_t len = 0; len < EthernetView::header_len; ++len) {
    EXPECT_FALSE(EthernetView::checked(std::span(arp_frame_head).first(len))) << len;
  }
  // Exactly the header length is accepted, and the payload is then empty.
  const auto header_only = EthernetView::checked(std::span(arp_frame_head).first(14));
  ASSERT_TRUE(header_only);
  EXPECT_TRUE(header_only->payload().empty());
}

TEST(EthernetTest, KeepsEtherTypesWithoutAName) {
  Bytes frame = arp_frame_head;
  frame[12] = 0x81; // 802.1Q tag
  frame[13] = 0x00;
  // 0x8100 has no named enumerator, yet the view keeps the raw value, as the cast back shows.
  EXPECT_EQ(static_cast<std::uint16_t>(EthernetView::checked(frame)->ethertype()), 0x8100);
}

} // namespace
} // namespace vexlo::wire
