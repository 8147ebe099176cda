#include "virtualnet/stack/reassembly.hpp"

#include <algorithm>
#include <iterator>

namespace vexlo::stack {
namespace {

// RFC 791: every fragment but the last carries a multiple of eight bytes.
constexpr std::size_t fragment_unit = 8;

} // namespace

std::optional<std::vector<std::uint8_t>>
FragmentReassembler::add_fragment(const wire::Ipv4View& fragment, Instant now) {
  poll(now);
  const std::size_t offset = fragment.fragment_offset();
  const std::span<const std::uint8_t> data = fragment.payload();
  const std::size_t end = offset + data.size();
  const Key key{fragment.source(), fragment.destination(),
                static_cast<std::uint8_t>(fragment.protocol()), fragment.identification()};

  auto it = std::find_if(datagrams_.begin(), datagrams_.end(),
                         [&](const Datagram& d) { return d.key == key; });
  // A first fragment that could never fit or could never be joined starts nothing.
  const bool malformed =
      (fragment.more_fragments() && (data.empty() || data.size() % fragment_unit != 0)) ||
      end > wire::Ipv4View::max_packet_len - wire::Ipv4View::min_header_len;
  if (it == datagrams_.end()) {
    if (malformed || datagrams_.size() >= limits_.max_datagrams) {
      ++dropped_;
      return std::nullopt;
    }
    datagrams_.push_back(Datagram{key, now + limits_.timeout, {}, {}, {}, std::nullopt, 0});
    it = std::prev(datagrams_.end());
  }
  const auto index = static_cast<std::size_t>(it - datagrams_.begin());
  Datagram& datagram = *it;
  const auto drop = [&] {
    ++dropped_;
    erase(index);
    return std::nullopt;
  };
  if (malformed) return drop();

  if (!fragment.more_fragments()) {
    if (datagram.payload_len && *datagram.payload_len != end) return drop();
    datagram.payload_len = end;
  }
  if (datagram.payload_len &&
      (end > *datagram.payload_len ||
       (!datagram.received.empty() && datagram.received.back().second > *datagram.payload_len))) {
    return drop();
  }

  const Merge merged = merge(datagram, offset, data);
  if (merged == Merge::conflict) return drop();
  if (merged == Merge::added && offset == 0) {
    const auto header = fragment.header();
    datagram.header.assign(header.begin(), header.end());
    if (datagram.header.size() + datagram.payload.size() > wire::Ipv4View::max_packet_len) {
      return drop();
    }
  }

  const std::size_t cost = cost_of(datagram);
  buffered_bytes_ = buffered_bytes_ - datagram.cost + cost;
  datagram.cost = cost;
  if (buffered_bytes_ > limits_.max_buffered_bytes) return drop();

  const bool complete = datagram.payload_len && !datagram.header.empty() &&
                        datagram.received.size() == 1 && datagram.received.front().first == 0 &&
                        datagram.received.front().second == *datagram.payload_len;
  if (!complete) return std::nullopt;
  std::vector<std::uint8_t> whole = assemble(datagram);
  erase(index);
  return whole;
}

FragmentReassembler::Merge FragmentReassembler::merge(Datagram& datagram, std::size_t offset,
                                                      std::span<const std::uint8_t> data) {
  // An empty last fragment only fixes the length, which the caller did.
  if (data.empty()) return Merge::duplicate;
  const std::size_t end = offset + data.size();
  auto& ranges = datagram.received;
  // The first range ending at or after `offset`: the only ones that may touch it follow.
  auto next = std::lower_bound(ranges.begin(), ranges.end(), offset,
                               [](const Range& r, std::size_t value) { return r.second < value; });
  // A range ending right at `offset` only touches; the first that may overlap follows it.
  auto overlap = next;
  if (overlap != ranges.end() && overlap->second == offset) ++overlap;
  if (overlap != ranges.end() && overlap->first < end) {
    // Overlaps received data: harmless only when it repeats bytes already held.
    if (overlap->first <= offset && end <= overlap->second &&
        std::equal(data.begin(), data.end(),
                   datagram.payload.begin() + static_cast<std::ptrdiff_t>(offset))) {
      return Merge::duplicate;
    }
    return Merge::conflict;
  }

  if (datagram.payload.size() < end) datagram.payload.resize(end);
  std::copy(data.begin(), data.end(),
            datagram.payload.begin() + static_cast<std::ptrdiff_t>(offset));
  // Join with the ranges it touches so the list only grows with gaps.
  Range joined{offset, end};
  auto first = next;
  auto last = next;
  while (last != ranges.end() && last->first <= end) {
    joined.first = std::min(joined.first, last->first);
    joined.second = std::max(joined.second, last->second);
    ++last;
  }
  first = ranges.erase(first, last);
  ranges.insert(first, joined);
  return Merge::added;
}

std::size_t FragmentReassembler::cost_of(const Datagram& datagram) noexcept {
  return datagram.header.size() + datagram.payload.size() +
         datagram.received.size() * sizeof(Range);
}

std::vector<std::uint8_t> FragmentReassembler::assemble(const Datagram& datagram) {
  std::vector<std::uint8_t> whole(datagram.header);
  whole.insert(whole.end(), datagram.payload.begin(),
               datagram.payload.begin() + static_cast<std::ptrdiff_t>(*datagram.payload_len));
  const auto total = static_cast<std::uint16_t>(whole.size());
  whole[wire::Ipv4View::total_length_offset] = static_cast<std::uint8_t>(total >> 8);
  whole[wire::Ipv4View::total_length_offset + 1] = static_cast<std::uint8_t>(total & 0xff);
  // Keep DF as the sender set it; MF and the offset belong to fragments only.
  whole[wire::Ipv4View::flags_fragment_offset] &= 0x40;
  whole[wire::Ipv4View::flags_fragment_offset + 1] = 0;
  wire::Ipv4View::fill_checksum(std::span(whole).first(datagram.header.size()));
  return whole;
}

void FragmentReassembler::erase(std::size_t index) noexcept {
  buffered_bytes_ -= datagrams_[index].cost;
  datagrams_.erase(datagrams_.begin() + static_cast<std::ptrdiff_t>(index));
}

std::optional<Instant> FragmentReassembler::poll_at() const {
  std::optional<Instant> next;
  for (const Datagram& datagram : datagrams_) {
    if (!next || datagram.expires < *next) next = datagram.expires;
  }
  return next;
}

void FragmentReassembler::poll(Instant now) {
  // RFC 791 gives up on a datagram whose timer ran out; RFC 1122, 3.3.2 asks
  // for a fixed timeout of between 60 and 120 seconds, ours is shorter to
  // free memory sooner on a small network.
  for (std::size_t i = datagrams_.size(); i-- > 0;) {
    if (datagrams_[i].expires <= now) {
      ++dropped_;
      erase(i);
    }
  }
}

} // namespace vexlo::stack
