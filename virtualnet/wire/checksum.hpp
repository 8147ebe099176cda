// The Internet checksum (RFC 1071), the one place that does its arithmetic.
//
// Sums here are ones' complement sums of big-endian 16-bit words, folded to
// 16 bits but not complemented, so they can be combined: the checksum of a
// UDP datagram is the complement of combine({pseudo_header(...), data(datagram)}).
// A buffer whose checksum field is right sums to `all_ones`.
//
// Edge cases live with the protocols: UDP sends a computed 0 as 0xFFFF and
// reads a received 0 as "no checksum" (RFC 768); TCP and ICMP have no such escape.
#pragma once

#include "virtualnet/wire/ipv4.hpp"

#include <cstdint>
#include <initializer_list>
#include <span>

namespace vexlo::wire::checksum {

/// The sum of a buffer whose checksum verifies.
inline constexpr std::uint16_t all_ones = 0xFFFF;

/// Ones' complement sum of `bytes` as big-endian words; an odd last byte is
/// padded with a zero byte (RFC 1071, section 4.1).
[[nodiscard]] std::uint16_t data(std::span<const std::uint8_t> bytes) noexcept;

/// Ones' complement sum of partial sums. Each part must cover an even number
/// of bytes except possibly the last.
[[nodiscard]] std::uint16_t combine(std::initializer_list<std::uint16_t> sums) noexcept;

/// Sum of the IPv4 pseudo header that UDP and TCP checksums cover: source,
/// destination, zero, protocol and the transport length (RFC 768, RFC 9293 3.1).
[[nodiscard]] std::uint16_t pseudo_header(Ipv4Address source, Ipv4Address destination,
                                          IpProtocol protocol, std::size_t length) noexcept;

} // namespace vexlo::wire::checksum
