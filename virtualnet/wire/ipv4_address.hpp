// IPv4 addresses and prefixes as values.
//
// Text forms follow the strict dotted-decimal notation: four decimal parts of
// 0 to 255 without leading zeros, since "010" reads as octal to some parsers
// and as decimal to others (the ambiguity is why later resolvers reject it).
#pragma once

#include "pkg/base/error.hpp"

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vexlo::wire {

/// An IPv4 address.
class Ipv4Address {
public:
  /// Number of bytes in an address.
  static constexpr std::size_t size = 4;

  /// 0.0.0.0.
  constexpr Ipv4Address() = default;
  /// The address whose big-endian value is `value` (10.13.37.1 is 0x0A0D2501).
  constexpr explicit Ipv4Address(std::uint32_t value) : value_(value) {}
  /// The address a.b.c.d.
  constexpr Ipv4Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
      : value_((std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) |
               std::uint32_t{d}) {}

  /// 255.255.255.255, the limited broadcast (RFC 919).
  static constexpr Ipv4Address broadcast() { return Ipv4Address(0xFFFFFFFFu); }
  /// 0.0.0.0, "this host" (RFC 1122, section 3.2.1.3).
  static constexpr Ipv4Address unspecified() { return Ipv4Address(); }

  /// The address in the first four bytes of `bytes`, which must hold at least four.
  static Ipv4Address from_bytes(std::span<const std::uint8_t> bytes) noexcept;

  /// Parses dotted-decimal text: "10.13.37.1".
  static Result<Ipv4Address> parse(std::string_view text);

  /// The address as one big-endian number.
  [[nodiscard]] constexpr std::uint32_t to_u32() const noexcept { return value_; }
  /// The four bytes, first byte first on the wire.
  [[nodiscard]] constexpr std::array<std::uint8_t, size> octets() const noexcept {
    return {static_cast<std::uint8_t>(value_ >> 24), static_cast<std::uint8_t>(value_ >> 16),
            static_cast<std::uint8_t>(value_ >> 8), static_cast<std::uint8_t>(value_)};
  }
  /// True for 0.0.0.0.
  [[nodiscard]] constexpr bool is_unspecified() const noexcept { return value_ == 0; }
  /// True for 255.255.255.255.
  [[nodiscard]] constexpr bool is_broadcast() const noexcept { return value_ == 0xFFFFFFFFu; }
  /// True for 224.0.0.0/4 (RFC 5771).
  [[nodiscard]] constexpr bool is_multicast() const noexcept {
    return (value_ & 0xF0000000u) == 0xE0000000u;
  }

  /// Dotted-decimal text.
  [[nodiscard]] std::string to_string() const;

  /// Writes the four bytes at the front of `out`, which must hold at least four.
  void write_to(std::span<std::uint8_t> out) const noexcept;

  /// Numeric order, so addresses can key sorted containers.
  friend constexpr auto operator<=>(const Ipv4Address&, const Ipv4Address&) = default;

private:
  std::uint32_t value_ = 0;
};

/// An address with a prefix length: a host's address within its network, or a network.
class Ipv4Cidr {
public:
  /// Longest prefix.
  static constexpr std::uint8_t max_prefix_len = 32;

  /// 0.0.0.0/0.
  constexpr Ipv4Cidr() = default;
  /// `address`/`prefix_len`; the prefix length must be at most 32.
  constexpr Ipv4Cidr(Ipv4Address address, std::uint8_t prefix_len)
      : address_(address), prefix_len_(prefix_len > max_prefix_len ? max_prefix_len : prefix_len) {}

  /// Parses "10.13.37.0/24". Host bits may be set ("10.13.37.1/24"); `network()` clears them.
  static Result<Ipv4Cidr> parse(std::string_view text);

  /// The address as written.
  [[nodiscard]] constexpr Ipv4Address address() const noexcept { return address_; }
  /// The prefix length.
  [[nodiscard]] constexpr std::uint8_t prefix_len() const noexcept { return prefix_len_; }
  /// The mask: 255.255.255.0 for /24.
  [[nodiscard]] constexpr Ipv4Address netmask() const noexcept {
    return Ipv4Address(prefix_len_ == 0 ? 0u : 0xFFFFFFFFu << (max_prefix_len - prefix_len_));
  }
  /// The first address of the prefix: 10.13.37.0 for 10.13.37.1/24.
  [[nodiscard]] constexpr Ipv4Address network() const noexcept {
    return Ipv4Address(address_.to_u32() & netmask().to_u32());
  }
  /// The last address of the prefix: 10.13.37.255 for 10.13.37.0/24. /31 and /32
  /// prefixes have none (RFC 3021), and this gives 255.255.255.255 for them.
  [[nodiscard]] constexpr Ipv4Address broadcast() const noexcept {
    if (prefix_len_ >= max_prefix_len - 1) return Ipv4Address::broadcast();
    return Ipv4Address(network().to_u32() | ~netmask().to_u32());
  }
  /// True when `address` lies inside the prefix.
  [[nodiscard]] constexpr bool contains(Ipv4Address address) const noexcept {
    return (address.to_u32() & netmask().to_u32()) == network().to_u32();
  }

  /// "10.13.37.0/24".
  [[nodiscard]] std::string to_string() const;

  /// Field-wise equality.
  friend constexpr bool operator==(const Ipv4Cidr&, const Ipv4Cidr&) = default;

private:
  Ipv4Address address_;
  std::uint8_t prefix_len_ = 0;
};

} // namespace vexlo::wire
