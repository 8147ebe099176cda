// The Internet checksum: sums of known buffers, splitting, and the pseudo header.
#include "virtualnet/wire/checksum.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexlo::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct SumCase {
  std::string name;
  Bytes bytes;
  std::uint16_t sum; // folded, not complemented
};

class ChecksumDataTest : public ::testing::TestWithParam<SumCase> {};

TEST_P(ChecksumDataTest, SumsBigEndianWords) {
  EXPECT_EQ(checksum::data(GetParam().bytes), GetParam().sum);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChecksumDataTest,
    ::testing::Values(
        SumCase{"empty", {}, 0x0000},
        // RFC 1071, section 3: the worked example.
        SumCase{"rfc1071_example", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0xddf2},
        // The odd last byte is the high half of a word.
        SumCase{"odd_length", {0x12, 0x34, 0x56}, 0x6834},
        // Carries out of bit 15 wrap around into bit 0.
        SumCase{"end_around_carry", {0xff, 0xff, 0x00, 0x02}, 0x0002},
        // An IPv4 header with its checksum (0xb861) in place sums to all ones.
        SumCase{"ipv4_header_verifies",
                {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                 0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7},
                0xffff}),
    [](const auto& info) { return info.param.name; });

TEST(ChecksumTest, CombiningPartsEqualsSummingTheWhole) {
  Bytes whole(1001);
  for (std::size_t i = 0; i < whole.size(); ++i)
    whole[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::span<const std::uint8_t> all(whole);
  // Any even split point; the odd tail stays last.
  for (std::size_t split : {0u, 2u, 500u, 1000u}) {
    EXPECT_EQ(
        checksum::combine({checksum::data(all.first(split)), checksum::data(all.subspan(split))}),
        checksum::data(all))
        << "split at " << split;
  }
}

TEST(ChecksumTest, PseudoHeaderSumsAddressesProtocolAndLength) {
  // 0a0d + 2502 + 0808 + 0808 + 0011 + 0134, folded by hand.
  EXPECT_EQ(checksum::pseudo_header(Ipv4Address(10, 13, 37, 2), Ipv4Address(8, 8, 8, 8),
                                    IpProtocol::udp, 0x134),
            0x4064);
}

} // namespace
} // namespace vexlo::wire
