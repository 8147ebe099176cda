/*
 * Converts MAC addresses between bytes and text, and reads or writes the 14-byte Ethernet II
 * header. EthernetView::checked admits only frames that hold the header, so its accessors can then
 * read fixed offsets without further checks. EthernetRepr::parse copies those fields out, and emit
 * writes them back at the same offsets, leaving the payload to the caller.
 */
#include "virtualnet/wire/ethernet.hpp"

#include "virtualnet/wire/bytes.hpp"

#include <algorithm>
#include <cassert>

namespace vexlo::wire {
namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

// Only the first six bytes are read, so a span into a longer frame works.
MacAddress MacAddress::from_bytes(std::span<const std::uint8_t> bytes) noexcept {
  assert(bytes.size() >= size);
  std::array<std::uint8_t, size> out{};
  std::copy_n(bytes.begin(), size, out.begin());
  return MacAddress(out);
}

Result<MacAddress> MacAddress::parse(std::string_view text) {
  // Exactly "xx?xx?xx?xx?xx?xx": 17 characters, one separator kind.
  constexpr std::size_t text_len = size * 3 - 1;
  const auto invalid = [&] { return Error("invalid MAC address \"" + std::string(text) + "\""); };
  if (text.size() != text_len) return invalid();
  // The character after the first pair fixes the separator, and the loop demands it before every
  // later pair, so "42:13-37:55:aa:01" fails.
  const char separator = text[2];
  if (separator != ':' && separator != '-') return invalid();
  std::array<std::uint8_t, size> out{};
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t at = i * 3;
    if (i > 0 && text[at - 1] != separator) return invalid();
    const int high = hex_digit(text[at]);
    const int low = hex_digit(text[at + 1]);
    if (high < 0 || low < 0) return invalid();
    // Two digits make one byte: "aF" gives 10 * 16 + 15 = 175.
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return MacAddress(out);
}

std::string MacAddress::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 3 - 1);
  for (std::size_t i = 0; i < size; ++i) {
    if (i > 0) out.push_back(':');
    // Byte 0xA5 gives digits[10] and digits[5], so "a5"; the output always uses colons, whatever
    // separator was parsed.
    out.push_back(digits[bytes_[i] >> 4]);
    out.push_back(digits[bytes_[i] & 0x0F]);
  }
  return out;
}

void MacAddress::write_to(std::span<std::uint8_t> out) const noexcept {
  assert(out.size() >= size);
  std::copy(bytes_.begin(), bytes_.end(), out.begin());
}

std::optional<EthernetView> EthernetView::checked(std::span<const std::uint8_t> frame) noexcept {
  if (frame.size() < header_len) return std::nullopt;
  return EthernetView(frame);
}

MacAddress EthernetView::destination() const noexcept {
  return MacAddress::from_bytes(bytes_.subspan(destination_offset));
}

MacAddress EthernetView::source() const noexcept {
  return MacAddress::from_bytes(bytes_.subspan(source_offset));
}

EtherType EthernetView::ethertype() const noexcept {
  return static_cast<EtherType>(detail::read_u16(bytes_, ethertype_offset));
}

EthernetRepr EthernetRepr::parse(const EthernetView& view) noexcept {
  // The braces follow the struct's field order, which puts source first, not the wire order, which
  // puts destination first.
  return EthernetRepr{view.source(), view.destination(), view.ethertype()};
}

// Writes only the 14 header bytes; anything after them in `out` stays untouched.
void EthernetRepr::emit(std::span<std::uint8_t> out) const noexcept {
  assert(out.size() >= buffer_len());
  destination.write_to(out.subspan(EthernetView::destination_offset));
  source.write_to(out.subspan(EthernetView::source_offset));
  detail::write_u16(out, EthernetView::ethertype_offset, static_cast<std::uint16_t>(ethertype));
}

} // namespace vexlo::wire
