/*
 * Converts DHCPv4 messages between bytes and a DhcpRepr of fixed fields plus an option map keyed
 * by code. parse copies the 236-byte fixed part, checks the cookie, then walks the options and
 * joins repeated codes into one value. buffer_len and emit share encoded_len and put_option, so
 * the length computed up front matches the bytes written. emit writes options in map order with
 * relay agent information held to the end, then End, then zero padding.
 */
#include "virtualnet/services/dhcp/dhcp_message.hpp"

#include "virtualnet/wire/bytes.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace vexlo::dhcp {

namespace {

using wire::detail::read_u16;
using wire::detail::read_u32;
using wire::detail::write_u16;
using wire::detail::write_u32;

// Largest value one option can carry, because its length is a single byte.
constexpr std::size_t max_option_len = 255;

// Bytes one option takes on the wire once long values are split.
std::size_t encoded_len(const std::vector<std::uint8_t>& value) {
  // An empty value still takes one piece, a code and a zero length, so it costs 2 bytes. A
  // 300-byte value takes (300 + 254) / 255 = 2 pieces, or 2 * 2 + 300 = 304 bytes.
  const std::size_t pieces =
      value.empty() ? 1 : (value.size() + max_option_len - 1) / max_option_len;
  // Each piece adds a code byte and a length byte in front of its data.
  return pieces * 2 + value.size();
}

// Appends the option as consecutive pieces of at most 255 bytes, in the layout that encoded_len
// counts.
void put_option(std::vector<std::uint8_t>& out, std::uint8_t code,
                const std::vector<std::uint8_t>& value) {
  std::size_t at = 0;
  // The do-while runs at least once, so an empty value still writes its code and a zero length.
  do {
    const std::size_t piece = std::min(value.size() - at, max_option_len);
    out.push_back(code);
    out.push_back(static_cast<std::uint8_t>(piece));
    out.insert(out.end(), value.begin() + static_cast<std::ptrdiff_t>(at),
               value.begin() + static_cast<std::ptrdiff_t>(at + piece));
    at += piece;
  } while (at < value.size());
}

// Pad and End carry no value, so they are never counted, emitted from the map, or kept by parse.
bool stored(std::uint8_t code) {
  return code != option::pad && code != option::end;
}

} // namespace

std::string message_type_name(std::uint8_t type) {
  static constexpr std::array<std::string_view, 8> names = {
      "DISCOVER", "OFFER", "REQUEST", "DECLINE", "ACK", "NAK", "RELEASE", "INFORM"};
  // Types 1 to 8 index names[type - 1]. 0 and anything above 8, for example 9, become "unknown
  // (9)".
  if (type >= 1 && type <= names.size()) return std::string(names[type - 1]);
  return "unknown (" + std::to_string(type) + ")";
}

