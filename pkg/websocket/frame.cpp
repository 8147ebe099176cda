/*
 * Encodes the headers of outgoing frames in the shortest length form. It parses and checks client
 * frame headers byte by byte, rejecting the first violation or asking for more bytes. It unmasks
 * payloads that arrive in pieces by tracking each piece's offset into the frame. It also judges
 * close-frame payloads and builds the close reply from the same violation check. Every function is
 * pure and works only on the spans it is given.
 */
#include "pkg/websocket/frame.hpp"

#include <boost/beast/websocket/detail/utf8_checker.hpp>

#include <algorithm>
#include <cstring>
#include <string>

namespace vexlo::ws {
namespace {

// Byte 0: FIN, RSV1..3, opcode. Byte 1: MASK, 7-bit length.
constexpr std::uint8_t fin_bit = 0x80;
constexpr std::uint8_t rsv_bits = 0x70;
constexpr std::uint8_t opcode_bits = 0x0F;
constexpr std::uint8_t mask_bit = 0x80;
constexpr std::uint8_t length_bits = 0x7F;
// 7-bit length values that announce the 16-bit and the 64-bit forms.
constexpr std::uint8_t length16_marker = 126;
constexpr std::uint8_t length64_marker = 127;

constexpr std::size_t masking_key_size = 4;

Error protocol_error(std::string_view what) {
  return Error(std::string("protocol error: ") + std::string(what));
}

// Opcodes 3 to 7 and 11 to 15 are reserved and rejected.
bool is_known_opcode(std::uint8_t raw) noexcept {
  switch (raw) {
  case 0:
  case 1:
  case 2:
  case 8:
  case 9:
  case 10:
    return true;
  default:
    return false;
  }
}

// Given 2 or 8 bytes, most significant first; for example 0x01 0x00 gives 256.
std::uint64_t read_big_endian(std::span<const std::uint8_t> bytes) noexcept {
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) {
    value = (value << 8) | b;
  }
  return value;
}

} // namespace

EncodedHeader encode_frame_header(Opcode opcode, std::uint64_t payload_size) noexcept {
  EncodedHeader header;
  header.bytes[0] = static_cast<std::uint8_t>(fin_bit | static_cast<std::uint8_t>(opcode));
  // The value 126 itself cannot use the 7-bit form, because it is the 16-bit marker. So 125 takes
  // 2 bytes, 126 takes 4 and 70000 takes 10.
  if (payload_size < length16_marker) {
    header.bytes[1] = static_cast<std::uint8_t>(payload_size);
    header.size = 2;
  } else if (payload_size <= 0xFFFF) {
    header.bytes[1] = length16_marker;
    header.bytes[2] = static_cast<std::uint8_t>(payload_size >> 8);
    header.bytes[3] = static_cast<std::uint8_t>(payload_size);
    header.size = 4;
  } else {
    header.bytes[1] = length64_marker;
    for (std::size_t i = 0; i < 8; ++i) {
      header.bytes[2 + i] = static_cast<std::uint8_t>(payload_size >> (8 * (7 - i)));
    }
    header.size = 10;
  }
  return header;
}

HeaderParse parse_frame_header(std::span<const std::uint8_t> bytes, bool message_open) {
  if (bytes.size() < 2) {
    return NeedBytes{2};
  }
  const std::uint8_t b0 = bytes[0];
  const std::uint8_t b1 = bytes[1];
  const std::uint8_t raw_opcode = b0 & opcode_bits;
  // Checked before the header is built, so `is_control` never sees a reserved value.
  if (!is_known_opcode(raw_opcode)) {
    return protocol_error("reserved opcode " + std::to_string(raw_opcode));
  }
  FrameHeader header;
  header.fin = (b0 & fin_bit) != 0;
  header.opcode = static_cast<Opcode>(raw_opcode);
  // This check and the others that need only bytes 0 and 1 fail before the extended length and the
  // key have arrived.
  if (header.is_control() && !header.fin) {
    return protocol_error("fragmented control frame");
  }
  // No extension is ever negotiated, so no RSV bit has a meaning.
  if ((b0 & rsv_bits) != 0) {
    return protocol_error("reserved bits set");
  }
  // RFC 6455 5.1: a server must close on an unmasked client frame.
  if ((b1 & mask_bit) == 0) {
    return protocol_error("unmasked client frame");
  }
  if (header.opcode == Opcode::continuation && !message_open) {
    return protocol_error("continuation frame without a message");
  }
  if ((header.opcode == Opcode::text || header.opcode == Opcode::binary) && message_open) {
    return protocol_error("data frame inside a fragmented message");
  }

  const std::uint8_t length7 = b1 & length_bits;
  const std::size_t length_size =
      length7 == length16_marker ? 2 : (length7 == length64_marker ? 8 : 0);
  // The key is always counted, since unmasked frames were rejected above. For example, a 7-bit
  // length of 127 gives 2 + 8 + 4 = 14 bytes.
  header.header_size = 2 + length_size + masking_key_size;
  if (bytes.size() < header.header_size) {
    return NeedBytes{header.header_size};
  }
  header.payload_length =
      length_size == 0 ? length7 : read_big_endian(bytes.subspan(2, length_size));
  // The 64-bit form must leave the top bit clear.
  if (length_size == 8 && (header.payload_length >> 63) != 0) {
    return protocol_error("payload length with the most significant bit set");
  }
  if (header.is_control() && header.payload_length > max_control_payload) {
    return protocol_error("control frame payload longer than 125 bytes");
  }
  for (std::size_t i = 0; i < masking_key_size; ++i) {
    header.masking_key[i] = bytes[2 + length_size + i];
  }
  return header;
}

