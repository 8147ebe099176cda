// The receive side's bytes: in-order data waiting for the owner, and
// out-of-order data waiting for the gap before it to fill.
//
// Out-of-order ranges are kept as offsets past the in-order end, sorted and
// merged; their count is bounded, and a segment that would need one range
// more is not kept (the sender sends it again). Everything is clipped to the
// ring's free room, which is the window the connection advertises, so
// nothing outside the window is ever stored.
#pragma once

#include "virtualnet/tcp/ring_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vexlo::tcp {

/// Bytes received, in order and out of order.
class ReceiveBuffer {
public:
  /// Most out-of-order ranges kept at once.
  static constexpr std::size_t max_ranges = 16;

  /// An empty buffer of `capacity` bytes.
  explicit ReceiveBuffer(std::size_t capacity) : ring_(capacity) {}

  /// Stores `bytes`, which start `offset` bytes past the in-order end.
  /// Returns how many bytes became readable in order (zero while a gap remains).
  std::size_t write(std::size_t offset, std::span<const std::uint8_t> bytes);

  /// In-order bytes waiting for the owner.
  [[nodiscard]] std::size_t readable() const noexcept { return ring_.size(); }
  /// Room past the in-order end: the receive window.
  [[nodiscard]] std::size_t free() const noexcept { return ring_.free(); }
  /// Total capacity.
  [[nodiscard]] std::size_t capacity() const noexcept { return ring_.capacity(); }
  /// True while out-of-order data waits for a gap to fill.
  [[nodiscard]] bool has_gaps() const noexcept { return !ranges_.empty(); }
  /// Out-of-order ranges, as [first, past-last) offsets past the in-order end.
  [[nodiscard]] const std::vector<std::pair<std::size_t, std::size_t>>& ranges() const noexcept {
    return ranges_;
  }

  /// Copies up to `out.size()` readable bytes without consuming them.
  std::size_t peek(std::span<std::uint8_t> out) const { return ring_.copy_out(0, out); }
  /// The readable bytes at the front that lie in one piece.
  [[nodiscard]] std::span<const std::uint8_t> front_piece() const noexcept {
    return ring_.front_piece();
  }
  /// Drops `n` readable bytes.
  void consume(std::size_t n) noexcept { ring_.consume(n); }

private:
  RingBuffer ring_;
  std::vector<std::pair<std::size_t, std::size_t>> ranges_;
};

} // namespace vexlo::tcp
