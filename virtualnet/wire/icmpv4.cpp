/*
 * Names ICMPv4 types for traces and reads or writes echo messages. Icmpv4View::checked admits any
 * message that holds the 8-byte common header. Icmpv4EchoRepr::parse then accepts only echo types
 * with code 0 and a right checksum. emit writes the header and data before computing the checksum,
 * which must come last because it covers both.
 */
#include "virtualnet/wire/icmpv4.hpp"

#include "virtualnet/wire/bytes.hpp"
#include "virtualnet/wire/checksum.hpp"

#include <algorithm>
#include <cassert>

namespace vexlo::wire {

std::string_view icmpv4_type_name(Icmpv4Type type) noexcept {
  switch (type) {
  case Icmpv4Type::echo_reply:
    return "echo reply";
  case Icmpv4Type::destination_unreachable:
    return "destination unreachable";
  case Icmpv4Type::source_quench:
    return "source quench";
  case Icmpv4Type::redirect:
    return "redirect";
  case Icmpv4Type::echo_request:
    return "echo";
  case Icmpv4Type::time_exceeded:
    return "time exceeded";
  case Icmpv4Type::parameter_problem:
    return "param problem";
  case Icmpv4Type::timestamp:
    return "timestamp";
  case Icmpv4Type::timestamp_reply:
    return "timestamp reply";
  case Icmpv4Type::info_request:
    return "info request";
  case Icmpv4Type::info_reply:
    return "info reply";
  }
  // Values with no case in the switch, such as 6 or 200, fall out of it and get "unknown".
  return "unknown";
}

std::optional<Icmpv4View> Icmpv4View::checked(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < header_len) return std::nullopt;
  return Icmpv4View(bytes);
}

std::uint16_t Icmpv4View::checksum() const noexcept {
  return detail::read_u16(bytes_, checksum_offset);
}

// Reads bytes 4 and 5 whatever the type, so for a non-echo message this is simply those
// rest-of-header bytes.
std::uint16_t Icmpv4View::echo_ident() const noexcept {
  return detail::read_u16(bytes_, echo_ident_offset);
}

std::uint16_t Icmpv4View::echo_seq() const noexcept {
  return detail::read_u16(bytes_, echo_seq_offset);
}

bool Icmpv4View::verify_checksum() const noexcept {
  // Covers the whole message, data and the received checksum included, and a right message yields
  // checksum::all_ones.
  return checksum::data(bytes_) == checksum::all_ones;
}

void Icmpv4View::fill_checksum(std::span<std::uint8_t> message) noexcept {
  assert(message.size() >= header_len);
  // Zeroing the field first keeps the old checksum out of the value computed next.
  detail::write_u16(message, checksum_offset, 0);
  detail::write_u16(message, checksum_offset, static_cast<std::uint16_t>(~checksum::data(message)));
}

std::optional<Icmpv4EchoRepr> Icmpv4EchoRepr::parse(const Icmpv4View& view) noexcept {
  const Icmpv4Type type = view.type();
  if (type != Icmpv4Type::echo_request && type != Icmpv4Type::echo_reply) return std::nullopt;
  if (view.code() != 0 || !view.verify_checksum()) return std::nullopt;
  // `data` borrows the view's bytes instead of copying them.
  return Icmpv4EchoRepr{type, view.echo_ident(), view.echo_seq(), view.data()};
}

void Icmpv4EchoRepr::emit(std::span<std::uint8_t> out) const noexcept {
  assert(out.size() >= buffer_len());
  // Limiting the span to buffer_len() keeps any spare bytes of `out` out of the checksum.
  const std::span<std::uint8_t> message = out.first(buffer_len());
  message[Icmpv4View::type_offset] = static_cast<std::uint8_t>(type);
  message[Icmpv4View::code_offset] = 0;
  detail::write_u16(message, Icmpv4View::echo_ident_offset, ident);
  detail::write_u16(message, Icmpv4View::echo_seq_offset, seq);
  std::copy(data.begin(), data.end(), message.begin() + Icmpv4View::header_len);
  // The checksum field is not written above; fill_checksum zeroes it before computing.
  Icmpv4View::fill_checksum(message);
}

} // namespace vexlo::wire
