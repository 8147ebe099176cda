// The virtual network's address pool: which device holds which address.
//
// One pool per virtual network. It starts with its reservations (the gateway
// host's own address for its own MAC address, then the static leases) and only
// grows: a lease lasts as long as the process, and no DHCP message ends one.
//
// Devices are keyed by the text of their MAC address, six (or, for other
// hardware types, as many as the client gave) two-digit lower-case hex bytes
// joined by colons. A reservation written in upper case therefore never
// matches a device, which is why configured MAC addresses must be lower case.
//
// A new device gets the first address from base + 1 upwards that nobody holds
// and that is not withheld. The subnet's broadcast address is always withheld,
// and the owner adds the addresses that must never reach a device (the gateway
// host's own and its virtual addresses): a device configured with one of them
// would answer ARP for it and take the gateway's traffic.
//
// Only the network thread touches the pool, so looking up and leasing is one
// step without a lock: two messages from the same new MAC address get the same
// address, two new MAC addresses get different ones.
#pragma once

#include "pkg/base/error.hpp"
#include "virtualnet/wire/ipv4_address.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::dhcp {

/// The text of the failure when every address of the subnet is taken.
inline constexpr std::string_view pool_exhausted_text = "cannot find available IP";

/// The lowercase colon-separated hex text of `hardware_address`
/// ("24:0a:c4:00:01:10"); empty for no bytes.
[[nodiscard]] std::string hardware_address_text(std::span<const std::uint8_t> hardware_address);

/// Leases of one subnet, from address to the MAC address text that holds it.
class AddressPool {
public:
  /// An empty pool over `subnet` that never hands out any of `withheld` nor
  /// the subnet's broadcast address to a new device. Reservations may still
  /// name withheld addresses.
  AddressPool(wire::Ipv4Cidr subnet, std::vector<wire::Ipv4Address> withheld);

  /// Leases `address` to `mac_text` for good, replacing whoever held it. Used
  /// at creation, in order: the gateway host, then each static lease. The
  /// address may lie outside the subnet; it is then handed out as it stands.
  void reserve(wire::Ipv4Address address, std::string mac_text);

  /// The address that `mac_text` holds, or, for a MAC address seen for the
  /// first time, the first free address from base + 1 on, now leased to it.
  /// Fails with `pool_exhausted_text` when no address is left.
  Result<wire::Ipv4Address> address_for(std::string_view mac_text);

  /// The MAC address text that holds `address`, if any.
  [[nodiscard]] std::optional<std::string> holder_of(wire::Ipv4Address address) const;

  /// Number of leases, reservations included.
  [[nodiscard]] std::size_t lease_count() const noexcept { return leases_.size(); }

  /// The subnet the pool hands out.
  [[nodiscard]] const wire::Ipv4Cidr& subnet() const noexcept { return subnet_; }

private:
  [[nodiscard]] bool free_for_new_device(std::uint32_t offset) const;
  void index_holder(const std::string& mac_text);

  wire::Ipv4Cidr subnet_;
  std::set<wire::Ipv4Address> withheld_;
  // The number of addresses in the subnet, as a 64-bit value since a /0 has 2^32.
  std::uint64_t range_ = 0;
  // Leases are never given back, so no address below the cursor becomes free
  // again and each search starts where the last one ended.
  std::uint64_t next_offset_ = 1;
  std::map<wire::Ipv4Address, std::string> leases_;
  // For each MAC address text, the lowest address it holds.
  std::map<std::string, wire::Ipv4Address, std::less<>> by_mac_;
};

} // namespace vexlo::dhcp
