/*
 * Decodes and writes TCP headers and the option area. TcpView::checked validates Data Offset
 * against the buffer, so the view's accessors and its options() and payload() spans stay inside
 * it. TcpRepr::parse verifies the checksum over the pseudo header, then TcpOptions::parse decodes
 * the option area. On output, TcpRepr::emit sizes the header from TcpOptions::buffer_len, writes
 * the fixed fields, lets TcpOptions::emit fill the option area, copies the payload and stores the
 * checksum last. buffer_len and emit both rely on fixed_space and sack_blocks_that_fit, so the
 * size reported and the bytes written agree.
 */
#include "virtualnet/wire/tcp.hpp"

#include "virtualnet/wire/bytes.hpp"
#include "virtualnet/wire/checksum.hpp"

#include <algorithm>
#include <cassert>

namespace vexlo::wire {
namespace {

// Exact on-wire lengths, kind and length bytes included, that parse demands of each fixed-size
// option. SACK varies, so only its per-block length is given.
constexpr std::size_t mss_len = 4;
constexpr std::size_t window_scale_len = 3;
constexpr std::size_t sack_permitted_len = 2;
constexpr std::size_t timestamp_len = 10;
constexpr std::size_t sack_block_len = 8;
constexpr std::size_t option_header_len = 2; // kind and length

constexpr std::uint8_t kind(TcpOptionKind k) {
  return static_cast<std::uint8_t>(k);
}

// Bytes each option takes on output, padding included, so every option starts
// on the boundary the usual senders use (RFC 7323, appendix A).
constexpr std::size_t mss_space = 4;
constexpr std::size_t timestamp_space = 12; // NOP NOP TS, or SACK-permitted TS
constexpr std::size_t sack_permitted_space = 4;
constexpr std::size_t window_scale_space = 4;
constexpr std::size_t sack_header_space = 4; // NOP NOP kind length

// Space taken by everything but SACK blocks.
std::size_t fixed_space(const TcpOptions& options) noexcept {
  std::size_t space = 0;
  if (options.mss) space += mss_space;
  // When both are set, SACK-permitted replaces the NOP NOP before the timestamp, so the pair costs
  // 12 bytes, not 16. emit follows the same branches. For example, MSS, timestamp, SACK-permitted
  // and window scale need 4 + 12 + 4 = 20 bytes.
  if (options.timestamp) {
    space += timestamp_space; // SACK-permitted rides in its two padding bytes
  } else if (options.sack_permitted) {
    space += sack_permitted_space;
  }
  if (options.window_scale) space += window_scale_space;
  return space;
}

// SACK blocks that fit beside the other options.
std::size_t sack_blocks_that_fit(const TcpOptions& options) noexcept {
  // Capping at the array size means a large sack_count never indexes past sack_blocks.
  const std::size_t count = std::min(options.sack_count, TcpOptions::max_sack_blocks);
  if (count == 0) return 0;
  const std::size_t used = fixed_space(options);
  // If not even the 4-byte header and one block fit, no SACK option is written at all.
  if (used + sack_header_space + sack_block_len > TcpOptions::max_len) return 0;
  // For example, with MSS, timestamp and window scale, used is 20, so (40 - 20 - 4) / 8 = 2
  // blocks. With the timestamp alone, (40 - 12 - 4) / 8 = 3.
  return std::min(count, (TcpOptions::max_len - used - sack_header_space) / sack_block_len);
}

} // namespace

std::optional<TcpOptions> TcpOptions::parse(std::span<const std::uint8_t> area) noexcept {
  TcpOptions out;
  std::size_t at = 0;
  // Each pass advances at by 1 for a NOP or by len for any other option. len is at least 2, so the
  // loop always makes progress.
  while (at < area.size()) {
    const std::uint8_t k = area[at];
    // Bytes after End of Option List are ignored, not checked.
    if (k == kind(TcpOptionKind::end_of_list)) break;
    if (k == kind(TcpOptionKind::no_operation)) {
      ++at;
      continue;
    }
    // Past this point the option needs its kind and length bytes.
    if (at + option_header_len > area.size()) return std::nullopt;
    const std::size_t len = area[at + 1];
    // Comparing against area.size() - at cannot underflow, since at < area.size() inside the loop.
    if (len < option_header_len || len > area.size() - at) return std::nullopt;
    const std::span<const std::uint8_t> option = area.subspan(at, len);
    switch (static_cast<TcpOptionKind>(k)) {
    case TcpOptionKind::max_segment_size:
      if (len != mss_len) return std::nullopt;
      // Values start at offset 2 of the option span, past the kind and length bytes. A kind that
      // appears twice leaves the later value.
      out.mss = detail::read_u16(option, 2);
      break;
    case TcpOptionKind::window_scale:
      if (len != window_scale_len) return std::nullopt;
      out.window_scale = option[2];
      break;
    case TcpOptionKind::sack_permitted:
      if (len != sack_permitted_len) return std::nullopt;
      out.sack_permitted = true;
      break;
    case TcpOptionKind::sack: {
      // For example, len 18 gives 16 / 8 = 2 blocks. len 2 gives 0 blocks, and len 11 leaves a
      // remainder; both are rejected.
      const std::size_t blocks = (len - option_header_len) / sack_block_len;
      if ((len - option_header_len) % sack_block_len != 0 || blocks == 0 ||
          blocks > max_sack_blocks) {
        return std::nullopt;
      }
      for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t block = option_header_len + i * sack_block_len;
        out.sack_blocks[i] = {detail::read_u32(option, block), detail::read_u32(option, block + 4)};
      }
      out.sack_count = blocks;
      break;
    }
    case TcpOptionKind::timestamp:
      if (len != timestamp_len) return std::nullopt;
      out.timestamp = TcpTimestamp{detail::read_u32(option, 2), detail::read_u32(option, 6)};
      break;
    default:
      break; // an option we do not use; its length was checked, so skip it
    }
    at += len;
  }
  return out;
}

