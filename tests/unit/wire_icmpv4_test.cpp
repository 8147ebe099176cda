// ICMPv4: the golden echo request, the reply built from it, and type names.
#include "virtualnet/wire/icmpv4.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexlo::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Echo request, identifier 1, sequence 7, 32 bytes of data 0x10..0x2f.
Bytes echo_request() {
  // An 8-byte header: type 8, code 0, checksum 0x05f6, identifier 1 and sequence 7, all
  // big-endian. The loop then appends the 32 data bytes.
  Bytes message = {0x08, 0x00, 0x05, 0xf6, 0x00, 0x01, 0x00, 0x07};
  for (std::uint8_t b = 0x10; b < 0x30; ++b)
    message.push_back(b);
  return message;
}

TEST(Icmpv4Test, ParsesGoldenEchoRequest) {
  const Bytes message = echo_request();
  const auto view = Icmpv4View::checked(message);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->verify_checksum());
  const auto echo = Icmpv4EchoRepr::parse(*view);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->type, Icmpv4Type::echo_request);
  EXPECT_EQ(echo->ident, 1);
  EXPECT_EQ(echo->seq, 7);
  // The echo data is everything after the 8-byte header.
  EXPECT_EQ(Bytes(echo->data.begin(), echo->data.end()), Bytes(message.begin() + 8, message.end()));

  Bytes out(echo->buffer_len());
  echo->emit(out);
  EXPECT_EQ(out, message);
}

TEST(Icmpv4Test, ReplyDiffersOnlyInTypeAndChecksum) {
  const Bytes request = echo_request();
  auto echo = Icmpv4EchoRepr::parse(*Icmpv4View::checked(request));
  ASSERT_TRUE(echo);
  // Emit recomputes the checksum from the new type, as the verify at the end confirms. Only the
  // type and checksum bytes change.
  echo->type = Icmpv4Type::echo_reply;
  Bytes reply(echo->buffer_len());
  echo->emit(reply);

  Bytes expected = request;
  expected[0] = 0x00;
  expected[2] = 0x0d; // 0x05f6 + 0x0800: the type word went down by 0x0800
  expected[3] = 0xf6;
  EXPECT_EQ(reply, expected);
  EXPECT_TRUE(Icmpv4View::checked(reply)->verify_checksum());
}

TEST(Icmpv4Test, EchoWithoutDataIsTheHeaderAlone) {
  // The checksum follows from the only nonzero word, 0x0800, whose complement is 0xf7ff.
  const Bytes message = {0x08, 0x00, 0xf7, 0xff, 0x00, 0x00, 0x00, 0x00};
  const auto echo = Icmpv4EchoRepr::parse(*Icmpv4View::checked(message));
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->data.empty());
}

TEST(Icmpv4Test, RejectsShortMessagesAndBadChecksums) {
  const Bytes message = echo_request();
  for (std::size_t len = 0; len < Icmpv4View::header_len; ++len) {
    // Every length below header_len is refused, down to the empty span.
    EXPECT_FALSE(Icmpv4View::checked(std::span(message).first(len))) << len;
  }
  Bytes corrupt = message;
  // Flipping one data bit keeps a view, because checked does not check the sum. Only
  // verify_checksum and parse notice the change.
  corrupt.back() ^= 0x01;
  const auto view = Icmpv4View::checked(corrupt);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->verify_checksum());
  EXPECT_FALSE(Icmpv4EchoRepr::parse(*view));
  // Cutting the data off keeps a view but breaks the checksum.
  EXPECT_FALSE(Icmpv4EchoRepr::parse(*Icmpv4View::checked(std::span(message).first(20))));
}

TEST(Icmpv4Test, EchoReprRefusesOtherTypesAndCodes) {
  Bytes unreachable = echo_request();
  unreachable[0] = 3;
  unreachable[1] = 3;
  // fill_checksum rewrites the sum after the type and code change, so the type alone causes the
  // refusal.
  Icmpv4View::fill_checksum(unreachable);
  EXPECT_FALSE(Icmpv4EchoRepr::parse(*Icmpv4View::checked(unreachable)));

  Bytes odd_code = echo_request();
  odd_code[1] = 1;
  Icmpv4View::fill_checksum(odd_code);
  // The checksum is again refreshed, so a nonzero code on an echo type is enough for refusal.
  EXPECT_FALSE(Icmpv4EchoRepr::parse(*Icmpv4View::checked(odd_code)));
}

struct NameCase {
  std::uint8_t type;
  std::string name;
};

class Icmpv4TypeNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(Icmpv4TypeNameTest, NamesEveryType) {
  // Values with no name, such as 1, 9 and 255 here, all map to "unknown".
  EXPECT_EQ(icmpv4_type_name(static_cast<Icmpv4Type>(GetParam().type)), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Icmpv4TypeNameTest,
    ::testing::Values(NameCase{0, "echo reply"}, NameCase{3, "destination unreachable"},
                      NameCase{4, "source quench"}, NameCase{5, "redirect"}, NameCase{8, "echo"},
                      NameCase{11, "time exceeded"}, NameCase{12, "param problem"},
                      NameCase{13, "timestamp"}, NameCase{14, "timestamp reply"},
                      NameCase{15, "info request"}, NameCase{16, "info reply"},
                      NameCase{1, "unknown"}, NameCase{9, "unknown"}, NameCase{255, "unknown"}));

} // namespace
} // namespace vexlo::wire
