// The computer's resolver, asked only about names the hosts file answers, so
// no query leaves the machine.
#include "pkg/platform/resolver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vexlo::platform {
namespace {

// label only names the instantiation, and name is the string passed to lookup.
struct LocalCase {
  std::string label;
  std::string name;
};

class LocalhostTest : public testing::TestWithParam<LocalCase> {};

TEST_P(LocalhostTest, AddressComesFromTheHostsFile) {
  // The same A answer is expected whether or not the name ends in a dot.
  const LookupOutcome outcome = lookup(GetParam().name, LookupType::a);
  ASSERT_TRUE(outcome.ok()) << outcome.error;
  const ResolvedRecord loopback = ResolvedAddress{{127, 0, 0, 1}};
  EXPECT_NE(std::find(outcome.records.begin(), outcome.records.end(), loopback),
            outcome.records.end());
  for (const auto& record : outcome.records)
    EXPECT_TRUE(std::holds_alternative<ResolvedAddress>(record)) << "only IPv4 addresses";
  EXPECT_EQ(std::count(outcome.records.begin(), outcome.records.end(), loopback), 1)
      << "each address once";
}

TEST_P(LocalhostTest, CanonicalNameIsAbsolute) {
  const LookupOutcome outcome = lookup(GetParam().name, LookupType::cname);
  ASSERT_TRUE(outcome.ok()) << outcome.error;
  ASSERT_EQ(outcome.records.size(), 1u);
  // The canonical name comes back absolute, with its trailing dot, even when the query omitted it.
  EXPECT_EQ(outcome.records[0], ResolvedRecord(ResolvedName{"localhost."}));
}

INSTANTIATE_TEST_SUITE_P(Hosts, LocalhostTest,
                         testing::Values(LocalCase{"WithDot", "localhost."},
                                         LocalCase{"WithoutDot", "localhost"}),
                         [](const auto& info) { return info.param.label; });

TEST(ResolverTest, EmptyNameFailsWithText) {
  // "." names nothing below the root. Both query types must fail with an error text that contains
  // "lookup" and with no records.
  for (const LookupType type : {LookupType::a, LookupType::cname}) {
    const LookupOutcome outcome = lookup(".", type);
    EXPECT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error.find("lookup"), std::string::npos) << outcome.error;
    EXPECT_TRUE(outcome.records.empty());
  }
}

} // namespace
} // namespace vexlo::platform
