// UDP header (RFC 768).
//
// Lengths are checked when parsing, never trusted: the Length field must
// cover the 8-byte header and lie within the IP payload; the view then spans
// exactly Length bytes. The checksum covers the IPv4 pseudo header, so
// verifying and filling need the packet's addresses.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |          Source Port          |       Destination Port        |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |            Length             |           Checksum            |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |     Data ...
//   +-+-+-+-+-
#pragma once

#include "virtualnet/wire/ipv4_address.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vexlo::wire {

/// A checked view of a UDP datagram.
class UdpView {
public:
  /// Offset of Source Port.
  static constexpr std::size_t source_port_offset = 0;
  /// Offset of Destination Port.
  static constexpr std::size_t destination_port_offset = 2;
  /// Offset of Length.
  static constexpr std::size_t length_offset = 4;
  /// Offset of Checksum.
  static constexpr std::size_t checksum_offset = 6;
  /// Length of the header.
  static constexpr std::size_t header_len = 8;
  /// Largest payload an IPv4 packet without options can carry (65535 - 20 - 8).
  static constexpr std::size_t max_payload_len = 65507;

  /// A view of the datagram at the front of `bytes` (the IP payload), or
  /// nothing when Length is below 8 or beyond the buffer. Bytes past Length
  /// are left out of the view.
  static std::optional<UdpView> checked(std::span<const std::uint8_t> bytes) noexcept;

  /// Source Port.
  [[nodiscard]] std::uint16_t source_port() const noexcept;
  /// Destination Port.
  [[nodiscard]] std::uint16_t destination_port() const noexcept;
  /// Length: header and data.
  [[nodiscard]] std::size_t length() const noexcept { return bytes_.size(); }
  /// Checksum as received; 0 means the sender computed none.
  [[nodiscard]] std::uint16_t checksum() const noexcept;
  /// The data after the header.
  [[nodiscard]] std::span<const std::uint8_t> payload() const noexcept {
    return bytes_.subspan(header_len);
  }
  /// The datagram, Length bytes.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

  /// True when the checksum is right for a packet between these addresses,
  /// or when it is 0: the sender computed none (RFC 768).
  [[nodiscard]] bool verify_checksum(Ipv4Address source, Ipv4Address destination) const noexcept;
  /// Computes and stores the checksum of `datagram`, whose Length field must
  /// be set. A computed 0 is sent as 0xFFFF, since 0 means "none" (RFC 768).
  static void fill_checksum(std::span<std::uint8_t> datagram, Ipv4Address source,
                            Ipv4Address destination) noexcept;

private:
  explicit UdpView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> bytes_;
};

/// The fields of a UDP header; the payload travels beside it.
struct UdpRepr {
  std::uint16_t source_port = 0;      ///< Source Port
  std::uint16_t destination_port = 0; ///< Destination Port

  /// The header of a checked datagram, or nothing when its checksum is wrong
  /// for a packet between these addresses.
  static std::optional<UdpRepr> parse(const UdpView& view, Ipv4Address source,
                                      Ipv4Address destination) noexcept;
  /// Bytes that `emit` writes for `payload_len` bytes of data: header and data.
  [[nodiscard]] static constexpr std::size_t buffer_len(std::size_t payload_len) noexcept {
    return UdpView::header_len + payload_len;
  }
  /// Writes header, `payload` (at most `UdpView::max_payload_len` bytes) and
  /// checksum at the front of `out`, which must hold `buffer_len(payload.size())`
  /// bytes and must not overlap `payload`.
  void emit(std::span<std::uint8_t> out, Ipv4Address source, Ipv4Address destination,
            std::span<const std::uint8_t> payload) const noexcept;

  /// Field-wise equality.
  friend bool operator==(const UdpRepr&, const UdpRepr&) = default;
};

} // namespace vexlo::wire
