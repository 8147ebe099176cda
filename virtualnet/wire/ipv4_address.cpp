/*
 * Parses and prints IPv4 addresses and CIDR prefixes in strict dotted-decimal form.
 * Ipv4Address::parse splits the text at dots, feeds each part to parse_decimal and shifts the
 * results into one 32-bit value. Ipv4Cidr::parse splits at the first slash and reuses both the
 * address parser and parse_decimal for the prefix length.
 */
#include "virtualnet/wire/ipv4_address.hpp"

#include <cassert>
#include <optional>

namespace vexlo::wire {
namespace {

// A decimal number of 0 to `max` without sign, leading zero or extra digits.
std::optional<unsigned> parse_decimal(std::string_view text, unsigned max) {
  // Three digits at most, so `value` stays under 1000 and cannot overflow before the range check.
  if (text.empty() || text.size() > 3) return std::nullopt;
  // A lone "0" passes; "00" and "010" fail.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

} // namespace

Ipv4Address Ipv4Address::from_bytes(std::span<const std::uint8_t> bytes) noexcept {
  assert(bytes.size() >= size);
  return Ipv4Address(bytes[0], bytes[1], bytes[2], bytes[3]);
}

Result<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  const auto invalid = [&] { return Error("invalid IPv4 address \"" + std::string(text) + "\""); };
  std::uint32_t value = 0;
  std::string_view rest = text;
  for (std::size_t part = 0; part < size; ++part) {
    const std::size_t dot = rest.find('.');
    const bool last = part + 1 == size;
    // Three dots exactly: the last part must have none, the others must end in one.
    if (last != (dot == std::string_view::npos)) return invalid();
    const auto number = parse_decimal(rest.substr(0, dot), 255);
    if (!number) return invalid();
    value = (value << 8) | *number;
    rest = last ? std::string_view() : rest.substr(dot + 1);
  }
  return Ipv4Address(value);
}

std::string Ipv4Address::to_string() const {
  const auto bytes = octets();
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    if (i > 0) out.push_back('.');
    // std::to_string takes the byte promoted to an integer, so 37 prints as "37", not as a
    // character.
    out += std::to_string(bytes[i]);
  }
  return out;
}

void Ipv4Address::write_to(std::span<std::uint8_t> out) const noexcept {
  assert(out.size() >= size);
  const auto bytes = octets();
  for (std::size_t i = 0; i < size; ++i)
    out[i] = bytes[i];
}

Result<Ipv4Cidr> Ipv4Cidr::parse(std::string_view text) {
  const auto invalid = [&] { return Error("invalid CIDR address \"" + std::string(text) + "\""); };
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  auto address = Ipv4Address::parse(text.substr(0, slash));
  if (!address) return invalid();
  const auto prefix_len = parse_decimal(text.substr(slash + 1), max_prefix_len);
  if (!prefix_len) return invalid();
  return Ipv4Cidr(*address, static_cast<std::uint8_t>(*prefix_len));
}

std::string Ipv4Cidr::to_string() const {
  // Prints the address as written, host bits included, not the network.
  return address_.to_string() + "/" + std::to_string(prefix_len_);
}

} // namespace vexlo::wire
