// TCP header (RFC 9293) and the options the gateway host uses: MSS, window
// scale and timestamps (RFC 7323), SACK (RFC 2018).
//
// Lengths are checked when parsing, never trusted: Data Offset must cover the
// fixed 20 bytes and lie within the segment, and every option's length must
// be at least 2 and end inside the option area. TCP has no length field of
// its own: the segment is the whole IP payload.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |          Source Port          |       Destination Port        |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                        Sequence Number                        |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                    Acknowledgment Number                      |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |  Data |       |C|E|U|A|P|R|S|F|                               |
//   | Offset| Rsrvd |W|C|R|C|S|S|Y|I|            Window             |
//   |       |       |R|E|G|K|H|T|N|N|                               |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |           Checksum            |         Urgent Pointer        |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                           [Options]                           |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                             Data ...
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
#pragma once

#include "virtualnet/wire/ipv4_address.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vexlo::wire {

/// The eight control bits of byte 13, as one value (never a bitfield over the packet).
class TcpFlags {
public:
  static constexpr std::uint8_t fin = 0x01; ///< no more data from sender
  static constexpr std::uint8_t syn = 0x02; ///< synchronize sequence numbers
  static constexpr std::uint8_t rst = 0x04; ///< reset the connection
  static constexpr std::uint8_t psh = 0x08; ///< push
  static constexpr std::uint8_t ack = 0x10; ///< Acknowledgment Number is significant
  static constexpr std::uint8_t urg = 0x20; ///< Urgent Pointer is significant
  static constexpr std::uint8_t ece = 0x40; ///< ECN echo (RFC 3168)
  static constexpr std::uint8_t cwr = 0x80; ///< congestion window reduced (RFC 3168)

  /// No flags.
  constexpr TcpFlags() = default;
  /// The flags whose bits are set in `bits`.
  constexpr explicit TcpFlags(std::uint8_t bits) : bits_(bits) {}
  /// The raw bits.
  [[nodiscard]] constexpr std::uint8_t bits() const noexcept { return bits_; }
  /// True when every bit of `mask` is set.
  [[nodiscard]] constexpr bool has(std::uint8_t mask) const noexcept {
    return (bits_ & mask) == mask;
  }
  /// Same bits.
  friend constexpr bool operator==(TcpFlags, TcpFlags) = default;

private:
  std::uint8_t bits_ = 0;
};

/// Option kinds that the gateway host reads and writes.
enum class TcpOptionKind : std::uint8_t {
  end_of_list = 0,
  no_operation = 1,
  max_segment_size = 2,
  window_scale = 3,
  sack_permitted = 4,
  sack = 5,
  timestamp = 8,
};

/// TSval and TSecr of the timestamp option (RFC 7323).
struct TcpTimestamp {
  std::uint32_t value = 0; ///< TSval
  std::uint32_t echo = 0;  ///< TSecr
  /// Field-wise equality.
  friend bool operator==(const TcpTimestamp&, const TcpTimestamp&) = default;
};

/// One SACK block: the sequence numbers of its first byte and past its last (RFC 2018).
struct TcpSackBlock {
  std::uint32_t left = 0;  ///< Left Edge
  std::uint32_t right = 0; ///< Right Edge
  /// Field-wise equality.
  friend bool operator==(const TcpSackBlock&, const TcpSackBlock&) = default;
};

/// The options of one segment that the gateway host understands; others are skipped.
struct TcpOptions {
  /// Most bytes the option area holds (Data Offset 15).
  static constexpr std::size_t max_len = 40;
  /// Most SACK blocks one option carries.
  static constexpr std::size_t max_sack_blocks = 4;

  std::optional<std::uint16_t> mss;                        ///< Maximum Segment Size
  std::optional<std::uint8_t> window_scale;                ///< shift count, as received
  bool sack_permitted = false;                             ///< SACK-permitted
  std::optional<TcpTimestamp> timestamp;                   ///< Timestamps
  std::array<TcpSackBlock, max_sack_blocks> sack_blocks{}; ///< SACK blocks, the first `sack_count`
  std::size_t sack_count = 0;                              ///< SACK blocks in use

  /// The options in `area`, or nothing when an option's length is below 2,
  /// runs past the area, or does not fit its kind. Parsing stops at End of
  /// Option List.
  static std::optional<TcpOptions> parse(std::span<const std::uint8_t> area) noexcept;
  /// Bytes that `emit` writes, a multiple of 4 and at most `max_len`.
  [[nodiscard]] std::size_t buffer_len() const noexcept;
  /// Writes the options, padded with No-Operation to a multiple of 4, at the
  /// front of `out`, which must hold `buffer_len()` bytes. SACK blocks that
  /// would not fit in 40 bytes are left out, last first.
  void emit(std::span<std::uint8_t> out) const noexcept;

