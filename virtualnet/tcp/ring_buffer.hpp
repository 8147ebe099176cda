// A fixed-capacity byte ring, the storage under both TCP buffers.
//
// Bytes are appended at the back and consumed from the front; the receive
// side also writes at an offset past the back (out-of-order data) and moves
// the back over it once the gap is filled. The storage is allocated on the
// first write, so an idle connection costs no buffer memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vexlo::tcp {

/// Bytes in a circular buffer of fixed capacity.
class RingBuffer {
public:
  /// An empty ring that holds at most `capacity` bytes (at least one).
  explicit RingBuffer(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  /// Most bytes the ring holds.
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  /// Bytes held.
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  /// Room left.
  [[nodiscard]] std::size_t free() const noexcept { return capacity_ - size_; }
  /// True when nothing is held.
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  /// Appends as much of `bytes` as fits; returns how many were taken.
  std::size_t push(std::span<const std::uint8_t> bytes) {
    const std::size_t n = std::min(bytes.size(), free());
    write_at(size_, bytes.first(n));
    size_ += n;
    return n;
  }

  /// Copies `bytes` to `offset` bytes past the front, which must lie within
  /// the capacity, without counting them as held (see `commit`).
  void write_at(std::size_t offset, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    allocate();
    std::size_t at = (head_ + offset) % capacity_;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::size_t n = std::min(bytes.size() - done, capacity_ - at);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(done), n,
                  storage_.begin() + static_cast<std::ptrdiff_t>(at));
      done += n;
      at = 0;
    }
  }

  /// Counts `n` more bytes, already written past the back, as held.
  void commit(std::size_t n) noexcept { size_ = std::min(capacity_, size_ + n); }

  /// Copies up to `out.size()` bytes from `offset` bytes past the front;
  /// returns how many were copied.
  std::size_t copy_out(std::size_t offset, std::span<std::uint8_t> out) const {
    if (offset >= size_) return 0;
    const std::size_t total = std::min(out.size(), size_ - offset);
    std::size_t at = (head_ + offset) % capacity_;
    std::size_t done = 0;
    while (done < total) {
      const std::size_t n = std::min(total - done, capacity_ - at);
      std::copy_n(storage_.begin() + static_cast<std::ptrdiff_t>(at), n,
                  out.begin() + static_cast<std::ptrdiff_t>(done));
      done += n;
      at = 0;
    }
    return total;
  }

  /// The `length` held bytes from `offset` past the front, as the one or two
  /// pieces of storage they lie in; clipped to what is held.
  [[nodiscard]] std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>>
  pieces(std::size_t offset, std::size_t length) const noexcept {
    if (offset >= size_) return {};
    length = std::min(length, size_ - offset);
    const std::size_t at = (head_ + offset) % capacity_;
    const std::size_t first = std::min(length, capacity_ - at);
    return {std::span(storage_).subspan(at, first), std::span(storage_).first(length - first)};
  }

  /// The held bytes from the front that lie in one piece of storage.
  [[nodiscard]] std::span<const std::uint8_t> front_piece() const noexcept {
    if (size_ == 0) return {};
    return std::span(storage_).subspan(head_, std::min(size_, capacity_ - head_));
  }

  /// Drops `n` bytes from the front (at most all held).
  void consume(std::size_t n) noexcept {
    n = std::min(n, size_);
    size_ -= n;
    // The head moves on even when the ring empties: out-of-order bytes may
    // already wait past the back, at places relative to it.
    if (capacity_ != 0) head_ = (head_ + n) % capacity_;
  }

private:
  void allocate() {
    if (storage_.empty()) storage_.resize(capacity_);
  }

  std::size_t capacity_;
  std::vector<std::uint8_t> storage_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

} // namespace vexlo::tcp
