// Address pool: reservations, first free address, withheld addresses and exhaustion.
#include "virtualnet/services/dhcp/address_pool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace vexlo::dhcp {
namespace {

using wire::Ipv4Address;

// These match the gateway MAC and static lease MAC that defaultConfig provides.
const std::string gateway_mac = "42:13:37:55:aa:01";
const std::string device_mac = "24:0a:c4:00:01:10";
const std::string mac_a = "02:00:00:00:00:0a";
const std::string mac_b = "02:00:00:00:00:0b";
const std::string mac_c = "02:00:00:00:00:0c";
const std::string mac_d = "02:00:00:00:00:0d";
const std::string mac_e = "02:00:00:00:00:0e";
// Copied into a string, so an exhausted ask can be compared against the error's text.
const std::string full = std::string(pool_exhausted_text);

struct PoolCase {
  const char* name;
  std::string subnet;
  std::vector<std::string> withheld;
  std::vector<std::pair<std::string, std::string>> reservations; // address, MAC text
  // Each MAC address asked, in order, with the address or the error it gets.
  std::vector<std::pair<std::string, std::string>> asks;
};

std::ostream& operator<<(std::ostream& os, const PoolCase& c) {
  return os << c.name;
}

class AddressPoolTable : public ::testing::TestWithParam<PoolCase> {};

// Builds the pool from the subnet and the withheld addresses, applies the reservations in order,
// then asks for each MAC in turn.
TEST_P(AddressPoolTable, HandsOutAddresses) {
  const PoolCase& c = GetParam();
  std::vector<Ipv4Address> withheld;
  for (const auto& text : c.withheld)
    withheld.push_back(Ipv4Address::parse(text).value());
  AddressPool pool(wire::Ipv4Cidr::parse(c.subnet).value(), withheld);
  for (const auto& [address, mac] : c.reservations) {
    pool.reserve(Ipv4Address::parse(address).value(), mac);
  }
  // Asks share one pool, so a later ask sees every address that earlier asks took.
  for (std::size_t i = 0; i < c.asks.size(); ++i) {
    const auto& [mac, expected] = c.asks[i];
    const auto got = pool.address_for(mac);
    // A result is either the address text or the error text, so a single expected string covers
    // both outcomes.
    EXPECT_EQ(got ? got->to_string() : got.error().text(), expected) << "ask " << i << " " << mac;
    if (got) {
      // Whoever got an address must be recorded as its holder.
      EXPECT_EQ(pool.holder_of(*got), mac);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressPoolTable,
    ::testing::Values(PoolCase{"defaults",
                               "10.13.37.0/24",
                               {"10.13.37.1", "10.13.37.254"},
                               {{"10.13.37.1", gateway_mac}, {"10.13.37.2", device_mac}},
                               {{mac_a, "10.13.37.3"},
                                {device_mac, "10.13.37.2"},
                                {mac_b, "10.13.37.4"},
                                {mac_a, "10.13.37.3"},
                                {gateway_mac, "10.13.37.1"}}},
                      // Keys are texts: a reservation in upper case never matches a device.
                      PoolCase{"upper_case_reservation_unmatched",
                               "10.13.37.0/24",
                               {"10.13.37.1"},
                               {{"10.13.37.2", "24:0A:C4:00:01:10"}},
                               {{device_mac, "10.13.37.3"}}},
                      PoolCase{"later_reservation_replaces_holder",
                               "10.0.0.0/24",
                               {},
                               {{"10.0.0.5", mac_a}, {"10.0.0.5", mac_b}},
                               {{mac_b, "10.0.0.5"}, {mac_a, "10.0.0.1"}}},
                      PoolCase{"mac_reserved_twice_gets_lowest",
                               "10.0.0.0/24",
                               {},
                               {{"10.0.0.9", mac_a}, {"10.0.0.7", mac_a}},
                               {{mac_a, "10.0.0.7"}, {mac_b, "10.0.0.1"}}},
                      PoolCase{"reservation_outside_subnet",
                               "10.0.0.0/24",
                               {},
                               {{"192.168.1.9", mac_a}},
                               {{mac_a, "192.168.1.9"}, {mac_b, "10.0.0.1"}}},
                      // .0 is the network, .1 and .6 withheld, .7 the broadcast.
                      PoolCase{"exhausted_skipping_withheld_and_broadcast",
                               "10.0.0.0/29",
                               {"10.0.0.1", "10.0.0.6"},
                               {{"10.0.0.3", device_mac}},
                               {{mac_a, "10.0.0.2"},
                                {mac_b, "10.0.0.4"},
                                {mac_c, "10.0.0.5"},
                                {mac_d, full},
                                {mac_e, full},
                                {mac_b, "10.0.0.4"},
                                {device_mac, "10.0.0.3"}}},
                      PoolCase{"subnet_given_with_host_bits",
                               "10.0.0.77/30",
                               {},
                               {},
                               {{mac_a, "10.0.0.77"}, {mac_b, "10.0.0.78"}, {mac_c, full}}},
                      PoolCase{"host_prefix_has_nothing", "10.0.0.1/32", {}, {}, {{mac_a, full}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A reservation made after an allocation also blocks that address, so mac_c skips .2 and gets .3.
// The count of 3 includes the reservation.
TEST(AddressPool, ReservationAfterAllocationIsNotHandedOutTwice) {
  AddressPool pool(wire::Ipv4Cidr::parse("10.0.0.0/24").value(), {});
  ASSERT_EQ(pool.address_for(mac_a).value(), Ipv4Address(10, 0, 0, 1));
  pool.reserve(Ipv4Address(10, 0, 0, 2), mac_b);
  EXPECT_EQ(pool.address_for(mac_c).value(), Ipv4Address(10, 0, 0, 3));
  EXPECT_EQ(pool.lease_count(), 3u);
}

// Bytes are written as lower-case two-digit hex joined by colons, for any length: one byte has no
// colon, and no bytes give an empty string.
TEST(HardwareAddressText, LowerCaseColonSeparated) {
  const std::uint8_t mac[] = {0x24, 0x0a, 0xC4, 0x00, 0x01, 0xff};
  EXPECT_EQ(hardware_address_text(mac), "24:0a:c4:00:01:ff");
  EXPECT_EQ(hardware_address_text(std::span(mac).first(1)), "24");
  EXPECT_EQ(hardware_address_text({}), "");
}

} // namespace
} // namespace vexlo::dhcp
