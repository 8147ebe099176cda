// Frame header encoding and parsing, masking, and the close-payload table.
#include "pkg/websocket/frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexlo::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies each character of text into a byte vector, one byte per char, so the mask tests can work
// on plain ASCII input.
Bytes from_text(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Builds a close payload: the status code as two big-endian bytes, high byte first, then the
// reason bytes unchanged. For example, 1000 gives 0x03 0xE8, which is the answer expected for
// NormalWithReason.
Bytes code_and_reason(std::uint16_t code, std::string_view reason) {
  Bytes out{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

// --- Encoding: the shortest length form, FIN set, no mask. ---

struct EncodeCase {
  Opcode opcode;
  std::uint64_t size;
  // The whole header the encoder must write. Its first byte is 0x80 for FIN OR'd with the opcode,
  // so binary gives 0x82, text 0x81, close 0x88 and pong 0x8A. No mask bit is set in the second
  // byte.
  Bytes expected;
};

class WsEncodeHeaderTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(WsEncodeHeaderTest, WritesGoldenBytes) {
  const EncodeCase& c = GetParam();
  // The header is compared through view(), so only the bytes actually used count, not any spare
  // capacity behind them.
  const EncodedHeader header = encode_frame_header(c.opcode, c.size);
  EXPECT_EQ(Bytes(header.view().begin(), header.view().end()), c.expected);
}

// The cases sit on both sides of each length-form boundary. 125 still fits the 7-bit field (0x7D).
// 126 switches to the marker 0x7E plus a 16-bit big-endian length, so 1514 becomes 0x05 0xEA.
// 65535 is the largest 16-bit value. 65536 needs the marker 0x7F and eight bytes ending 0x01 0x00
// 0x00.
INSTANTIATE_TEST_SUITE_P(
    Lengths, WsEncodeHeaderTest,
    ::testing::Values(
        EncodeCase{Opcode::binary, 0, {0x82, 0x00}}, EncodeCase{Opcode::binary, 100, {0x82, 0x64}},
        EncodeCase{Opcode::binary, 125, {0x82, 0x7D}},
        EncodeCase{Opcode::binary, 126, {0x82, 0x7E, 0x00, 0x7E}},
        EncodeCase{Opcode::binary, 1514, {0x82, 0x7E, 0x05, 0xEA}},
        EncodeCase{Opcode::binary, 65535, {0x82, 0x7E, 0xFF, 0xFF}},
        EncodeCase{Opcode::binary, 65536, {0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
        EncodeCase{Opcode::text, 80, {0x81, 0x50}}, EncodeCase{Opcode::close, 2, {0x88, 0x02}},
        EncodeCase{Opcode::pong, 3, {0x8A, 0x03}}));

// --- Parsing: lengths of each form, and waiting for the rest of a header. ---

struct ParseCase {
  std::string name;
  Bytes bytes;
  // Passed to the parser to say that a fragmented message is in progress. Only the Continuation
  // and PingInsideMessage cases set it.
  bool message_open;
  std::uint64_t length;    // expected payload length, when complete
  std::size_t header_size; // expected header size, when complete
  std::size_t need_total;  // expected NeedBytes total, or 0 when complete
};

class WsParseHeaderTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(WsParseHeaderTest, DecodesOrAsksForMore) {
  const ParseCase& c = GetParam();
  // The parser returns a variant: either NeedBytes, giving the total header size it must see
  // before it can decide, or a complete FrameHeader.
  const HeaderParse parsed = parse_frame_header(c.bytes, c.message_open);
  // A nonzero need_total selects the incomplete branch, and the length and size fields of the case
  // are then ignored.
  if (c.need_total != 0) {
    ASSERT_TRUE(std::holds_alternative<NeedBytes>(parsed));
    EXPECT_EQ(std::get<NeedBytes>(parsed).total, c.need_total);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<FrameHeader>(parsed));
  const FrameHeader& header = std::get<FrameHeader>(parsed);
  EXPECT_EQ(header.payload_length, c.length);
  EXPECT_EQ(header.header_size, c.header_size);
  // Every complete case sets the mask bit (0x80 in the second byte) and puts the same key A1 B2 C3
  // D4 right after the length, so one expected key covers them all.
  const std::array<std::uint8_t, 4> key{0xA1, 0xB2, 0xC3, 0xD4};
  EXPECT_EQ(header.masking_key, key);
}

// The total grows as the length form becomes known. Two bytes are needed before the second byte
// arrives. After that, a short length needs 2 + 4 = 6. 0xFE (0x7E with the mask bit) needs 2 + 2 +
// 4 = 8, and 0xFF needs 2 + 8 + 4 = 14. Form16 decodes 0x05EA as 1514.
INSTANTIATE_TEST_SUITE_P(
    Forms, WsParseHeaderTest,
    ::testing::Values(
        ParseCase{"Empty", {}, false, 0, 0, 2}, ParseCase{"OneByte", {0x82}, false, 0, 0, 2},
        ParseCase{"ShortWithoutKey", {0x82, 0x85, 0xA1}, false, 0, 0, 6},
        ParseCase{"Short", {0x82, 0x85, 0xA1, 0xB2, 0xC3, 0xD4}, false, 5, 6, 0},
        ParseCase{"Form16Partial", {0x82, 0xFE, 0x05}, false, 0, 0, 8},
        ParseCase{"Form16", {0x82, 0xFE, 0x05, 0xEA, 0xA1, 0xB2, 0xC3, 0xD4}, false, 1514, 8, 0},
        ParseCase{"Form64Partial", {0x82, 0xFF, 0, 0, 0}, false, 0, 0, 14},
        ParseCase{"Form64",
                  {0x82, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0xA1, 0xB2, 0xC3, 0xD4},
                  false,
                  65536,
                  14,
                  0},
        ParseCase{"Continuation", {0x80, 0x83, 0xA1, 0xB2, 0xC3, 0xD4}, true, 3, 6, 0},
        ParseCase{"PingInsideMessage", {0x89, 0x80, 0xA1, 0xB2, 0xC3, 0xD4}, true, 0, 6, 0}),
    [](const auto& info) { return info.param.name; });

// Payloads arrive in pieces; the key must continue where the previous piece stopped.
TEST(WsMaskTest, PiecewiseEqualsWhole) {
  const std::array<std::uint8_t, 4> key{0x37, 0xFA, 0x21, 0x3D};
  Bytes whole = from_text("Hello, world");
  Bytes pieces = whole;
  // The reference result: the whole buffer masked in one call starting at key position 0.
  apply_mask(whole, key, 0);
  apply_mask(std::span(pieces).subspan(0, 5), key, 0);
  // The second piece passes offset 5, so its first byte uses key[5 % 4] = key[1], just as it would
  // inside the whole buffer.
  apply_mask(std::span(pieces).subspan(5), key, 5);
  EXPECT_EQ(pieces, whole);
  // RFC 6455 5.7: "Hello" masked with 37 fa 21 3d.
  EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 5), (Bytes{0x7F, 0x9F, 0x4D, 0x51, 0x58}));
}

// Every length around the word size, at every key offset, byte for byte as RFC 6455 5.3 says.
TEST(WsMaskTest, MatchesTheBytewiseDefinition) {
  const std::array<std::uint8_t, 4> key{0x37, 0xFA, 0x21, 0x3D};
  // Lengths 0 to 40 cover several multi-byte blocks plus every tail length. Offsets 0 to 7 put
  // each key position at the start twice.
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::uint64_t offset = 0; offset < 8; ++offset) {
      Bytes payload(length);
      for (std::size_t i = 0; i < length; ++i)
        payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
      Bytes expected = payload;
      for (std::size_t i = 0; i < length; ++i)
        expected[i] ^= key[(offset + i) % 4];
      apply_mask(payload, key, offset);
      // ASSERT stops at the first mismatch, so one bad case does not flood the output. The message
      // names the length and offset that failed.
      ASSERT_EQ(payload, expected) << "length " << length << ", offset " << offset;
    }
  }
}

// --- The close payload table. ---

struct CloseCase {
  std::string name;
  Bytes payload;
  // The payload of the close frame sent back. An empty vector means a close with no payload at
  // all.
  Bytes answer;
};

class WsCloseAnswerTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(WsCloseAnswerTest, AnswersPerTable) {
  const CloseCase& c = GetParam();
  EXPECT_EQ(close_answer(c.payload), c.answer);
  // The answer is sent as a control frame, so it must fit one.
  EXPECT_LE(c.answer.size(), max_control_payload);
}

// A close payload with code 1002 and the given reason text. The table uses it for every payload it
// refuses.
Bytes refused(std::string_view why) {
  return code_and_reason(1002, why);
}
// A payload holding the code alone. It serves both as input and as the expected echo.
Bytes echoed(std::uint16_t code) {
  return code_and_reason(code, "");
}

// In this table an empty payload gets an empty answer, and a single byte is refused. A valid code
// is echoed without its reason, so "bye" is dropped from the 1000 answer. Codes below 1000 are
// refused. 1004, 1005, 1006 and 1015 are refused with their own reasons. 1012, 1014, 1016 and 2999
// are refused as undefined. 1003, 1007, 1011 and codes from 3000 to 65535 are echoed. The reason
// must be valid UTF-8 even though it is never echoed.
INSTANTIATE_TEST_SUITE_P(
    Codes, WsCloseAnswerTest,
    ::testing::Values(
        CloseCase{"Empty", {}, {}},
        CloseCase{"OneByte", {0x03}, refused("status code is not in use")},
        CloseCase{"NormalWithReason", code_and_reason(1000, "bye"), {0x03, 0xE8}},
        CloseCase{"Code0", echoed(0), refused("status code is not in use")},
        CloseCase{"Code999", echoed(999), refused("status code is not in use")},
        CloseCase{"Code1003", echoed(1003), echoed(1003)},
        CloseCase{"Code1004", echoed(1004), refused("status code has no meaning yet")},
        CloseCase{"Code1005", echoed(1005), refused("status code is only application level")},
        CloseCase{"Code1006", echoed(1006), refused("status code is only application level")},
        CloseCase{"Code1007", echoed(1007), echoed(1007)},
        CloseCase{"Code1011", echoed(1011), echoed(1011)},
        CloseCase{"Code1012", echoed(1012), refused("status code is not defined in spec")},
        CloseCase{"Code1014", echoed(1014), refused("status code is not defined in spec")},
        CloseCase{"Code1015", echoed(1015), refused("status code is only application level")},
        CloseCase{"Code1016", echoed(1016), refused("status code is not defined in spec")},
        CloseCase{"Code2999", echoed(2999), refused("status code is not defined in spec")},
        CloseCase{"Code3000", echoed(3000), echoed(3000)},
        CloseCase{"Code65535", echoed(65535), echoed(65535)},
        CloseCase{"Utf8Reason", code_and_reason(3000, "\xC3\xA9t\xC3\xA9"), echoed(3000)},
        CloseCase{"BadUtf8Reason", code_and_reason(1000, "ok\xFF"),
                  refused("invalid utf8 sequence in close reason")},
        CloseCase{"TruncatedUtf8Reason", code_and_reason(1001, "\xC3"),
                  refused("invalid utf8 sequence in close reason")}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace vexlo::ws
