// Packet trace lines: one decoded line per captured packet.
#include "virtualnet/capture/trace.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace {

using vexlo::capture::Direction;

// Each pair of hex digits becomes one byte. A lone trailing digit is dropped by `i + 1 < size`,
// and a non-hex pair makes std::stoi throw.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// `name` becomes the test-name suffix, and `ethertype` selects which decoder trace_message uses
// for the bytes.
struct TraceCase {
  const char* name;
  Direction direction;
  std::uint16_t ethertype;
  const char* packet_hex;
  const char* message;
};

class TraceMessage : public testing::TestWithParam<TraceCase> {};

TEST_P(TraceMessage, Decodes) {
  const auto& c = GetParam();
  EXPECT_EQ(vexlo::capture::trace_message(c.direction, c.ethertype, hex(c.packet_hex)), c.message);
}

// 0x0806 and 0x0800 select the ARP and IPv4 decoders. An ethertype with no decoder is printed in
// decimal, for example 0x86dd = 8·4096+6·256+13·16+13 = 34525.
INSTANTIATE_TEST_SUITE_P(
    Table, TraceMessage,
    testing::Values(
        TraceCase{"ArpRequest", Direction::recv, 0x0806,
                  "0001080006040001240ac40001100a0d25020000000000000a0d2501",
                  "recv arp 10.13.37.2 (24:0a:c4:00:01:10) -> 10.13.37.1 (00:00:00:00:00:00) "
                  "valid:true"},
        // A header that claims other lengths is still shown, marked invalid.
        TraceCase{"ArpNotEthernetIpv4", Direction::recv, 0x0806,
                  "0006080006040001240ac40001100a0d25020000000000000a0d2501",
                  "recv arp 10.13.37.2 (24:0a:c4:00:01:10) -> 10.13.37.1 (00:00:00:00:00:00) "
                  "valid:false"},
        TraceCase{"IcmpEchoReply", Direction::send, 0x0800,
                  "45000024abcd0000400170ef0a0d25010a0d25020000e1ba123400010001020304050607",
                  "send icmp 10.13.37.1 -> 10.13.37.2 echo reply len:16 id:abcd code:0"},
        TraceCase{"UdpBroadcast", Direction::recv, 0x0800,
                  "450000200000000040117ace00000000ffffffff00440043000c3a8961626364",
                  "recv udp 0.0.0.0:68 -> 255.255.255.255:67 len:4 id:0x0000 xsum: 0x3a89"},
        TraceCase{"Ipv6", Direction::recv, 0x86dd, "6000000000000000",
                  "recv unknown network protocol: 34525"}),
    [](const auto& info) { return std::string(info.param.name); });

// The time is 42 µs past a whole second. The regex leaves the date and clock digits and the
// file:line field open, but fixes the six-digit fraction .000042, the id 4242 padded to width, the
// message, and the final newline.
TEST(TraceLine, HasTheLogPrefix) {
  const auto when =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'000'042));
  const std::string line = vexlo::capture::trace_line(when, 4242, "recv arp x");
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(I\d{4} \d\d:\d\d:\d\d\.000042    4242 \S+:\d+\] recv arp x\n)")))
      << line;
}

} // namespace
