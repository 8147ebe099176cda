// Ethernet II framing (IEEE 802.3 with an EtherType), and MAC addresses.
//
// Frames arrive and leave without preamble or frame check sequence, and are
// not padded to the 60-byte minimum: the link behind the switch is a byte
// stream, not a wire. Lengths are checked when parsing, never trusted.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                 Destination MAC address (6)                   |
//   +                               +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                               |                               |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+                               +
//   |                   Source MAC address (6)                      |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |          EtherType            |  Payload ...
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
#pragma once

#include "pkg/base/error.hpp"

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexlo::wire {

/// A 48-bit IEEE MAC address.
class MacAddress {
public:
  /// Number of bytes in an address.
  static constexpr std::size_t size = 6;

  /// 00:00:00:00:00:00.
  constexpr MacAddress() = default;
  /// The address with these bytes, first byte first on the wire.
  constexpr explicit MacAddress(const std::array<std::uint8_t, size>& bytes) : bytes_(bytes) {}

  /// ff:ff:ff:ff:ff:ff.
  static constexpr MacAddress broadcast() {
    return MacAddress({0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  }

  /// The address in the first six bytes of `bytes`, which must hold at least six.
  static MacAddress from_bytes(std::span<const std::uint8_t> bytes) noexcept;

  /// Parses six two-digit hexadecimal bytes separated by ':' or '-' (one
  /// separator throughout), in either case: "42:13:37:55:aa:01".
  static Result<MacAddress> parse(std::string_view text);

  /// The bytes, first byte first on the wire.
  [[nodiscard]] constexpr const std::array<std::uint8_t, size>& bytes() const noexcept {
    return bytes_;
  }
  /// True for ff:ff:ff:ff:ff:ff.
  [[nodiscard]] constexpr bool is_broadcast() const noexcept { return *this == broadcast(); }
  /// True when the group bit (the least significant bit of the first byte) is
  /// set; the broadcast address is a multicast address too.
  [[nodiscard]] constexpr bool is_multicast() const noexcept { return (bytes_[0] & 0x01) != 0; }
  /// True for an address that names one interface.
  [[nodiscard]] constexpr bool is_unicast() const noexcept { return !is_multicast(); }

  /// Lower-case text with colons: "42:13:37:55:aa:01".
  [[nodiscard]] std::string to_string() const;

  /// Writes the six bytes at the front of `out`, which must hold at least six.
  void write_to(std::span<std::uint8_t> out) const noexcept;

  /// Byte-wise order, so addresses can key sorted containers.
  friend constexpr auto operator<=>(const MacAddress&, const MacAddress&) = default;

private:
  std::array<std::uint8_t, size> bytes_{};
};

/// The EtherTypes the gateway host speaks, plus IPv6 so that it can be named
/// when dropped. Any other 16-bit value may be held too.
enum class EtherType : std::uint16_t {
  ipv4 = 0x0800, ///< RFC 894
  arp = 0x0806,  ///< RFC 826
  ipv6 = 0x86DD, ///< RFC 2464
};

/// A checked view of an Ethernet II frame.
class EthernetView {
public:
  /// Offset of the destination address.
  static constexpr std::size_t destination_offset = 0;
  /// Offset of the source address.
  static constexpr std::size_t source_offset = 6;
  /// Offset of the EtherType.
  static constexpr std::size_t ethertype_offset = 12;
  /// Bytes before the payload.
  static constexpr std::size_t header_len = 14;

  /// A view of `frame`, or nothing when it is shorter than the header.
  static std::optional<EthernetView> checked(std::span<const std::uint8_t> frame) noexcept;

  /// Destination address.
  [[nodiscard]] MacAddress destination() const noexcept;
  /// Source address.
  [[nodiscard]] MacAddress source() const noexcept;
  /// EtherType, possibly a value without a name in `EtherType`.
  [[nodiscard]] EtherType ethertype() const noexcept;
  /// Everything after the header.
  [[nodiscard]] std::span<const std::uint8_t> payload() const noexcept {
    return bytes_.subspan(header_len);
  }
  /// The whole frame.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

private:
  explicit EthernetView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> bytes_;
};

/// The fields of an Ethernet II header.
struct EthernetRepr {
  MacAddress source;      ///< sender's address
  MacAddress destination; ///< receiver's address, or broadcast
  EtherType ethertype{};  ///< protocol of the payload

  /// The header of a checked frame.
  static EthernetRepr parse(const EthernetView& view) noexcept;
  /// Bytes that `emit` writes: the header only; the payload follows it.
  [[nodiscard]] static constexpr std::size_t buffer_len() noexcept {
    return EthernetView::header_len;
  }
  /// Writes the header at the front of `out`, which must hold `buffer_len()` bytes.
  void emit(std::span<std::uint8_t> out) const noexcept;

  /// Field-wise equality.
  friend bool operator==(const EthernetRepr&, const EthernetRepr&) = default;
};

} // namespace vexlo::wire