std::optional<DhcpRepr> DhcpRepr::parse(std::span<const std::uint8_t> bytes) {
  // The cookie check below reads bytes fixed_len to fixed_len + 3, so this length check must run
  // first.
  if (bytes.size() < options_offset) return std::nullopt;
  if (!std::equal(magic_cookie.begin(), magic_cookie.end(), bytes.begin() + fixed_len)) {
    return std::nullopt;
  }
  DhcpRepr message;
  message.op = bytes[op_offset];
  message.htype = bytes[htype_offset];
  message.hlen = bytes[hlen_offset];
  message.hops = bytes[hops_offset];
  message.xid = read_u32(bytes, xid_offset);
  message.secs = read_u16(bytes, secs_offset);
  message.flags = read_u16(bytes, flags_offset);
  message.ciaddr = wire::Ipv4Address(read_u32(bytes, ciaddr_offset));
  message.yiaddr = wire::Ipv4Address(read_u32(bytes, yiaddr_offset));
  message.siaddr = wire::Ipv4Address(read_u32(bytes, siaddr_offset));
  message.giaddr = wire::Ipv4Address(read_u32(bytes, giaddr_offset));
  std::copy_n(bytes.begin() + chaddr_offset, message.chaddr.size(), message.chaddr.begin());
  std::copy_n(bytes.begin() + sname_offset, message.sname.size(), message.sname.begin());
  std::copy_n(bytes.begin() + file_offset, message.file.size(), message.file.begin());

  std::size_t at = options_offset;
  // Running out of bytes without an End option still yields a message, with whatever options were
  // read.
  while (at < bytes.size()) {
    const std::uint8_t code = bytes[at];
    if (code == option::end) break;
    if (code == option::pad) {
      ++at;
      continue;
    }
    // A code in the last byte has no length byte, so the message is rejected.
    if (at + 1 >= bytes.size()) return std::nullopt;
    const std::size_t len = bytes[at + 1];
    const std::size_t value_at = at + 2;
    // Written as a subtraction so the sum cannot overflow. value_at is at most bytes.size() here,
    // because at + 1 < size.
    if (len > bytes.size() - value_at) return std::nullopt;
    // Repeated codes concatenate (RFC 3396); a later piece never replaces an earlier one.
    std::vector<std::uint8_t>& value = message.options[code];
    value.insert(value.end(), bytes.begin() + static_cast<std::ptrdiff_t>(value_at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(value_at + len));
    at = value_at + len;
  }
  return message;
}

// hlen 6 gives the first 6 bytes. An hlen above 16, for example 20, is clipped to all 16.
std::span<const std::uint8_t> DhcpRepr::client_hardware_address() const noexcept {
  return std::span(chaddr).first(std::min<std::size_t>(hlen, chaddr_len));
}

std::uint8_t DhcpRepr::message_type() const noexcept {
  const auto* value = find(option::message_type);
  // A missing option 53, or one whose length is not 1, gives 0.
  return value != nullptr && value->size() == 1 ? (*value)[0] : 0;
}

const std::vector<std::uint8_t>* DhcpRepr::find(std::uint8_t code) const noexcept {
  const auto it = options.find(code);
  // The pointer refers into the map and stays valid until that entry is erased or the message is
  // destroyed.
  return it == options.end() ? nullptr : &it->second;
}

std::size_t DhcpRepr::buffer_len() const noexcept {
  // With no options this is 241, which is raised to min_len, so the result is 300.
  std::size_t len = options_offset + 1; // the End option
  for (const auto& [code, value] : options) {
    if (stored(code)) len += encoded_len(value);
  }
  return std::max(len, min_len);
}

Result<std::vector<std::uint8_t>> DhcpRepr::emit() const {
  const std::size_t len = buffer_len();
  if (len > max_len) {
    return Error("dhcp message of " + std::to_string(len) + " bytes exceeds " +
                 std::to_string(max_len));
  }
  // Starts with options_offset zero bytes, so any field not written below stays zero. Reserving
  // len lets the appends below stay within one allocation.
  std::vector<std::uint8_t> out(options_offset);
  out.reserve(len);
  out[op_offset] = op;
  out[htype_offset] = htype;
  out[hlen_offset] = hlen;
  out[hops_offset] = hops;
  write_u32(out, xid_offset, xid);
  write_u16(out, secs_offset, secs);
  write_u16(out, flags_offset, flags);
  ciaddr.write_to(std::span(out).subspan(ciaddr_offset));
  yiaddr.write_to(std::span(out).subspan(yiaddr_offset));
  siaddr.write_to(std::span(out).subspan(siaddr_offset));
  giaddr.write_to(std::span(out).subspan(giaddr_offset));
  std::copy(chaddr.begin(), chaddr.end(), out.begin() + chaddr_offset);
  std::copy(sname.begin(), sname.end(), out.begin() + sname_offset);
  std::copy(file.begin(), file.end(), out.begin() + file_offset);
  std::copy(magic_cookie.begin(), magic_cookie.end(), out.begin() + fixed_len);

  for (const auto& [code, value] : options) {
    // The map iterates in ascending code order, so the other options go out sorted.
    if (stored(code) && code != option::relay_agent_information) put_option(out, code, value);
  }
  // Relay agent information last, so a relay can find and strip it (RFC 3046, section 2.1).
  if (const auto* relay = find(option::relay_agent_information)) {
    put_option(out, option::relay_agent_information, *relay);
  }
  out.push_back(option::end);
  // Appends the zero padding up to 300 bytes when the options are short. Otherwise len already
  // equals the written size, because both use encoded_len.
  out.resize(len, 0);
  return out;
}

} // namespace vexlo::dhcp
