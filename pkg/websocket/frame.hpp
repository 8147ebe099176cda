// WebSocket framing (RFC 6455, section 5), server side.
//
// Pages send masked frames; the gateway sends final, unmasked ones. This
// header encodes the headers we send, parses the headers we receive with
// every check a server owes its peer, and judges the payload of a received
// close frame. Everything here is pure: no sockets, no clocks.
//
// Lengths are checked when parsing, never trusted: a header is read only once
// all of its bytes are present, and each field is decoded by byte offset.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-------+-+-------------+-------------------------------+
//   |F|R|R|R| opcode|M| Payload len |    Extended payload length    |
//   |I|S|S|S|  (4)  |A|     (7)     |             (16/64)           |
//   |N|V|V|V|       |S|             |   (if payload len==126/127)   |
//   | |1|2|3|       |K|             |                               |
//   +-+-+-+-+-------+-+-------------+ - - - - - - - - - - - - - - - +
//   |     Extended payload length continued, if payload len == 127  |
//   + - - - - - - - - - - - - - - - +-------------------------------+
//   |                               |Masking-key, if MASK set to 1  |
//   +-------------------------------+-------------------------------+
//   | Masking-key (continued)       |          Payload Data         |
//   +-------------------------------- - - - - - - - - - - - - - - - +
#pragma once

#include "pkg/base/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace vexlo::ws {

/// Frame opcodes that this server understands; the others are reserved.
enum class Opcode : std::uint8_t {
  continuation = 0,
  text = 1,
  binary = 2,
  close = 8,
  ping = 9,
  pong = 10,
};

/// Kind of a data message, taken from its first frame.
enum class MessageKind { text, binary };

/// One whole data message: its fragments joined, unmasked.
struct Message {
  MessageKind kind;                  ///< text or binary
  std::vector<std::uint8_t> payload; ///< the joined payload
};

/// Bound on one data message (joined fragments): a page's Ethernet frame never comes near it;
/// a longer message ends the read with an error, as any read failure does.
inline constexpr std::size_t max_message_size = 1 << 20;

/// Longest payload a control frame may carry.
inline constexpr std::size_t max_control_payload = 125;

/// Longest header we send: two bytes and the 64-bit length form (no mask).
inline constexpr std::size_t max_server_header_size = 10;

/// The bytes of one frame header that we send.
struct EncodedHeader {
  std::array<std::uint8_t, max_server_header_size> bytes{}; ///< header bytes, front first
  std::size_t size = 0;                                     ///< how many of `bytes` are used

  /// The used bytes.
  [[nodiscard]] std::span<const std::uint8_t> view() const noexcept { return {bytes.data(), size}; }
};

/// Header of a final, unmasked frame of `payload_size` bytes: FIN set, RSV clear,
/// the shortest of the three length forms.
EncodedHeader encode_frame_header(Opcode opcode, std::uint64_t payload_size) noexcept;

/// A received frame header that passed every check.
struct FrameHeader {
  bool fin = false;                          ///< last frame of its message
  Opcode opcode = Opcode::continuation;      ///< never a reserved value
  std::uint64_t payload_length = 0;          ///< payload bytes after the header
  std::array<std::uint8_t, 4> masking_key{}; ///< the client's key
  std::size_t header_size = 0;               ///< bytes the header took

  /// Close, ping or pong.
  [[nodiscard]] bool is_control() const noexcept {
    return (static_cast<std::uint8_t>(opcode) & 0x8) != 0;
  }
};

/// More bytes are needed before the header can be judged.
struct NeedBytes {
  std::size_t total = 0; ///< header bytes needed in all, counted from its first byte
};

/// Outcome of parsing a header: not yet complete, a checked header, or the first violation.
using HeaderParse = std::variant<NeedBytes, FrameHeader, Error>;

/// Parses the client frame header at the front of `bytes`. `message_open` tells whether a
/// fragmented data message is waiting for continuation frames, which decides whether a
/// continuation or a new data frame is allowed. Checks that need only the first two bytes
/// fail as soon as those are present.
HeaderParse parse_frame_header(std::span<const std::uint8_t> bytes, bool message_open);

/// Unmasks (or masks: the operation is its own inverse) `payload` in place; `offset` is the
/// position of its first byte within the frame's payload, so a payload may arrive in pieces.
void apply_mask(std::span<std::uint8_t> payload, const std::array<std::uint8_t, 4>& key,
                std::uint64_t offset) noexcept;

/// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code points past
/// U+10FFFF). The empty text is valid.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

/// Close code sent back when the page's close frame breaks the rules.
inline constexpr std::uint16_t close_protocol_error = 1002;

/// What is wrong with a received close frame's payload, or nothing when it is acceptable.
/// An empty payload is acceptable; a payload of one byte counts as status code 0.
std::optional<std::string_view> close_payload_violation(std::span<const std::uint8_t> payload);

/// Payload of the close frame that answers a received close frame: empty for an empty one,
/// the two status-code bytes alone for a valid one, and 1002 with the violation's text as
/// reason for an invalid one.
std::vector<std::uint8_t> close_answer(std::span<const std::uint8_t> payload);

} // namespace vexlo::ws
