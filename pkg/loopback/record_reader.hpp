// Reading the link framing in bulk: records out of a byte stream.
//
// A link carries records (a 4-byte big-endian length, then one frame) back to
// back. Reading a record with two exact reads costs two system calls per
// frame; under load a single read returns dozens of records at once. The
// reader owns one buffer: the caller reads the stream into `space()`, reports
// the count with `commit()`, then takes every complete record with `next()`.
// A record is never split or joined: `next()` hands out exactly the frame its
// length announced, and a record not yet complete stays buffered for the next
// read.
//
// A length above the reader's limit is never waited for: `oversized()` names
// it as soon as the four length bytes are in, so the caller can end the link
// before any of the frame arrives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace vexlo::loopback {

/// Bytes of a record's length field.
inline constexpr std::size_t record_header_size = 4;

/// A record's length field: `length` big-endian.
inline constexpr std::array<std::uint8_t, record_header_size>
encode_record_length(std::size_t length) noexcept {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

/// Splits a link stream into records, reading it in large chunks.
class RecordReader {
public:
  /// `max_frame` is the longest frame a record may carry.
  explicit RecordReader(std::size_t max_frame);

  /// Where the next read from the stream goes; never empty. Frames handed
  /// out by `next()` stay valid until this is called again.
  std::span<std::uint8_t> space();
  /// Takes `count` bytes read into `space()`.
  void commit(std::size_t count) noexcept;

  /// The next complete frame, or nothing until more bytes arrive (or when
  /// the pending record is oversized).
  std::optional<std::span<const std::uint8_t>> next() noexcept;

  /// The announced length of the pending record when it exceeds the limit.
  [[nodiscard]] std::optional<std::size_t> oversized() const noexcept;
  /// True when the pending record's length is in and its frame is not
  /// (yet) complete: the stream is inside a frame rather than between or
  /// inside a length field.
  [[nodiscard]] bool inside_frame() const noexcept;

private:
  [[nodiscard]] std::size_t buffered() const noexcept { return end_ - begin_; }
  [[nodiscard]] std::size_t pending_length() const noexcept;

  std::size_t max_frame_;
  std::size_t capacity_;
  // Not value-initialised: pages of the buffer cost memory only once used.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0; // first unconsumed byte
  std::size_t end_ = 0;   // one past the last byte read
};

} // namespace vexlo::loopback
