#include "pkg/loopback/record_reader.hpp"

#include <cstring>

namespace vexlo::loopback {
namespace {

// Asked of each read at least: large enough that one read takes every record
// a busy peer has queued, small enough to stay in the cache.
constexpr std::size_t read_chunk = 64 * 1024;

} // namespace

RecordReader::RecordReader(std::size_t max_frame)
    : max_frame_(max_frame), capacity_(max_frame + record_header_size + read_chunk),
      buffer_(new std::uint8_t[capacity_]) {}

std::span<std::uint8_t> RecordReader::space() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (capacity_ - end_ < read_chunk && begin_ != 0) {
    // What remains is less than one whole record, so the move is short and
    // leaves room for the rest of it and a full read beyond.
    std::memmove(buffer_.get(), buffer_.get() + begin_, buffered());
    end_ = buffered();
    begin_ = 0;
  }
  return {buffer_.get() + end_, capacity_ - end_};
}

void RecordReader::commit(std::size_t count) noexcept {
  end_ += count;
}

std::size_t RecordReader::pending_length() const noexcept {
  const std::uint8_t* p = buffer_.get() + begin_;
  return std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 |
         std::size_t{p[3]};
}

std::optional<std::span<const std::uint8_t>> RecordReader::next() noexcept {
  if (buffered() < record_header_size) return std::nullopt;
  const std::size_t length = pending_length();
  if (length > max_frame_ || buffered() - record_header_size < length) return std::nullopt;
  const std::span<const std::uint8_t> frame(buffer_.get() + begin_ + record_header_size, length);
  begin_ += record_header_size + length;
  return frame;
}

std::optional<std::size_t> RecordReader::oversized() const noexcept {
  if (buffered() < record_header_size) return std::nullopt;
  const std::size_t length = pending_length();
  if (length <= max_frame_) return std::nullopt;
  return length;
}

bool RecordReader::inside_frame() const noexcept {
  return buffered() >= record_header_size;
}

} // namespace vexlo::loopback
