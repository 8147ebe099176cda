// The settings record's zones in the DNS server's own form.
//
// Kept apart from zones.hpp so that the DNS core builds without the settings
// record (and its Asio address type), as the fuzz build needs; only the
// server's shell, which has the record, includes this. Header-only for the
// same reason: the DNS library itself never links the settings.
#pragma once

#include "pkg/config/configuration.hpp"
#include "virtualnet/services/dns/zones.hpp"

#include <vector>

namespace vexlo::dns {

/// The IPv4 address of a settings address; an IPv6 one cannot go in an A
/// record, so it counts as absent.
inline std::optional<wire::Ipv4Address>
ipv4_of(const std::optional<boost::asio::ip::address>& address) {
  if (!address || !address->is_v4()) return std::nullopt;
  return wire::Ipv4Address(address->to_v4().to_uint());
}

/// The zones of the settings record's `DNS` list, in order.
inline std::vector<DnsZone> zones_from_config(const std::vector<Zone>& zones) {
  std::vector<DnsZone> out;
  out.reserve(zones.size());
  for (const auto& zone : zones) {
    DnsZone z{zone.Name, {}, ipv4_of(zone.DefaultIP)};
    for (const auto& record : zone.Records)
      z.records.push_back(ZoneRecord{record.Name, ipv4_of(record.IP), record.Regexp});
    out.push_back(std::move(z));
  }
  return out;
}

} // namespace vexlo::dns
