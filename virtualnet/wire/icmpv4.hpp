// ICMPv4 (RFC 792): the common header for every type, and echo messages.
//
// The gateway host answers echo requests and acts on nothing else, so only
// echo request and reply have a representation; other types are named (for
// traces) and read through the view. Lengths are checked when parsing, never
// trusted.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |     Type      |     Code      |          Checksum             |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |  Rest of header (echo: Identifier, then Sequence Number)      |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |     Data ...
//   +-+-+-+-+-
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vexlo::wire {

/// ICMPv4 message types of RFC 792; any other 8-bit value may be held too.
enum class Icmpv4Type : std::uint8_t {
  echo_reply = 0,
  destination_unreachable = 3,
  source_quench = 4,
  redirect = 5,
  echo_request = 8,
  time_exceeded = 11,
  parameter_problem = 12,
  timestamp = 13,
  timestamp_reply = 14,
  info_request = 15,
  info_reply = 16,
};

/// The name a trace shows for a type: "echo", "echo reply", "destination
/// unreachable", "source quench", "redirect", "time exceeded", "param problem",
/// "timestamp", "timestamp reply", "info request", "info reply", else "unknown".
[[nodiscard]] std::string_view icmpv4_type_name(Icmpv4Type type) noexcept;

/// A checked view of an ICMPv4 message.
class Icmpv4View {
public:
  /// Offset of Type.
  static constexpr std::size_t type_offset = 0;
  /// Offset of Code.
  static constexpr std::size_t code_offset = 1;
  /// Offset of Checksum.
  static constexpr std::size_t checksum_offset = 2;
  /// Offset of an echo message's Identifier.
  static constexpr std::size_t echo_ident_offset = 4;
  /// Offset of an echo message's Sequence Number.
  static constexpr std::size_t echo_seq_offset = 6;
  /// Length of the header that every type has.
  static constexpr std::size_t header_len = 8;

  /// A view of `bytes` (the whole IP payload), or nothing when it is shorter than the header.
  static std::optional<Icmpv4View> checked(std::span<const std::uint8_t> bytes) noexcept;

  /// Type, possibly a value without a name in `Icmpv4Type`.
  [[nodiscard]] Icmpv4Type type() const noexcept {
    return static_cast<Icmpv4Type>(bytes_[type_offset]);
  }
  /// Code.
  [[nodiscard]] std::uint8_t code() const noexcept { return bytes_[code_offset]; }
  /// Checksum as received.
  [[nodiscard]] std::uint16_t checksum() const noexcept;
  /// Identifier of an echo message.
  [[nodiscard]] std::uint16_t echo_ident() const noexcept;
  /// Sequence Number of an echo message.
  [[nodiscard]] std::uint16_t echo_seq() const noexcept;
  /// Everything after the 8-byte header.
  [[nodiscard]] std::span<const std::uint8_t> data() const noexcept {
    return bytes_.subspan(header_len);
  }
  /// The whole message.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

  /// True when the checksum over the whole message is right.
  [[nodiscard]] bool verify_checksum() const noexcept;
  /// Computes and stores the checksum of the message `message`.
  static void fill_checksum(std::span<std::uint8_t> message) noexcept;

private:
  explicit Icmpv4View(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> bytes_;
};

/// An echo request or echo reply. `data` borrows the bytes it was parsed
/// from or will be emitted from, so the value must not outlive them.
struct Icmpv4EchoRepr {
  Icmpv4Type type = Icmpv4Type::echo_request; ///< echo_request or echo_reply
  std::uint16_t ident = 0;                    ///< Identifier
  std::uint16_t seq = 0;                      ///< Sequence Number
  std::span<const std::uint8_t> data;         ///< Data, echoed back unchanged

  /// The message, or nothing unless it is an echo request or reply with code 0
  /// and a right checksum.
  static std::optional<Icmpv4EchoRepr> parse(const Icmpv4View& view) noexcept;
  /// Bytes that `emit` writes: header and data.
  [[nodiscard]] std::size_t buffer_len() const noexcept {
    return Icmpv4View::header_len + data.size();
  }
  /// Writes the message with its checksum at the front of `out`, which must
  /// hold `buffer_len()` bytes and must not overlap `data`.
  void emit(std::span<std::uint8_t> out) const noexcept;
};

} // namespace vexlo::wire
