// Checks shared by the fuzz targets that take the gateway host's frames: what
// the host sends must be something a device's stack could take.
#pragma once

#include "virtualnet/wire/wire.hpp"

#include <cstddef>
#include <cstdlib>
#include <span>

namespace vexlo::fuzz {

inline constexpr wire::MacAddress gateway_mac({0x42, 0x13, 0x37, 0x55, 0xaa, 0x01});
inline constexpr std::size_t mtu = 1500;

inline void require(bool condition) {
  if (!condition) std::abort();
}

/// A frame the host sent: a whole Ethernet frame within the MTU, from the gateway.
inline wire::EthernetView gateway_frame(std::span<const std::uint8_t> frame) {
  const auto ethernet = wire::EthernetView::checked(frame);
  require(ethernet.has_value());
  require(frame.size() <= wire::EthernetView::header_len + mtu);
  require(ethernet->source() == gateway_mac);
  return *ethernet;
}

/// The ARP message of such a frame: well formed, with the gateway as its sender.
inline wire::ArpRepr gateway_arp(const wire::EthernetView& ethernet) {
  const auto arp = wire::ArpView::checked(ethernet.payload());
  require(arp.has_value());
  const auto repr = wire::ArpRepr::parse(*arp);
  require(repr && repr->sender_mac == gateway_mac);
  return *repr;
}

/// The IPv4 packet of such a frame: exactly its payload, with a right checksum.
inline wire::Ipv4View gateway_ipv4(const wire::EthernetView& ethernet) {
  require(ethernet.ethertype() == wire::EtherType::ipv4);
  const auto ip = wire::Ipv4View::checked(ethernet.payload());
  require(ip && ip->total_len() == ethernet.payload().size() && ip->verify_checksum());
  return *ip;
}

} // namespace vexlo::fuzz