std::size_t TcpOptions::buffer_len() const noexcept {
  const std::size_t blocks = sack_blocks_that_fit(*this);
  // The result is always a multiple of 4: each fixed space is 4 or 12, and SACK adds 4 + 8 per
  // block.
  return fixed_space(*this) + (blocks == 0 ? 0 : sack_header_space + blocks * sack_block_len);
}

void TcpOptions::emit(std::span<std::uint8_t> out) const noexcept {
  assert(out.size() >= buffer_len());
  constexpr std::uint8_t nop = kind(TcpOptionKind::no_operation);
  std::size_t at = 0;
  // put writes one byte and advances at. write_u16 and write_u32 do not, so each is followed by an
  // explicit at += step.
  const auto put = [&](std::uint8_t byte) { out[at++] = byte; };
  if (mss) {
    put(kind(TcpOptionKind::max_segment_size));
    put(mss_len);
    detail::write_u16(out, at, *mss);
    at += 2;
  }
  if (timestamp) {
    // This order of options must match fixed_space, or buffer_len and the bytes written would
    // differ.
    if (sack_permitted) {
      put(kind(TcpOptionKind::sack_permitted));
      put(sack_permitted_len);
    } else {
      put(nop);
      put(nop);
    }
    put(kind(TcpOptionKind::timestamp));
    put(timestamp_len);
    detail::write_u32(out, at, timestamp->value);
    detail::write_u32(out, at + 4, timestamp->echo);
    at += 8;
  } else if (sack_permitted) {
    put(nop);
    put(nop);
    put(kind(TcpOptionKind::sack_permitted));
    put(sack_permitted_len);
  }
  if (window_scale) {
    // A single NOP pads the 3-byte window scale option out to 4 bytes.
    put(nop);
    put(kind(TcpOptionKind::window_scale));
    put(window_scale_len);
    put(*window_scale);
  }
  // This is the same count buffer_len used, so blocks that do not fit are dropped from the end of
  // sack_blocks.
  if (const std::size_t blocks = sack_blocks_that_fit(*this); blocks > 0) {
    put(nop);
    put(nop);
    put(kind(TcpOptionKind::sack));
    // For example, 2 blocks give a length of 2 + 16 = 18.
    put(static_cast<std::uint8_t>(option_header_len + blocks * sack_block_len));
    for (std::size_t i = 0; i < blocks; ++i) {
      detail::write_u32(out, at, sack_blocks[i].left);
      detail::write_u32(out, at + 4, sack_blocks[i].right);
      at += sack_block_len;
    }
  }
  assert(at == buffer_len());
}

std::optional<TcpView> TcpView::checked(std::span<const std::uint8_t> segment) noexcept {
  if (segment.size() < min_header_len) return std::nullopt;
  // Data Offset sits in the high nibble and counts 32-bit words. For example, byte 0x50 gives 5 *
  // 4 = 20 and 0xF0 gives 60.
  const std::size_t header_len = static_cast<std::size_t>(segment[data_offset_offset] >> 4) * 4;
  // This check is what keeps the subspans in options() and payload() in range for every later
  // call.
  if (header_len < min_header_len || header_len > segment.size()) return std::nullopt;
  return TcpView(segment);
}

