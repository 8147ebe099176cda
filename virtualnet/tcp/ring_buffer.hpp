// A byte ring of bounded capacity, the storage under both TCP buffers.
//
// Bytes are appended at the back and consumed from the front; the receive
// side also writes at an offset past the back (out-of-order data) and moves
// the back over it once the gap is filled. Storage grows on demand, doubling
// from a small first block up to the capacity, so an idle connection costs
// no buffer memory and a quiet one little; growing lays the held bytes (and
// any out-of-order bytes past them) out from the start of the new block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vexlo::tcp {

/// Bytes in a circular buffer of bounded capacity.
class RingBuffer {
public:
  /// The first block's size, when the capacity allows.
  static constexpr std::size_t first_block = 4096;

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
  /// Bytes of storage allocated now.
  [[nodiscard]] std::size_t allocated() const noexcept { return storage_.size(); }

  /// Appends as much of `bytes` as fits; returns how many were taken.
  std::size_t push(std::span<const std::uint8_t> bytes) {
    const std::size_t n = std::min(bytes.size(), free());
    write_at(size_, bytes.first(n));
    size_ += n;
    return n;
  }

  /// Copies `bytes` to `offset` bytes past the front, which must end within
  /// the capacity, without counting them as held (see `commit`).
  void write_at(std::size_t offset, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    reserve(offset + bytes.size());
    std::size_t at = (head_ + offset) % storage_.size();
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::size_t n = std::min(bytes.size() - done, storage_.size() - at);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(done), n,
                  storage_.begin() + static_cast<std::ptrdiff_t>(at));
      done += n;
      at = 0;
    }
    extent_ = std::max(extent_, offset + bytes.size());
  }

  /// Counts `n` more bytes, already written past the back, as held.
  void commit(std::size_t n) noexcept { size_ = std::min(capacity_, size_ + n); }

  /// Copies up to `out.size()` bytes from `offset` bytes past the front;
  /// returns how many were copied.
  std::size_t copy_out(std::size_t offset, std::span<std::uint8_t> out) const {
    const auto [first, second] = pieces(offset, out.size());
    std::copy(first.begin(), first.end(), out.begin());
    std::copy(second.begin(), second.end(),
              out.begin() + static_cast<std::ptrdiff_t>(first.size()));
    return first.size() + second.size();
  }

  /// The `length` held bytes from `offset` past the front, as the one or two
  /// pieces of storage they lie in; clipped to what is held.
  [[nodiscard]] std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>>
  pieces(std::size_t offset, std::size_t length) const noexcept {
    if (offset >= size_) return {};
    length = std::min(length, size_ - offset);
    const std::size_t at = (head_ + offset) % storage_.size();
    const std::size_t first = std::min(length, storage_.size() - at);
    return {std::span(storage_).subspan(at, first), std::span(storage_).first(length - first)};
  }

  /// The held bytes from the front that lie in one piece of storage.
  [[nodiscard]] std::span<const std::uint8_t> front_piece() const noexcept {
    return pieces(0, size_).first;
  }

  /// Drops `n` bytes from the front (at most all held).
  void consume(std::size_t n) noexcept {
    n = std::min(n, size_);
    size_ -= n;
    extent_ = extent_ > n ? extent_ - n : 0;
    // The head moves on even when the ring empties: out-of-order bytes may
    // already wait past the back, at places relative to it.
    if (!storage_.empty()) head_ = (head_ + n) % storage_.size();
  }

private:
  // Makes the storage cover `needed` bytes from the front.
  void reserve(std::size_t needed) {
    if (needed <= storage_.size()) return;
    std::size_t grown = storage_.empty() ? std::min(first_block, capacity_) : storage_.size();
    while (grown < needed)
      grown = std::min(grown * 2, capacity_);
    std::vector<std::uint8_t> block(grown);
    // Everything written so far, held or out of order, keeps its offset.
    const std::size_t first = std::min(extent_, storage_.size() - head_);
    std::copy_n(storage_.begin() + static_cast<std::ptrdiff_t>(head_), first, block.begin());
    std::copy_n(storage_.begin(), extent_ - first,
                block.begin() + static_cast<std::ptrdiff_t>(first));
    storage_ = std::move(block);
    head_ = 0;
  }

  std::size_t capacity_;
  std::vector<std::uint8_t> storage_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t extent_ = 0; // offset past the furthest byte written, held or not
};

} // namespace vexlo::tcp
