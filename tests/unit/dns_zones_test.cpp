// Answers from the configured zones: the default zone built from the
// settings record, a zone with a pattern and a default address, and names
// that are not the zones' to answer.
#include "virtualnet/services/dns/zone_config.hpp"
#include "virtualnet/services/dns/zones.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vexlo::dns {
namespace {

enum class Outcome { NotMine, Address, NoData, NxDomain };

struct ZoneCase {
  std::string label;
  std::string name;
  RecordType type;
  Outcome outcome;
  std::optional<wire::Ipv4Address> address;
};

// The defaults first, then zones of our own: lab.test. with a pattern, a
// record without an address and a default; test. behind it, so lab.test.
// wins for its names; zones that can hold no name.
Zones test_zones() {
  std::vector<DnsZone> zones = zones_from_config(defaultConfig().DNS);
  zones.push_back(DnsZone{
      "lab.test.",
      {ZoneRecord{"", wire::Ipv4Address(10, 0, 0, 9), std::regex("dev-[0-9]+", std::regex::icase)},
       ZoneRecord{"noaddr", std::nullopt, std::nullopt}},
      wire::Ipv4Address(10, 0, 0, 1)});
  zones.push_back(DnsZone{"test.", {}, wire::Ipv4Address(10, 9, 9, 9)});
  zones.push_back(DnsZone{".", {}, wire::Ipv4Address(10, 6, 6, 6)});
  zones.push_back(DnsZone{"example.com", {}, wire::Ipv4Address(10, 7, 7, 7)});
  return Zones(zones);
}

class ZoneAnswerTest : public testing::TestWithParam<ZoneCase> {};

TEST_P(ZoneAnswerTest, AnswersOrPassesOn) {
  const auto& c = GetParam();
  Message query;
  query.header.id = 0xbeef;
  query.header.rd = true;
  query.questions.push_back({Name::parse(c.name).value(), c.type, class_in});

  const auto reply = test_zones().answer(query);
  if (c.outcome == Outcome::NotMine) {
    EXPECT_FALSE(reply);
    return;
  }
  ASSERT_TRUE(reply);
  const std::uint8_t rcode = c.outcome == Outcome::NxDomain ? 3 : 0;
  EXPECT_EQ(reply->header,
            (Header{.id = 0xbeef, .qr = true, .rd = true, .ra = true, .rcode = rcode}));
  EXPECT_EQ(reply->questions, query.questions);
  if (c.outcome != Outcome::Address) {
    EXPECT_TRUE(reply->answers.empty());
    return;
  }
  ASSERT_EQ(reply->answers.size(), 1u);
  // The name exactly as asked, class IN, TTL 0.
  EXPECT_EQ(reply->answers[0], (ResourceRecord{query.questions[0].name, RecordType::A, class_in, 0,
                                               AData{*c.address}}));
}

const wire::Ipv4Address gateway(10, 13, 37, 1);
const wire::Ipv4Address host(10, 13, 37, 254);

INSTANTIATE_TEST_SUITE_P(
    Zones, ZoneAnswerTest,
    testing::Values(
        ZoneCase{"Gateway", "gateway.vexlo.internal.", RecordType::A, Outcome::Address, gateway},
        ZoneCase{"Host", "host.vexlo.internal.", RecordType::A, Outcome::Address, host},
        // Compared as received, case included: in the zone, but no record.
        ZoneCase{"UpperCaseLabel", "GATEWAY.vexlo.internal.", RecordType::A, Outcome::NxDomain,
                 std::nullopt},
        ZoneCase{"UpperCaseZone", "gateway.VEXLO.internal.", RecordType::A, Outcome::NotMine,
                 std::nullopt},
        ZoneCase{"OtherName", "printer.vexlo.internal.", RecordType::A, Outcome::NxDomain,
                 std::nullopt},
        ZoneCase{"BelowARecord", "a.gateway.vexlo.internal.", RecordType::A, Outcome::NxDomain,
                 std::nullopt},
        ZoneCase{"ZoneItself", "vexlo.internal.", RecordType::A, Outcome::NotMine, std::nullopt},
        ZoneCase{"Aaaa", "gateway.vexlo.internal.", RecordType::AAAA, Outcome::NotMine,
                 std::nullopt},
        ZoneCase{"Mx", "gateway.vexlo.internal.", RecordType::MX, Outcome::NotMine, std::nullopt},
        ZoneCase{"Outside", "example.com.", RecordType::A, Outcome::NotMine, std::nullopt},
        ZoneCase{"SuffixNotOnLabel", "xvexlo.internal.", RecordType::A, Outcome::NotMine,
                 std::nullopt},
        ZoneCase{"Pattern", "dev-12.lab.test.", RecordType::A, Outcome::Address,
                 wire::Ipv4Address(10, 0, 0, 9)},
        ZoneCase{"PatternSomewhere", "x.DEV-7.lab.test.", RecordType::A, Outcome::Address,
                 wire::Ipv4Address(10, 0, 0, 9)},
        ZoneCase{"RecordWithoutAddress", "noaddr.lab.test.", RecordType::A, Outcome::NoData,
                 std::nullopt},
        ZoneCase{"DefaultIP", "anything.lab.test.", RecordType::A, Outcome::Address,
                 wire::Ipv4Address(10, 0, 0, 1)},
        ZoneCase{"LaterZone", "other.test.", RecordType::A, Outcome::Address,
                 wire::Ipv4Address(10, 9, 9, 9)},
        ZoneCase{"ZoneWithoutClosingDot", "www.example.com.", RecordType::A, Outcome::NotMine,
                 std::nullopt}),
    [](const auto& info) { return info.param.label; });

} // namespace
} // namespace vexlo::dns
