// The link framing read in bulk: any stream, cut into reads of any size, gives
// exactly the records a byte-by-byte reading of it gives, and stops at the
// first length above the limit.
#include "pkg/loopback/record_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Reading {
  std::vector<Bytes> frames;
  bool oversized = false;
};

// The plain reading: length, frame, length, frame, ... up to the first
// incomplete or oversized record.
Reading reference(std::span<const std::uint8_t> stream, std::size_t max_frame) {
  Reading out;
  std::size_t at = 0;
  while (stream.size() - at >= 4) {
    const std::size_t length = std::size_t{stream[at]} << 24 | std::size_t{stream[at + 1]} << 16 |
                               std::size_t{stream[at + 2]} << 8 | std::size_t{stream[at + 3]};
    if (length > max_frame) {
      out.oversized = true;
      break;
    }
    if (stream.size() - at - 4 < length) break;
    out.frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at + 4),
                            stream.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    at += 4 + length;
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // A small limit lets short inputs reach the oversized path and the buffer's wrap.
  const std::size_t max_frame = std::size_t{data[0]} * 8;
  const std::size_t chunk = std::size_t{data[1]} + 1;
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  vexlo::loopback::RecordReader reader(max_frame);
  Reading got;
  std::size_t at = 0;
  while (at < stream.size() && !got.oversized) {
    const std::span<std::uint8_t> space = reader.space();
    if (space.empty()) std::abort();
    const std::size_t n = std::min({space.size(), chunk, stream.size() - at});
    std::memcpy(space.data(), stream.data() + at, n);
    reader.commit(n);
    at += n;
    while (auto frame = reader.next()) {
      if (frame->size() > max_frame) std::abort();
      got.frames.emplace_back(frame->begin(), frame->end());
    }
    got.oversized = reader.oversized().has_value();
  }

  const Reading expected = reference(stream, max_frame);
  if (got.oversized != expected.oversized || got.frames != expected.frames) std::abort();
  return 0;
}
