// IPv4 header (RFC 791).
//
// Lengths are checked when parsing, never trusted: the factory accepts a
// header only when the version is 4, IHL covers at least the fixed 20 bytes,
// and Total Length covers the header and lies within the buffer. The view then
// spans Total Length bytes exactly, so Ethernet padding after a short packet
// never reaches the transport layer.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |Version|  IHL  |Type of Service|          Total Length         |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |         Identification        |Flags|      Fragment Offset    |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |  Time to Live |    Protocol   |         Header Checksum       |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                       Source Address                          |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                    Destination Address                        |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                    Options                    |    Padding    |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Flags are, from the most significant bit: reserved (0), DF, MF.
#pragma once

#include "virtualnet/wire/ipv4_address.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vexlo::wire {

/// Protocol numbers (IANA) that the gateway host handles; others may be held too.
enum class IpProtocol : std::uint8_t {
  icmp = 1, ///< RFC 792
  tcp = 6,  ///< RFC 9293
  udp = 17, ///< RFC 768
};

/// A checked view of an IPv4 packet, header and payload.
class Ipv4View {
public:
  /// Offset of version and IHL.
  static constexpr std::size_t version_ihl_offset = 0;
  /// Offset of the Type of Service byte (DSCP and ECN).
  static constexpr std::size_t tos_offset = 1;
  /// Offset of Total Length.
  static constexpr std::size_t total_length_offset = 2;
  /// Offset of Identification.
  static constexpr std::size_t identification_offset = 4;
  /// Offset of flags and Fragment Offset.
  static constexpr std::size_t flags_fragment_offset = 6;
  /// Offset of Time to Live.
  static constexpr std::size_t ttl_offset = 8;
  /// Offset of Protocol.
  static constexpr std::size_t protocol_offset = 9;
  /// Offset of Header Checksum.
  static constexpr std::size_t checksum_offset = 10;
  /// Offset of Source Address.
  static constexpr std::size_t source_offset = 12;
  /// Offset of Destination Address.
  static constexpr std::size_t destination_offset = 16;
  /// Length of a header without options.
  static constexpr std::size_t min_header_len = 20;
  /// Largest Total Length.
  static constexpr std::size_t max_packet_len = 65535;

  /// A view of the packet at the front of `bytes`, or nothing when the header
  /// is not IPv4 or its lengths disagree with each other or with the buffer.
  /// Bytes past Total Length are left out of the view.
  static std::optional<Ipv4View> checked(std::span<const std::uint8_t> bytes) noexcept;

  /// Header length in bytes (IHL times four).
  [[nodiscard]] std::size_t header_len() const noexcept;
  /// Type of Service byte.
  [[nodiscard]] std::uint8_t tos() const noexcept { return bytes_[tos_offset]; }
  /// Total Length: header and payload.
  [[nodiscard]] std::size_t total_len() const noexcept { return bytes_.size(); }
  /// Identification.
  [[nodiscard]] std::uint16_t identification() const noexcept;
  /// Don't Fragment.
  [[nodiscard]] bool dont_fragment() const noexcept;
  /// More Fragments.
  [[nodiscard]] bool more_fragments() const noexcept;
  /// Fragment Offset in bytes (the field counts units of eight).
  [[nodiscard]] std::size_t fragment_offset() const noexcept;
  /// True for any piece of a fragmented datagram: MF set or a non-zero offset.
  [[nodiscard]] bool is_fragment() const noexcept {
    return more_fragments() || fragment_offset() != 0;
  }
  /// Time to Live.
  [[nodiscard]] std::uint8_t ttl() const noexcept { return bytes_[ttl_offset]; }
  /// Protocol of the payload, possibly a value without a name in `IpProtocol`.
  [[nodiscard]] IpProtocol protocol() const noexcept {
    return static_cast<IpProtocol>(bytes_[protocol_offset]);
  }
  /// Header Checksum as received.
  [[nodiscard]] std::uint16_t checksum() const noexcept;
  /// Source Address.
  [[nodiscard]] Ipv4Address source() const noexcept;
  /// Destination Address.
  [[nodiscard]] Ipv4Address destination() const noexcept;
  /// Header options and padding, possibly empty.
  [[nodiscard]] std::span<const std::uint8_t> options() const noexcept {
    return bytes_.subspan(min_header_len, header_len() - min_header_len);
  }
  /// The payload, up to Total Length.
  [[nodiscard]] std::span<const std::uint8_t> payload() const noexcept {
    return bytes_.subspan(header_len());
  }
  /// The header, options included.
  [[nodiscard]] std::span<const std::uint8_t> header() const noexcept {
    return bytes_.first(header_len());
  }
  /// The packet: header and payload, Total Length bytes.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

  /// True when the header checksum is right.
  [[nodiscard]] bool verify_checksum() const noexcept;
  /// Computes and stores the checksum of the header at the front of `header`,
  /// whose IHL field must already be set and lie within `header`.
  static void fill_checksum(std::span<std::uint8_t> header) noexcept;

private:
  explicit Ipv4View(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> bytes_;
};

/// The fields of an IPv4 header that the stack reasons about. It emits
/// headers without options; parsing skips options.
struct Ipv4Repr {
  Ipv4Address source;               ///< Source Address
  Ipv4Address destination;          ///< Destination Address
  IpProtocol protocol{};            ///< Protocol
  std::size_t payload_len = 0;      ///< bytes after the header
  std::uint8_t ttl = 64;            ///< Time to Live
  std::uint16_t identification = 0; ///< Identification
  bool dont_fragment = false;       ///< DF flag
  std::uint8_t tos = 0;             ///< Type of Service byte

  /// The header of a checked packet, or nothing when its checksum is wrong.
  /// The fragment fields are not kept: the caller decides about fragments on the view.
  static std::optional<Ipv4Repr> parse(const Ipv4View& view) noexcept;
  /// Bytes that `emit` writes: the header only.
  [[nodiscard]] static constexpr std::size_t buffer_len() noexcept {
    return Ipv4View::min_header_len;
  }
  /// Writes a 20-byte header with its checksum at the front of `out`, which must
  /// hold `buffer_len()` bytes; `payload_len` must fit Total Length.
  void emit(std::span<std::uint8_t> out) const noexcept;

  /// Field-wise equality.
  friend bool operator==(const Ipv4Repr&, const Ipv4Repr&) = default;
};

} // namespace vexlo::wire
