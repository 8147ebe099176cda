#include "virtualnet/tcp/receive_buffer.hpp"

#include <algorithm>

namespace vexlo::tcp {

std::size_t ReceiveBuffer::write(std::size_t offset, std::span<const std::uint8_t> bytes) {
  const std::size_t window = ring_.free();
  if (offset >= window || bytes.empty()) return 0;
  bytes = bytes.first(std::min(bytes.size(), window - offset));
  const std::size_t end = offset + bytes.size();

  if (offset > 0) {
    // Merge [offset, end) into the sorted ranges, or drop it when it would
    // need a range more than the bound allows.
    auto first = std::find_if(ranges_.begin(), ranges_.end(),
                              [&](const auto& r) { return r.second >= offset; });
    auto last = std::find_if(first, ranges_.end(), [&](const auto& r) { return r.first > end; });
    if (first == last && ranges_.size() >= max_ranges) return 0;
    ring_.write_at(ring_.size() + offset, bytes);
    std::pair<std::size_t, std::size_t> merged{offset, end};
    if (first != last) {
      merged.first = std::min(merged.first, first->first);
      merged.second = std::max(merged.second, std::prev(last)->second);
    }
    const auto at = ranges_.erase(first, last);
    ranges_.insert(at, merged);
    return 0;
  }

  ring_.write_at(ring_.size(), bytes);
  std::size_t advance = end;
  // Ranges that the new bytes reach join the in-order data.
  auto joined = ranges_.begin();
  while (joined != ranges_.end() && joined->first <= advance) {
    advance = std::max(advance, joined->second);
    ++joined;
  }
  ranges_.erase(ranges_.begin(), joined);
  for (auto& range : ranges_) {
    range.first -= advance;
    range.second -= advance;
  }
  ring_.commit(advance);
  return advance;
}

} // namespace vexlo::tcp