void apply_mask(std::span<std::uint8_t> payload, const std::array<std::uint8_t, 4>& key,
                std::uint64_t offset) noexcept {
  // The key as it lines up with the payload, twice: eight bytes at a time.
  std::array<std::uint8_t, 8> lined_up{};
  // The key is rotated by `offset`. With offset 5, the bytes are key[1], key[2], key[3], key[0],
  // key[1] and so on, so a piece that starts mid-frame lines up with the key.
  for (std::size_t i = 0; i < lined_up.size(); ++i) {
    lined_up[i] = key[(offset + i) % 4];
  }
  std::uint64_t word = 0;
  std::memcpy(&word, lined_up.data(), sizeof word);
  std::uint8_t* bytes = payload.data();
  std::size_t i = 0;
  // `memcpy` reads and writes unaligned words. `word` and `chunk` share one byte order, so the XOR
  // pairs the same bytes on any machine.
  for (; i + sizeof word <= payload.size(); i += sizeof word) {
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, bytes + i, sizeof chunk);
    chunk ^= word;
    std::memcpy(bytes + i, &chunk, sizeof chunk);
  }
  for (; i < payload.size(); ++i) {
    // `i` is a multiple of 8 when this loop starts, so `i % 8` carries on the pattern the word
    // loop used.
    bytes[i] ^= lined_up[i % lined_up.size()];
  }
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  // Beast's checker walks from `data - 3` when given nothing, which an empty vector's null
  // pointer turns into a wild read.
  if (bytes.empty()) {
    return true;
  }
  return boost::beast::websocket::detail::check_utf8(reinterpret_cast<const char*>(bytes.data()),
                                                     bytes.size());
}

std::optional<std::string_view> close_payload_violation(std::span<const std::uint8_t> payload) {
  if (payload.empty()) {
    return std::nullopt;
  }
  // A one-byte payload counts as code 0 and is rejected below as not in use.
  const std::uint16_t code =
      payload.size() < 2 ? 0 : static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
  if (code <= 999) {
    return "status code is not in use";
  }
  if (code == 1004) {
    return "status code has no meaning yet";
  }
  if (code == 1005 || code == 1006 || code == 1015) {
    return "status code is only application level";
  }
  // Accepted codes are 1000 to 1003, 1007 to 1011, and 3000 and above; 1012 to 2999 fall through
  // as undefined.
  if ((code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || code >= 3000) {
    if (!is_valid_utf8(payload.subspan(2))) {
      return "invalid utf8 sequence in close reason";
    }
    return std::nullopt;
  }
  return "status code is not defined in spec";
}

std::vector<std::uint8_t> close_answer(std::span<const std::uint8_t> payload) {
  if (payload.empty()) {
    return {};
  }
  if (const auto violation = close_payload_violation(payload)) {
    // Code 1002 as two big-endian bytes.
    std::vector<std::uint8_t> answer{close_protocol_error >> 8, close_protocol_error & 0xFF};
    // The reason is cut to at most 123 bytes, so the reply fits the 125-byte control limit.
    const std::size_t reason_size =
        std::min(violation->size(), max_control_payload - answer.size());
    answer.insert(answer.end(), violation->begin(), violation->begin() + reason_size);
    return answer;
  }
  // The reason is not echoed: the status code alone acknowledges the close.
  return {payload[0], payload[1]};
}

} // namespace vexlo::ws
