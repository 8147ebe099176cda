// The network settings record: everything the virtual network is built from.
//
// One instance, `config`, lives for the whole process. It is filled with the
// defaults at load, receives the user's port forwards and capture file name
// from the command line, and is then only read: the virtual-network backend
// builds its switch, gateway host, DHCP, DNS and port forwards from it, the
// bridge backend reads the capture file name. Both keep a reference to the
// one instance rather than a copy.
//
// Forward entries have two forms of key: ":<port>" for TCP, "udp::<port>" for
// UDP (the port text as the user typed it); the value is "<address>:<port>"
// in host-and-port form.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace vexlo {

/// One name of a DNS zone.
struct Record {
  /// Host label relative to the zone ("gateway" answers gateway.<zone>).
  std::string Name;
  /// The address answered for the name.
  std::optional<boost::asio::ip::address> IP;
  /// Pattern the asked name (without the zone) may match when it is not `Name`.
  std::optional<std::regex> Regexp;
};

/// One DNS zone answered from the gateway's own table.
struct Zone {
  /// Fully qualified zone name, with the closing dot.
  std::string Name;
  /// Names in the zone, in the order they are tried.
  std::vector<Record> Records;
  /// Address for names of the zone that no record matches.
  std::optional<boost::asio::ip::address> DefaultIP;
};

/// The network settings record. Field names are those the system documents.
struct Configuration {
  /// Logs every frame the virtual network carries; nothing sets it.
  bool Debug = false;
  /// Path of the pcap capture file; empty means no capture.
  std::string CaptureFile;
  /// Maximum transmission unit of the virtual link, in bytes.
  std::int64_t MTU = 0;
  /// The virtual network's range, IPv4 CIDR notation.
  std::string Subnet;
  /// Dotted IPv4 address of the virtual gateway host.
  std::string GatewayIP;
  /// MAC address of the virtual gateway host, six hex pairs joined by ":".
  std::string GatewayMacAddress;
  /// Zones the gateway's DNS server answers from its own table.
  std::vector<Zone> DNS;
  /// Search domains handed out by DHCP.
  std::vector<std::string> DNSSearchDomains;
  /// Port forwards: where the computer listens -> address and port inside.
  std::map<std::string, std::string> Forwards;
  /// Address translation: device-side address -> computer-side address.
  std::map<std::string, std::string> NAT;
  /// Further addresses the gateway host answers for.
  std::vector<std::string> GatewayVirtualIPs;
  /// Fixed DHCP leases: IPv4 address -> the MAC address that receives it.
  std::map<std::string, std::string> DHCPStaticLeases;
  /// Fixed MAC addresses by client identifier; unused by this system.
  std::map<std::string, std::string> VpnKitUUIDMacAddresses;
  /// Name of the link framing that switch ports speak.
  std::string Protocol;
};

/// A new record with the defaults; every call makes its own maps and lists.
[[nodiscard]] Configuration defaultConfig();

/// The process-wide settings record, initialised with `defaultConfig()`.
/// Written only on the start-up task before any other task exists.
extern Configuration config;

} // namespace vexlo