std::uint16_t TcpView::source_port() const noexcept {
  return detail::read_u16(bytes_, source_port_offset);
}

std::uint16_t TcpView::destination_port() const noexcept {
  return detail::read_u16(bytes_, destination_port_offset);
}

std::uint32_t TcpView::seq_number() const noexcept {
  return detail::read_u32(bytes_, seq_offset);
}

std::uint32_t TcpView::ack_number() const noexcept {
  return detail::read_u32(bytes_, ack_offset);
}

std::size_t TcpView::header_len() const noexcept {
  return static_cast<std::size_t>(bytes_[data_offset_offset] >> 4) * 4;
}

std::uint16_t TcpView::window() const noexcept {
  return detail::read_u16(bytes_, window_offset);
}

std::uint16_t TcpView::checksum() const noexcept {
  return detail::read_u16(bytes_, checksum_offset);
}

std::uint16_t TcpView::urgent_pointer() const noexcept {
  return detail::read_u16(bytes_, urgent_offset);
}

bool TcpView::verify_checksum(Ipv4Address source, Ipv4Address destination) const noexcept {
  // A correct segment, stored checksum included, sums with the pseudo header to all ones. Since
  // TCP has no length field, the whole span length is used as the TCP length.
  return checksum::combine(
             {checksum::pseudo_header(source, destination, IpProtocol::tcp, bytes_.size()),
              checksum::data(bytes_)}) == checksum::all_ones;
}

void TcpView::fill_checksum(std::span<std::uint8_t> segment, Ipv4Address source,
                            Ipv4Address destination) noexcept {
  assert(segment.size() >= min_header_len);
  // Zeroing the field first keeps the old value out of the sum. Unlike UDP, a computed 0 is stored
  // as it is.
  detail::write_u16(segment, checksum_offset, 0);
  detail::write_u16(
      segment, checksum_offset,
      static_cast<std::uint16_t>(~checksum::combine(
          {checksum::pseudo_header(source, destination, IpProtocol::tcp, segment.size()),
           checksum::data(segment)})));
}

std::optional<TcpRepr> TcpRepr::parse(const TcpView& view, Ipv4Address source,
                                      Ipv4Address destination) noexcept {
  // The checksum is checked before any option is decoded.
  if (!view.verify_checksum(source, destination)) return std::nullopt;
  return parse_verified(view);
}

std::optional<TcpRepr> TcpRepr::parse_verified(const TcpView& view) noexcept {
  auto options = TcpOptions::parse(view.options());
  if (!options) return std::nullopt;
  return TcpRepr{
      view.source_port(), view.destination_port(), view.seq_number(),     view.ack_number(),
      view.flags(),       view.window(),           view.urgent_pointer(), *options};
}

void TcpRepr::emit(std::span<std::uint8_t> out, Ipv4Address source, Ipv4Address destination,
                   std::span<const std::uint8_t> payload) const noexcept {
  // For example, 20 bytes of options make a 40-byte header, so Data Offset is 10 and byte 12
  // becomes 0xA0. The low reserved nibble stays 0.
  const std::size_t header_len = TcpView::min_header_len + options.buffer_len();
  const std::size_t length = header_len + payload.size();
  assert(out.size() >= length);
  // The segment is cut to length, so the checksum covers only header and payload, not any spare
  // bytes left in out.
  const std::span<std::uint8_t> segment = out.first(length);
  detail::write_u16(segment, TcpView::source_port_offset, source_port);
  detail::write_u16(segment, TcpView::destination_port_offset, destination_port);
  detail::write_u32(segment, TcpView::seq_offset, seq_number);
  detail::write_u32(segment, TcpView::ack_offset, ack_number);
  segment[TcpView::data_offset_offset] = static_cast<std::uint8_t>((header_len / 4) << 4);
  segment[TcpView::flags_offset] = flags.bits();
  detail::write_u16(segment, TcpView::window_offset, window);
  detail::write_u16(segment, TcpView::urgent_offset, urgent_pointer);
  options.emit(segment.subspan(TcpView::min_header_len));
  std::copy(payload.begin(), payload.end(), segment.begin() + header_len);
  // This must run last, because the checksum covers every byte written before it, payload
  // included.
  TcpView::fill_checksum(segment, source, destination);
}

} // namespace vexlo::wire
