// Big-endian field access for the packet views.
//
// Callers have already checked that the field lies inside the span (the
// views' factories do), so these helpers index without checks of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexlo::wire::detail {

/// The 16-bit big-endian field at `at`.
[[nodiscard]] constexpr std::uint16_t read_u16(std::span<const std::uint8_t> bytes,
                                               std::size_t at) noexcept {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

/// The 32-bit big-endian field at `at`.
[[nodiscard]] constexpr std::uint32_t read_u32(std::span<const std::uint8_t> bytes,
                                               std::size_t at) noexcept {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

/// Writes `value` big-endian at `at`.
constexpr void write_u16(std::span<std::uint8_t> bytes, std::size_t at,
                         std::uint16_t value) noexcept {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

/// Writes `value` big-endian at `at`.
constexpr void write_u32(std::span<std::uint8_t> bytes, std::size_t at,
                         std::uint32_t value) noexcept {
  bytes[at] = static_cast<std::uint8_t>(value >> 24);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 16);
  bytes[at + 2] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 3] = static_cast<std::uint8_t>(value);
}

} // namespace vexlo::wire::detail