  /// Field-wise equality.
  friend bool operator==(const TcpOptions&, const TcpOptions&) = default;
};

/// A checked view of a TCP segment.
class TcpView {
public:
  /// Offset of Source Port.
  static constexpr std::size_t source_port_offset = 0;
  /// Offset of Destination Port.
  static constexpr std::size_t destination_port_offset = 2;
  /// Offset of Sequence Number.
  static constexpr std::size_t seq_offset = 4;
  /// Offset of Acknowledgment Number.
  static constexpr std::size_t ack_offset = 8;
  /// Offset of Data Offset (high four bits).
  static constexpr std::size_t data_offset_offset = 12;
  /// Offset of the control bits.
  static constexpr std::size_t flags_offset = 13;
  /// Offset of Window.
  static constexpr std::size_t window_offset = 14;
  /// Offset of Checksum.
  static constexpr std::size_t checksum_offset = 16;
  /// Offset of Urgent Pointer.
  static constexpr std::size_t urgent_offset = 18;
  /// Length of a header without options.
  static constexpr std::size_t min_header_len = 20;

  /// A view of `segment` (the whole IP payload), or nothing when it is shorter
  /// than 20 bytes or Data Offset is below 5 or past its end.
  static std::optional<TcpView> checked(std::span<const std::uint8_t> segment) noexcept;

  /// Source Port.
  [[nodiscard]] std::uint16_t source_port() const noexcept;
  /// Destination Port.
  [[nodiscard]] std::uint16_t destination_port() const noexcept;
  /// Sequence Number.
  [[nodiscard]] std::uint32_t seq_number() const noexcept;
  /// Acknowledgment Number.
  [[nodiscard]] std::uint32_t ack_number() const noexcept;
  /// Header length in bytes (Data Offset times four).
  [[nodiscard]] std::size_t header_len() const noexcept;
  /// Control bits.
  [[nodiscard]] TcpFlags flags() const noexcept { return TcpFlags(bytes_[flags_offset]); }
  /// Window, unscaled.
  [[nodiscard]] std::uint16_t window() const noexcept;
  /// Checksum as received.
  [[nodiscard]] std::uint16_t checksum() const noexcept;
  /// Urgent Pointer.
  [[nodiscard]] std::uint16_t urgent_pointer() const noexcept;
  /// The option area, possibly empty.
  [[nodiscard]] std::span<const std::uint8_t> options() const noexcept {
    return bytes_.subspan(min_header_len, header_len() - min_header_len);
  }
  /// The data after the header.
  [[nodiscard]] std::span<const std::uint8_t> payload() const noexcept {
    return bytes_.subspan(header_len());
  }
  /// The whole segment.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

  /// True when the checksum is right for a segment between these addresses.
  [[nodiscard]] bool verify_checksum(Ipv4Address source, Ipv4Address destination) const noexcept;
  /// Computes and stores the checksum of the whole `segment`.
  static void fill_checksum(std::span<std::uint8_t> segment, Ipv4Address source,
                            Ipv4Address destination) noexcept;

private:
  explicit TcpView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> bytes_;
};

/// The fields of a TCP header; the payload travels beside it.
struct TcpRepr {
  std::uint16_t source_port = 0;      ///< Source Port
  std::uint16_t destination_port = 0; ///< Destination Port
  std::uint32_t seq_number = 0;       ///< Sequence Number
  std::uint32_t ack_number = 0;       ///< Acknowledgment Number
  TcpFlags flags;                     ///< control bits
  std::uint16_t window = 0;           ///< Window, unscaled
  std::uint16_t urgent_pointer = 0;   ///< Urgent Pointer
  TcpOptions options;                 ///< options understood

  /// The header of a checked segment, or nothing when its checksum is wrong
  /// for these addresses or its options are malformed.
  static std::optional<TcpRepr> parse(const TcpView& view, Ipv4Address source,
                                      Ipv4Address destination) noexcept;
  /// The header of a checked segment whose checksum the caller has already
  /// verified, or nothing when its options are malformed.
  static std::optional<TcpRepr> parse_verified(const TcpView& view) noexcept;
  /// Bytes that `emit` writes for `payload_len` bytes of data.
  [[nodiscard]] std::size_t buffer_len(std::size_t payload_len) const noexcept {
    return TcpView::min_header_len + options.buffer_len() + payload_len;
  }
  /// Writes header, options, `payload` and checksum at the front of `out`,
  /// which must hold `buffer_len(payload.size())` bytes and must not overlap `payload`.
  void emit(std::span<std::uint8_t> out, Ipv4Address source, Ipv4Address destination,
            std::span<const std::uint8_t> payload) const noexcept;

  /// Field-wise equality.
  friend bool operator==(const TcpRepr&, const TcpRepr&) = default;
};

} // namespace vexlo::wire
