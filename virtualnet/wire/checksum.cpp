/*
 * Computes ones' complement sums that are folded to 16 bits but left uncomplemented, so partial
 * sums can be added together later.
 */
#include "virtualnet/wire/checksum.hpp"

namespace vexlo::wire::checksum {
namespace {

std::uint16_t fold(std::uint64_t sum) noexcept {
  // One fold can carry again: 0x2FFFF folds to 0x10001, then to 0x0002.
  while ((sum >> 16) != 0)
    sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

} // namespace

std::uint16_t data(std::span<const std::uint8_t> bytes) noexcept {
  // A 64-bit accumulator cannot overflow for any buffer that fits in memory
  // before folding: each word adds at most 0xFFFF.
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    sum += (std::uint32_t{bytes[i]} << 8) | bytes[i + 1];
  }
  // An odd last byte counts as the high byte of a word whose low byte is zero.
  if (i < bytes.size()) sum += std::uint32_t{bytes[i]} << 8;
  return fold(sum);
}

std::uint16_t combine(std::initializer_list<std::uint16_t> sums) noexcept {
  std::uint64_t sum = 0;
  for (std::uint16_t part : sums)
    sum += part;
  return fold(sum);
}

std::uint16_t pseudo_header(Ipv4Address source, Ipv4Address destination, IpProtocol protocol,
                            std::size_t length) noexcept {
  const std::uint32_t src = source.to_u32();
  const std::uint32_t dst = destination.to_u32();
  std::uint64_t sum = (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF);
  sum += static_cast<std::uint8_t>(protocol);
  // The length is split into 16-bit halves, as the addresses are.
  sum += (length >> 16) + (length & 0xFFFF);
  return fold(sum);
}

} // namespace vexlo::wire::checksum
