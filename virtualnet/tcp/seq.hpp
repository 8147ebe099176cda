// Sequence numbers: 32-bit counters compared modulo 2^32 (RFC 9293, 3.4).
//
// `a < b` means that b lies less than 2^31 ahead of a. Every comparison of
// sequence or acknowledgment numbers in the TCP core goes through this type,
// so no plain integer comparison can slip in at the wrap-around.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>

namespace vexlo::tcp {

/// A TCP sequence number.
class SeqNumber {
public:
  /// Zero.
  constexpr SeqNumber() = default;
  /// The number `value`.
  constexpr explicit SeqNumber(std::uint32_t value) : value_(value) {}

  /// The raw 32-bit value.
  [[nodiscard]] constexpr std::uint32_t value() const noexcept { return value_; }

  /// `n` bytes further on.
  constexpr SeqNumber operator+(std::size_t n) const noexcept {
    return SeqNumber(value_ + static_cast<std::uint32_t>(n));
  }
  /// `n` bytes earlier.
  constexpr SeqNumber operator-(std::size_t n) const noexcept {
    return SeqNumber(value_ - static_cast<std::uint32_t>(n));
  }
  /// Moves `n` bytes further on.
  constexpr SeqNumber& operator+=(std::size_t n) noexcept {
    value_ += static_cast<std::uint32_t>(n);
    return *this;
  }
  /// Signed distance from `other` to this number.
  constexpr std::int32_t operator-(SeqNumber other) const noexcept {
    return static_cast<std::int32_t>(value_ - other.value_);
  }
  /// Modular order: earlier numbers compare less.
  friend constexpr std::strong_ordering operator<=>(SeqNumber a, SeqNumber b) noexcept {
    return (a - b) <=> 0;
  }
  /// Same number.
  friend constexpr bool operator==(SeqNumber, SeqNumber) = default;

private:
  std::uint32_t value_ = 0;
};

/// The later of two numbers.
constexpr SeqNumber seq_max(SeqNumber a, SeqNumber b) noexcept {
  return a < b ? b : a;
}

} // namespace vexlo::tcp
