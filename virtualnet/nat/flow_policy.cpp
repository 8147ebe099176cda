/*
 * Decides, for a flow's protocol and destination, whether its traffic is forwarded, dropped or
 * answered with a reset, and to which address it is forwarded. AddressTranslation holds a
 * destination map parsed from text pairs. decide_flow consults that map only once the link-local
 * and UDP-broadcast cases are ruled out.
 */
#include "virtualnet/nat/flow_policy.hpp"

namespace vexlo::nat {
namespace {

bool is_link_local(wire::Ipv4Address address) {
  return address.to_u32() >> 16 == 0xa9fe;
}

} // namespace

Result<AddressTranslation>
AddressTranslation::parse(const std::map<std::string, std::string>& entries) {
  AddressTranslation table;
  for (const auto& [from, to] : entries) {
    auto key = wire::Ipv4Address::parse(from);
    if (!key) return key.error().wrap("invalid NAT entry: ");
    auto value = wire::Ipv4Address::parse(to);
    if (!value) return value.error().wrap("invalid NAT entry: ");
    // Entries are keyed by numeric address, so two texts naming the same address overwrite each
    // other, and the later one in the map's string order wins.
    table.entries_[key->to_u32()] = *value;
  }
  return table;
}

wire::Ipv4Address AddressTranslation::translate(wire::Ipv4Address destination) const {
  const auto it = entries_.find(destination.to_u32());
  return it == entries_.end() ? destination : it->second;
}

FlowDecision decide_flow(FlowProtocol protocol, wire::Ipv4Address destination,
                         const AddressTranslation& table) {
  // Link-local destinations never reach the table: TCP is reset, everything else is dropped, and
  // the address is left unchanged.
  if (is_link_local(destination)) {
    return {protocol == FlowProtocol::tcp ? FlowDecision::Action::reset
                                          : FlowDecision::Action::drop,
            destination};
  }
  if (protocol == FlowProtocol::udp && destination.is_broadcast())
    return {FlowDecision::Action::drop, destination};
  // A destination missing from the table is forwarded unchanged.
  return {FlowDecision::Action::forward, table.translate(destination)};
}

} // namespace vexlo::nat
