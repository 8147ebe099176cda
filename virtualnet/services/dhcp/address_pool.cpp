/*
 * Maps subnet addresses to the MAC address text holding them, and back. The constructor withholds
 * the broadcast address on top of the caller's list; `reserve` fixes holders and keeps the reverse
 * index in step; `address_for` returns a MAC's existing address or advances a cursor to the next
 * offset neither leased nor withheld. No lease is ever removed, so the cursor never moves back.
 */
#include "virtualnet/services/dhcp/address_pool.hpp"

#include <utility>

namespace vexlo::dhcp {

// Each byte becomes two lowercase hex digits, with colons between bytes: 0x24, 0x0a gives "24:0a".
std::string hardware_address_text(std::span<const std::uint8_t> hardware_address) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(hardware_address.size() * 3);
  for (std::size_t i = 0; i < hardware_address.size(); ++i) {
    if (i != 0) text += ':';
    text += digits[hardware_address[i] >> 4];
    text += digits[hardware_address[i] & 0x0f];
  }
  return text;
}

// `range_` is 2^(32 − prefix): a /24 gives 256 offsets, 0 to 255, and offset 0 is never tried,
// since the cursor starts at 1.
AddressPool::AddressPool(wire::Ipv4Cidr subnet, std::vector<wire::Ipv4Address> withheld)
    : subnet_(subnet), withheld_(withheld.begin(), withheld.end()),
      range_(std::uint64_t{1} << (wire::Ipv4Cidr::max_prefix_len - subnet.prefix_len())) {
  // A /31 or /32 has no broadcast address of its own (RFC 3021); the limited
  // broadcast that `broadcast()` gives for them lies outside and harms nothing.
  withheld_.insert(subnet_.broadcast());
}

void AddressPool::reserve(wire::Ipv4Address address, std::string mac_text) {
  auto [it, inserted] = leases_.try_emplace(address, mac_text);
  // When the address was held already, the previous holder is re-indexed, as it may just have lost
  // its lowest address.
  if (!inserted) {
    const std::string previous = std::exchange(it->second, mac_text);
    index_holder(previous);
  }
  index_holder(mac_text);
}

// Leases are scanned in address order, so the first match is the MAC's lowest address; a MAC
// holding none drops out of `by_mac_`.
void AddressPool::index_holder(const std::string& mac_text) {
  by_mac_.erase(mac_text);
  for (const auto& [address, holder] : leases_) {
    if (holder == mac_text) {
      by_mac_.emplace(mac_text, address);
      return;
    }
  }
}

bool AddressPool::free_for_new_device(std::uint32_t offset) const {
  const wire::Ipv4Address candidate(subnet_.network().to_u32() + offset);
  return !leases_.contains(candidate) && !withheld_.contains(candidate);
}

Result<wire::Ipv4Address> AddressPool::address_for(std::string_view mac_text) {
  if (const auto held = by_mac_.find(mac_text); held != by_mac_.end()) return held->second;
  while (next_offset_ < range_ && !free_for_new_device(static_cast<std::uint32_t>(next_offset_))) {
    ++next_offset_;
  }
  // The cursor stays at `range_`, so every later new device fails at once.
  if (next_offset_ >= range_) return Error(std::string(pool_exhausted_text));
  const wire::Ipv4Address address(subnet_.network().to_u32() +
                                  static_cast<std::uint32_t>(next_offset_));
  // The cursor stays on the new lease; the next search skips it because `leases_` now holds it.
  leases_.emplace(address, std::string(mac_text));
  by_mac_.emplace(std::string(mac_text), address);
  return address;
}

std::optional<std::string> AddressPool::holder_of(wire::Ipv4Address address) const {
  if (const auto it = leases_.find(address); it != leases_.end()) return it->second;
  return std::nullopt;
}

} // namespace vexlo::dhcp
