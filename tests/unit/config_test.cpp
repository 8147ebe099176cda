// The network settings record and its defaults.
#include "pkg/config/configuration.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vexlo {
namespace {

using StringMap = std::map<std::string, std::string>;

// CaptureFile is empty and Debug is off unless a caller sets them.
TEST(DefaultConfig, ScalarDefaults) {
  const Configuration cfg = defaultConfig();
  EXPECT_FALSE(cfg.Debug);
  EXPECT_EQ(cfg.CaptureFile, "");
  EXPECT_EQ(cfg.MTU, 1500);
  EXPECT_EQ(cfg.Subnet, "10.13.37.0/24");
  EXPECT_EQ(cfg.GatewayIP, "10.13.37.1");
  EXPECT_EQ(cfg.GatewayMacAddress, "42:13:37:55:aa:01");
  EXPECT_EQ(cfg.Protocol, "qemu");
}

TEST(DefaultConfig, MapsAndLists) {
  const Configuration cfg = defaultConfig();
  // Local port 9080 forwards to port 80 of the device address that the static DHCP lease below
  // hands out.
  EXPECT_EQ(cfg.Forwards, (StringMap{{":9080", "10.13.37.2:80"}}));
  EXPECT_EQ(cfg.NAT, (StringMap{{"10.13.37.254", "127.0.0.1"}}));
  EXPECT_EQ(cfg.GatewayVirtualIPs, std::vector<std::string>{"10.13.37.254"});
  EXPECT_EQ(cfg.DHCPStaticLeases, (StringMap{{"10.13.37.2", "24:0a:c4:00:01:10"}}));
  EXPECT_TRUE(cfg.DNSSearchDomains.empty());
  EXPECT_TRUE(cfg.VpnKitUUIDMacAddresses.empty());
}

// The zone name ends with a dot and has no fallback address; its two records use names relative to
// the zone.
TEST(DefaultConfig, OneZoneWithGatewayAndHost) {
  const Configuration cfg = defaultConfig();
  ASSERT_EQ(cfg.DNS.size(), 1u);
  const Zone& zone = cfg.DNS[0];
  EXPECT_EQ(zone.Name, "vexlo.internal.");
  EXPECT_FALSE(zone.DefaultIP.has_value());
  ASSERT_EQ(zone.Records.size(), 2u);

  EXPECT_EQ(zone.Records[0].Name, "gateway");
  ASSERT_TRUE(zone.Records[0].IP.has_value());
  EXPECT_TRUE(zone.Records[0].IP->is_v4());
  // The gateway record points at GatewayIP, and the host record at the single virtual gateway
  // address.
  EXPECT_EQ(zone.Records[0].IP->to_string(), "10.13.37.1");
  EXPECT_FALSE(zone.Records[0].Regexp.has_value());

  EXPECT_EQ(zone.Records[1].Name, "host");
  ASSERT_TRUE(zone.Records[1].IP.has_value());
  EXPECT_EQ(zone.Records[1].IP->to_string(), "10.13.37.254");
  EXPECT_FALSE(zone.Records[1].Regexp.has_value());
}

// Each call builds its own containers, so changing every map, list and record of one result leaves
// another result untouched.
TEST(DefaultConfig, CallsShareNothing) {
  Configuration a = defaultConfig();
  const Configuration b = defaultConfig();
  a.Forwards[":8080"] = "10.13.37.2:8080";
  a.NAT.clear();
  a.GatewayVirtualIPs.push_back("10.13.37.253");
  a.DHCPStaticLeases["10.13.37.3"] = "24:0a:c4:00:01:11";
  a.DNS[0].Records.clear();
  EXPECT_EQ(b.Forwards, (StringMap{{":9080", "10.13.37.2:80"}}));
  EXPECT_EQ(b.NAT.size(), 1u);
  EXPECT_EQ(b.GatewayVirtualIPs.size(), 1u);
  EXPECT_EQ(b.DHCPStaticLeases.size(), 1u);
  EXPECT_EQ(b.DNS[0].Records.size(), 2u);
}

TEST(Record, RegexpMatchesRelativeNames) {
  // The representation lets the DNS server match a pattern against the asked name.
  Record record{"any", std::nullopt, std::regex("^dev[0-9]+$")};
  // regex_match must match the whole name, so the anchors are redundant there and "host" fails
  // outright.
  ASSERT_TRUE(record.Regexp.has_value());
  EXPECT_TRUE(std::regex_match("dev12", *record.Regexp));
  EXPECT_FALSE(std::regex_match("host", *record.Regexp));
}

} // namespace
} // namespace vexlo
