/*
 * Builds the default settings record and initialises the process-wide `config` from it during
 * static initialisation.
 */
#include "pkg/config/configuration.hpp"

#include <string_view>
#include <utility>

namespace vexlo {

namespace {

/// The address, or nothing when `text` does not parse.
std::optional<boost::asio::ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

} // namespace

Configuration defaultConfig() {
  // A text that fails to parse leaves the record's address empty rather than throwing.
  const auto gateway_ip = parse_ip("10.13.37.1");
  const auto host_ip = parse_ip("10.13.37.254");

  std::map<std::string, std::string> forwards;
  forwards[":" + std::to_string(9080)] = "10.13.37.2:80";

  Configuration cfg;
  cfg.Debug = false;
  cfg.MTU = 1500;
  cfg.Subnet = "10.13.37.0/24";
  cfg.GatewayIP = "10.13.37.1";
  cfg.GatewayMacAddress = "42:13:37:55:aa:01";
  cfg.Protocol = "qemu";

  cfg.DHCPStaticLeases = {{"10.13.37.2", "24:0a:c4:00:01:10"}};

  Zone zone;
  zone.Name = "vexlo.internal.";
  zone.Records.push_back(Record{"gateway", gateway_ip, std::nullopt});
  zone.Records.push_back(Record{"host", host_ip, std::nullopt});
  cfg.DNS = {std::move(zone)};

  cfg.Forwards = std::move(forwards);

  // The "host" record's address, also listed as a gateway virtual IP, maps to 127.0.0.1.
  cfg.NAT = {{"10.13.37.254", "127.0.0.1"}};
  cfg.GatewayVirtualIPs = {"10.13.37.254"};
  return cfg;
}

Configuration config = defaultConfig();

} // namespace vexlo
