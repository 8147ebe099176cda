// The zones the gateway host's DNS server answers from its own table.
//
// A question belongs to the first zone whose name its name ends in, below
// the zone itself: gateway.vexlo.internal. belongs to vexlo.internal., the
// name vexlo.internal. alone does not. Names are compared byte for byte,
// case included, so GATEWAY.vexlo.internal. is in the zone but matches no
// record. Only type A is answered from a zone; any other type, and any name
// outside every zone, is not the zones' to answer, and the server asks the
// computer's resolver instead. Inside a zone, the first record whose name
// equals the asked name without the zone, or whose pattern matches somewhere
// in it, gives one A record; then the zone's default address; else NXDOMAIN.
#pragma once

#include "virtualnet/services/dns/dns_message.hpp"
#include "virtualnet/wire/ipv4_address.hpp"

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace vexlo::dns {

/// One name of a zone.
struct ZoneRecord {
  /// Labels relative to the zone ("gateway"); empty matches by pattern only.
  std::string name;
  /// The address answered; a matching record without one gives an empty answer.
  std::optional<wire::Ipv4Address> ip;
  /// Pattern searched for in the asked name without the zone.
  std::optional<std::regex> regexp;
};

/// One zone answered from the table.
struct DnsZone {
  /// Zone name, fully qualified ("vexlo.internal.").
  std::string name;
  /// Records in the order they are tried.
  std::vector<ZoneRecord> records;
  /// Address for names of the zone that no record matches.
  std::optional<wire::Ipv4Address> default_ip;
};

/// The configured zones, ready to answer questions.
class Zones {
public:
  /// Zones in the order they are tried. A zone whose name is not a fully
  /// qualified name, or is the root, can hold no name and is left out.
  explicit Zones(const std::vector<DnsZone>& zones);

  /// The reply to `query` (one question) when the zones answer it, or nothing
  /// when its name or type is not theirs and the resolver must be asked.
  [[nodiscard]] std::optional<Message> answer(const Message& query) const;

private:
  struct Entry {
    Name name;
    std::vector<ZoneRecord> records;
    std::optional<wire::Ipv4Address> default_ip;
  };
  std::vector<Entry> zones_;
};

} // namespace vexlo::dns
