/*
 * Parses and writes ARP packets. `ArpView::checked` bounds a raw buffer by the packet's two
 * address-length bytes, and the view's accessors slice the four addresses in wire order from that
 * bounded span without checks of their own. `ArpRepr::parse` turns only an Ethernet/IPv4 request
 * or reply into plain fields, and `emit` writes one back with fixed lengths 6 and 4.
 */
#include "virtualnet/wire/arp.hpp"

#include "virtualnet/wire/bytes.hpp"

#include <cassert>

namespace vexlo::wire {

std::optional<ArpView> ArpView::checked(std::span<const std::uint8_t> bytes) noexcept {
  // The length bytes at offsets 4 and 5 lie inside the 8-byte fixed part, so this check must come
  // before reading them.
  if (bytes.size() < addresses_offset) return std::nullopt;
  // For Ethernet/IPv4 this gives 8 + 2 * (6 + 4) = 28, equal to `packet_len`; the largest possible
  // value is 8 + 2 * 510 = 1028.
  const std::size_t len =
      addresses_offset + 2 * (std::size_t{bytes[hardware_len_offset]} + bytes[protocol_len_offset]);
  if (len > bytes.size()) return std::nullopt;
  // Cutting to `len` leaves out any padding behind the packet, so later offsets never reach it.
  return ArpView(bytes.first(len));
}

std::uint16_t ArpView::hardware_type() const noexcept {
  return detail::read_u16(bytes_, hardware_type_offset);
}

EtherType ArpView::protocol_type() const noexcept {
  return static_cast<EtherType>(detail::read_u16(bytes_, protocol_type_offset));
}

ArpOperation ArpView::operation() const noexcept {
  return static_cast<ArpOperation>(detail::read_u16(bytes_, operation_offset));
}

std::span<const std::uint8_t> ArpView::sender_hardware_address() const noexcept {
  return bytes_.subspan(addresses_offset, hardware_len());
}

std::span<const std::uint8_t> ArpView::sender_protocol_address() const noexcept {
  return bytes_.subspan(addresses_offset + hardware_len(), protocol_len());
}

std::span<const std::uint8_t> ArpView::target_hardware_address() const noexcept {
  return bytes_.subspan(addresses_offset + hardware_len() + protocol_len(), hardware_len());
}

std::span<const std::uint8_t> ArpView::target_protocol_address() const noexcept {
  // The target protocol address follows both hardware addresses and the sender protocol address.
  return bytes_.subspan(addresses_offset + 2 * hardware_len() + protocol_len(), protocol_len());
}

bool ArpView::is_ethernet_ipv4() const noexcept {
  return hardware_type() == hardware_ethernet && protocol_type() == EtherType::ipv4 &&
         hardware_len() == MacAddress::size && protocol_len() == Ipv4Address::size;
}

std::optional<ArpRepr> ArpRepr::parse(const ArpView& view) noexcept {
  // Checking the lengths first means `from_bytes` gets exactly 6 and 4 bytes.
  if (!view.is_ethernet_ipv4()) return std::nullopt;
  const ArpOperation operation = view.operation();
  if (operation != ArpOperation::request && operation != ArpOperation::reply) {
    return std::nullopt;
  }
  return ArpRepr{operation, MacAddress::from_bytes(view.sender_hardware_address()),
                 Ipv4Address::from_bytes(view.sender_protocol_address()),
                 MacAddress::from_bytes(view.target_hardware_address()),
                 Ipv4Address::from_bytes(view.target_protocol_address())};
}

void ArpRepr::emit(std::span<std::uint8_t> out) const noexcept {
  assert(out.size() >= buffer_len());
  detail::write_u16(out, ArpView::hardware_type_offset, ArpView::hardware_ethernet);
  detail::write_u16(out, ArpView::protocol_type_offset,
                    static_cast<std::uint16_t>(EtherType::ipv4));
  out[ArpView::hardware_len_offset] = MacAddress::size;
  out[ArpView::protocol_len_offset] = Ipv4Address::size;
  detail::write_u16(out, ArpView::operation_offset, static_cast<std::uint16_t>(operation));
  // The addresses are written in wire order, advancing by the fixed sizes.
  std::size_t at = ArpView::addresses_offset;
  sender_mac.write_to(out.subspan(at));
  at += MacAddress::size;
  sender_ip.write_to(out.subspan(at));
  at += Ipv4Address::size;
  target_mac.write_to(out.subspan(at));
  at += MacAddress::size;
  target_ip.write_to(out.subspan(at));
}

} // namespace vexlo::wire
