// The message reader's logic: streams of client frames in, events out.
//
// Every stream is fed whole, in 3-byte pieces and byte by byte, because
// headers and payloads split across reads are where a reader goes wrong.
#include "pkg/websocket/assembler.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexlo::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The top bit of the first header byte is FIN. The opcodes below are ORed into the low four bits.
constexpr std::uint8_t fin = 0x80;

// A frame as a page sends it: masked, with the shortest length form. `b0` holds FIN, RSV and
// the opcode as raw bits so that tests can set what a page must not.
Bytes client_frame(std::uint8_t b0, std::string_view payload, bool masked = true) {
  // A fixed mask key. Payload byte i is XORed with key[i % 4], and an unmasked frame XORs with 0,
  // copying the bytes unchanged.
  const std::array<std::uint8_t, 4> key{0x37, 0xFA, 0x21, 0x3D};
  Bytes out{b0};
  const std::uint8_t mask = masked ? 0x80 : 0x00;
  // This mirrors the three length forms. A length below 126 fits in the seven bits next to the
  // mask bit. Up to 0xFFFF, the marker 126 is followed by two big-endian bytes, so 1514 gives 126,
  // 0x05, 0xEA. Beyond that, 127 is followed by eight big-endian bytes.
  if (payload.size() < 126) {
    out.push_back(static_cast<std::uint8_t>(mask | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    out.insert(out.end(), {static_cast<std::uint8_t>(mask | 126),
                           static_cast<std::uint8_t>(payload.size() >> 8),
                           static_cast<std::uint8_t>(payload.size())});
  } else {
    out.push_back(static_cast<std::uint8_t>(mask | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(payload.size()) >> shift));
    }
  }
  if (masked) {
    out.insert(out.end(), key.begin(), key.end());
  }
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(static_cast<std::uint8_t>(payload[i] ^ (masked ? key[i % 4] : 0)));
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Lowercase, with two digits per byte, so an empty payload gives an empty string and "binary:"
// ends right at the colon.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// One line per event, so that whole event sequences compare in one assertion.
std::string describe(const AssemblerEvent& event) {
  // Opcodes print in decimal, so a pong answer reads "answer 10:" and a close reply reads "final
  // 8:".
  if (const auto* m = std::get_if<Message>(&event)) {
    return (m->kind == MessageKind::text ? "text:" : "binary:") + hex(m->payload);
  }
  if (const auto* a = std::get_if<ControlAnswer>(&event)) {
    return "answer " + std::to_string(static_cast<int>(a->opcode)) + ":" + hex(a->payload);
  }
  if (const auto* f = std::get_if<FinalAnswer>(&event)) {
    return "final " + std::to_string(static_cast<int>(f->answer.opcode)) + ":" +
           hex(f->answer.payload);
  }
  if (std::holds_alternative<Failure>(event)) {
    return "fail";
  }
  return "need input";
}

std::string text_hex(std::string_view text) {
  return hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Feeds `input` in pieces of `piece` bytes (0: all at once) and collects every event up to the
// first one that ends the read.
std::vector<std::string> run(const Bytes& input, std::size_t piece) {
  MessageAssembler assembler;
  std::vector<std::string> events;
  // Piece 0 means one feed of the whole input. The max with 1 keeps the step above zero, so the
  // loop always advances.
  const std::size_t step = piece == 0 ? std::max<std::size_t>(input.size(), 1) : piece;
  for (std::size_t at = 0; at < input.size(); at += step) {
    // The last piece takes whatever remains. For example, 7 bytes in pieces of 3 are fed as 3, 3
    // and 1.
    assembler.feed(std::span(input).subspan(at, std::min(step, input.size() - at)));
    // Each event consumes input or ends the read, so this loop is bounded by the input size.
    for (std::size_t guard = 0; guard <= input.size() + 1; ++guard) {
      const AssemblerEvent event = assembler.next();
      // NeedInput ends the inner loop so that the next piece gets fed.
      if (std::holds_alternative<NeedInput>(event)) {
        break;
      }
      events.push_back(describe(event));
      // Checked after recording, so the Failure itself appears last in the list and nothing after
      // it is collected.
      if (assembler.failed()) {
        return events;
      }
    }
  }
  return events;
}

struct StreamCase {
  std::string name;
  Bytes input;
  std::vector<std::string> events;
};

// Each case runs once for every piece size it is combined with.
class WsStreamTest : public ::testing::TestWithParam<std::tuple<StreamCase, std::size_t>> {};

TEST_P(WsStreamTest, YieldsEvents) {
  const auto& [c, piece] = GetParam();
  EXPECT_EQ(run(c.input, piece), c.events);
}

// 1514 bytes is over 125, which forces the 16-bit length form.
const std::string large(1514, 'x');

// A ping is answered with opcode 10 and the same payload, and a pong yields no event. A fragmented
// message takes its kind from its first frame, and control frames between its fragments are
// answered before it completes. UTF-8 is judged on the joined payload, not per fragment. A close
// is echoed with only its two-byte code. A one-byte close payload gets code 03ea plus a reason.
// Nothing is read after a close.
const StreamCase stream_cases[] = {
    {"PingGetsPong", client_frame(fin | 0x9, "abc"), {"answer 10:" + text_hex("abc")}},
    {"EmptyPingGetsEmptyPong", client_frame(fin | 0x9, ""), {"answer 10:"}},
    {"PongIsDropped",
     concat({client_frame(fin | 0xA, "zz"), client_frame(fin | 0x2, "\x01")}),
     {"binary:01"}},
    {"EmptyBinary", client_frame(fin | 0x2, ""), {"binary:"}},
    {"EmptyText", client_frame(fin | 0x1, ""), {"text:"}},
    {"EmptyTextFragments", concat({client_frame(0x1, ""), client_frame(fin | 0x0, "")}), {"text:"}},
    {"Form16Binary", client_frame(fin | 0x2, large), {"binary:" + text_hex(large)}},
    {"FragmentsJoinedAroundPing",
     concat({client_frame(0x1, "Hel"), client_frame(fin | 0x9, "p"), client_frame(0x0, "l"),
             client_frame(fin | 0x0, "o")}),
     {"answer 10:" + text_hex("p"), "text:" + text_hex("Hello")}},
    {"Utf8SplitAcrossFragments",
     concat({client_frame(0x1, "caf\xC3"), client_frame(fin | 0x0, "\xA9")}),
     {"text:" + text_hex("caf\xC3\xA9")}},
    {"KindComesFromFirstFrame",
     concat({client_frame(0x2, "\xFF"), client_frame(fin | 0x0, "\xFE")}),
     {"binary:fffe"}},
    {"MessagesBackToBack",
     concat({client_frame(fin | 0x1, "a"), client_frame(fin | 0x2, "b")}),
     {"text:61", "binary:62"}},
    {"EmptyCloseGetsEmptyClose", client_frame(fin | 0x8, ""), {"final 8:"}},
    {"CloseByeGetsCodeOnly",
     client_frame(fin | 0x8, "\x03\xE8"
                             "bye"),
     {"final 8:03e8"}},
    {"CloseOneByteGetsProtocolError",
     client_frame(fin | 0x8, "\x03"),
     {"final 8:03ea" + text_hex("status code is not in use")}},
    {"NothingAfterClose",
     concat({client_frame(fin | 0x8, ""), client_frame(fin | 0x9, "late")}),
     {"final 8:"}},
};

// Every case is run whole, in 3-byte pieces, and byte by byte, and the test name ends in _piece0,
// _piece3 or _piece1.
INSTANTIATE_TEST_SUITE_P(Streams, WsStreamTest,
                         ::testing::Combine(::testing::ValuesIn(stream_cases),
                                            ::testing::Values(0, 3, 1)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_piece" +
                                  std::to_string(std::get<1>(info.param));
                         });

// --- Violations: the read fails and nothing at all is sent to the page. ---

Bytes with_header(Bytes header) {
  // Appends the mask key to a hand-built header and sends no payload. This builds headers
  // client_frame cannot produce: a 64-bit length with its top bit set, or a length far above the
  // payload.
  const Bytes key{0x37, 0xFA, 0x21, 0x3D};
  header.insert(header.end(), key.begin(), key.end());
  return header;
}

// Each row breaks a single rule: a reserved opcode or RSV bit, a missing mask, a control frame
// with more than 125 bytes or without FIN, a continuation with no open message, a new data frame
// inside a fragmented one, invalid UTF-8 in text, or an oversized length. A message completed
// before the violation is still delivered.
const StreamCase violation_cases[] = {
    {"ReservedOpcode3", client_frame(fin | 0x3, "a"), {"fail"}},
    {"ReservedOpcode7", client_frame(fin | 0x7, "a"), {"fail"}},
    {"ReservedOpcode11", client_frame(fin | 0xB, "a"), {"fail"}},
    {"ReservedOpcode15", client_frame(fin | 0xF, "a"), {"fail"}},
    {"Rsv1", client_frame(fin | 0x40 | 0x2, "a"), {"fail"}},
    {"Rsv2", client_frame(fin | 0x20 | 0x2, "a"), {"fail"}},
    {"Rsv3", client_frame(fin | 0x10 | 0x2, "a"), {"fail"}},
    {"Unmasked", client_frame(fin | 0x2, "a", false), {"fail"}},
    {"UnmaskedClose", client_frame(fin | 0x8, "", false), {"fail"}},
    {"PingOver125", client_frame(fin | 0x9, std::string(126, 'p')), {"fail"}},
    {"CloseOver125", client_frame(fin | 0x8, "\x03\xE8" + std::string(124, 'r')), {"fail"}},
    {"FragmentedPing", client_frame(0x9, "a"), {"fail"}},
    {"FragmentedClose", client_frame(0x8, ""), {"fail"}},
    {"ContinuationWithoutMessage", client_frame(fin | 0x0, "a"), {"fail"}},
    {"ContinuationAfterFinishedMessage",
     concat({client_frame(fin | 0x2, "a"), client_frame(fin | 0x0, "b")}),
     {"binary:61", "fail"}},
    {"TextInsideFragmentedMessage",
     concat({client_frame(0x1, "a"), client_frame(fin | 0x1, "b")}),
     {"fail"}},
    {"BinaryInsideFragmentedMessage",
     concat({client_frame(0x2, "a"), client_frame(0x2, "b")}),
     {"fail"}},
    {"Length64TopBit", with_header({fin | 0x2, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1}), {"fail"}},
    {"InvalidUtf8Text", client_frame(fin | 0x1, "ok\xFF"), {"fail"}},
    {"TruncatedUtf8Text", client_frame(fin | 0x1, "\xC3"), {"fail"}},
    {"Utf16Surrogate", client_frame(fin | 0x1, "\xED\xA0\x80"), {"fail"}},
    {"MessageOverBound",
     with_header({fin | 0x2, 0xFF, 0, 0, 0, 0, 0, 0x10, 0x00, 0x01}), // 1 MiB + 1, no payload sent
     {"fail"}},
};

// Only whole and byte-by-byte feeding are used here.
INSTANTIATE_TEST_SUITE_P(Violations, WsStreamTest,
                         ::testing::Combine(::testing::ValuesIn(violation_cases),
                                            ::testing::Values(0, 1)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_piece" +
                                  std::to_string(std::get<1>(info.param));
                         });

// --- The size bound counts joined fragments, and a message of exactly the bound passes. ---

TEST(WsMessageBoundTest, AppliesToJoinedFragments) {
  // The two halves add up to exactly max_message_size when that size is even, which the size check
  // below relies on.
  const std::string half(max_message_size / 2, 'h');
  const Bytes at_bound = concat({client_frame(0x2, half), client_frame(fin | 0x0, half)});
  // A third frame of one byte goes one past the bound, so the read fails even though every single
  // frame is small.
  const Bytes over_bound =
      concat({client_frame(0x2, half), client_frame(0x0, half), client_frame(fin | 0x0, "!")});

  MessageAssembler assembler;
  // Fed at once, the finished message must be the very first event.
  assembler.feed(at_bound);
  const AssemblerEvent event = assembler.next();
  ASSERT_TRUE(std::holds_alternative<Message>(event));
  EXPECT_EQ(std::get<Message>(event).payload.size(), max_message_size);

  EXPECT_EQ(run(over_bound, 0), std::vector<std::string>{"fail"});
}

// After a failure caused by a missing mask, even a valid frame yields Failure, and failed() stays
// true.
TEST(WsMessageAssemblerTest, StaysFailedWhateverFollows) {
  MessageAssembler assembler;
  assembler.feed(client_frame(fin | 0x2, "a", false));
  ASSERT_TRUE(std::holds_alternative<Failure>(assembler.next()));
  assembler.feed(client_frame(fin | 0x2, "a"));
  EXPECT_TRUE(std::holds_alternative<Failure>(assembler.next()));
  EXPECT_TRUE(assembler.failed());
}

} // namespace
} // namespace vexlo::ws
