// validateAndMapFlags: every check, its order and its message.
#include "cmd/vexlogw/flags.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace vexlo {
namespace {

using StringMap = std::map<std::string, std::string>;

// Each format error is "arg ``", then the forward as typed, then this tail, e.g. "arg ``8080`` is
// not formatted …".
const std::string not_formatted_tail =
    "`` is not formatted using the syntax '[udp:]localPort:addr:remotePort'";

struct CheckCase {
  std::string label;
  flagCfg flags;
  std::string error;  ///< empty: the checks pass
  // Compared even when the checks fail, so forwards stored before a failure are checked too.
  StringMap forwards; ///< `Forwards` afterwards, starting from the defaults
};

// Failing cases are printed as their label rather than as the struct's raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.label;
}

class ValidateAndMapFlagsTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ValidateAndMapFlagsTest, ChecksAndMaps) {
  const CheckCase& c = GetParam();
  // Each case starts from a fresh default configuration, so the cases cannot affect one another.
  Configuration cfg = defaultConfig();
  const Status status = validateAndMapFlags(c.flags, cfg);
  // The status text is streamed only when the assertion fails.
  if (c.error.empty()) {
    EXPECT_TRUE(status.ok()) << status.error().text();
  } else {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), c.error);
  }
  EXPECT_EQ(cfg.Forwards, c.forwards);
}

flagCfg forwards(std::vector<std::string> list) {
  flagCfg f;
  f.forwardList = std::move(list);
  return f;
}

flagCfg listen(std::int64_t port) {
  flagCfg f;
  f.listenPort = port;
  return f;
}

// Bridge mode with the given forwards.
flagCfg bridge(std::vector<std::string> list) {
  flagCfg f = forwards(std::move(list));
  f.bridge = true;
  return f;
}

// The Forwards map holds this one entry before any flag is applied, as the "no flags" case shows.
const StringMap defaults{{":9080", "10.13.37.2:80"}};

// Overlays extra entries onto the defaults; insert_or_assign lets an extra entry replace a default
// key.
StringMap with(StringMap extra) {
  StringMap m = defaults;
  for (auto& [k, v] : extra)
    m.insert_or_assign(k, v);
  return m;
}

// Keys are ":" plus the local port for TCP and "udp::" plus the port for UDP; the value joins the
// address and the remote port. Ports are range-checked from 0 to 65535 but stored as typed, so
// "08080" and "+80" pass. Forwards are checked in order and each valid one is stored before the
// next is read. Bridge mode refuses any forward unread. Forwards are checked before the listen
// port.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateAndMapFlagsTest,
    ::testing::Values(
        CheckCase{"no flags", flagCfg{}, "", defaults},
        CheckCase{"tcp forward", forwards({"8080:10.13.37.2:80"}), "",
                  with({{":8080", "10.13.37.2:80"}})},
        CheckCase{"udp forward", forwards({"udp:5353:10.13.37.2:53"}), "",
                  with({{"udp::5353", "10.13.37.2:53"}})},
        CheckCase{"replaces the default target", forwards({"9080:10.13.37.3:8080"}), "",
                  StringMap{{":9080", "10.13.37.3:8080"}}},
        CheckCase{"udp and tcp of one port are two entries", forwards({"udp:9080:10.13.37.2:80"}),
                  "", with({{"udp::9080", "10.13.37.2:80"}})},
        CheckCase{"later one wins", forwards({"8080:10.13.37.2:80", "8080:10.13.37.5:81"}), "",
                  with({{":8080", "10.13.37.5:81"}})},
        CheckCase{"port text kept as typed", forwards({"08080:10.13.37.2:80", "8080:h:+80"}), "",
                  with({{":08080", "10.13.37.2:80"}, {":8080", "h:+80"}})},
        CheckCase{"empty address accepted", forwards({"8080::80"}), "", with({{":8080", ":80"}})},
        CheckCase{"port 0 and 65535 inside", forwards({"0:a:65535"}), "",
                  with({{":0", "a:65535"}})},
        CheckCase{"no colon", forwards({"8080"}), "arg ``8080" + not_formatted_tail, defaults},
        CheckCase{"four parts without udp", forwards({"8080:10.13.37.2:80:1"}),
                  "arg ``8080:10.13.37.2:80:1" + not_formatted_tail, defaults},
        CheckCase{"upper-case UDP", forwards({"UDP:53:10.13.37.2:53"}),
                  "arg ``UDP:53:10.13.37.2:53" + not_formatted_tail, defaults},
        CheckCase{"udp with three parts is read as local port udp", forwards({"udp:53:10.13.37.2"}),
                  "invalid local port specified in forward argument (udp:53:10.13.37.2): "
                  "parsing \"udp\": invalid syntax",
                  defaults},
        CheckCase{"five parts", forwards({"udp:1:2:3:4"}), "arg ``udp:1:2:3:4" + not_formatted_tail,
                  defaults},
        CheckCase{"empty forward", forwards({""}), "arg ``" + not_formatted_tail, defaults},
        CheckCase{"local port out of range", forwards({"65536:10.13.37.2:80"}),
                  "invalid local port specified in forward argument (65536:10.13.37.2:80)",
                  defaults},
        CheckCase{"negative local port", forwards({"-1:10.13.37.2:80"}),
                  "invalid local port specified in forward argument (-1:10.13.37.2:80)", defaults},
        CheckCase{"local port not a number", forwards({"abc:10.13.37.2:80"}),
                  "invalid local port specified in forward argument (abc:10.13.37.2:80): "
                  "parsing \"abc\": invalid syntax",
                  defaults},
        CheckCase{"local port empty", forwards({":10.13.37.2:80"}),
                  "invalid local port specified in forward argument (:10.13.37.2:80): "
                  "parsing \"\": invalid syntax",
                  defaults},
        CheckCase{"local port hex is not decimal", forwards({"0x50:a:80"}),
                  "invalid local port specified in forward argument (0x50:a:80): "
                  "parsing \"0x50\": invalid syntax",
                  defaults},
        CheckCase{"local port beyond 64 bits", forwards({"99999999999999999999:a:80"}),
                  "invalid local port specified in forward argument (99999999999999999999:a:80): "
                  "parsing \"99999999999999999999\": value out of range",
                  defaults},
        CheckCase{"remote port out of range", forwards({"8080:10.13.37.2:70000"}),
                  "invalid remote port specified in forward argument (8080:10.13.37.2:70000)",
                  defaults},
        CheckCase{"remote port not a number", forwards({"udp:8080:10.13.37.2:http"}),
                  "invalid remote port specified in forward argument (udp:8080:10.13.37.2:http): "
                  "parsing \"http\": invalid syntax",
                  defaults},
        CheckCase{"local checked before remote", forwards({"x:a:y"}),
                  "invalid local port specified in forward argument (x:a:y): "
                  "parsing \"x\": invalid syntax",
                  defaults},
        CheckCase{"forwards stored before a failure stay",
                  forwards({"8080:10.13.37.2:80", "bad", "8081:10.13.37.2:81"}),
                  "arg ``bad" + not_formatted_tail, with({{":8080", "10.13.37.2:80"}})},
        CheckCase{"first bad forward is reported", forwards({"1:a", "2:b"}),
                  "arg ``1:a" + not_formatted_tail, defaults},
        CheckCase{"bridge refuses any forward before looking at it", bridge({"garbage"}),
                  "bridge mode does not support port forwarding. remove the --forward flag",
                  defaults},
        CheckCase{"bridge without forwards", bridge({}), "", defaults},
        CheckCase{"listen port 0", listen(0), "", defaults},
        CheckCase{"listen port 65535", listen(65535), "", defaults},
        CheckCase{"listen port 65536", listen(65536), "invalid listen port specified (65536)",
                  defaults},
        CheckCase{"listen port -1", listen(-1), "invalid listen port specified (-1)", defaults},
        CheckCase{"forwards checked before the listen port",
                  [] {
                    // Builds a case with a bad forward and a bad listen port, to show that the
                    // forward's error is the one reported.
                    flagCfg f = forwards({"8080"});
                    f.listenPort = -1;
                    return f;
                  }(),
                  "arg ``8080" + not_formatted_tail, defaults},
        CheckCase{"valid forward stays when the listen port fails",
                  [] {
                    flagCfg f = forwards({"8080:a:80"});
                    f.listenPort = 70000;
                    return f;
                  }(),
                  "invalid listen port specified (70000)", with({{":8080", "a:80"}})}),
    [](const ::testing::TestParamInfo<CheckCase>& info) {
      // Test names may hold only letters, digits and underscores, so "no flags" becomes
      // "no_flags". The cast to unsigned char keeps isalnum defined for bytes above 127.
      std::string name;
      for (const char c : info.param.label)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(ValidateAndMapFlags, SetsTheCaptureFile) {
  Configuration cfg = defaultConfig();
  flagCfg f;
  f.captureFile = "trace.pcap";
  ASSERT_TRUE(validateAndMapFlags(f, cfg).ok());
  EXPECT_EQ(cfg.CaptureFile, "trace.pcap");
}

TEST(ValidateAndMapFlags, CaptureFileStaysEmptyWithoutTheFlag) {
  Configuration cfg = defaultConfig();
  // A capture file already in the configuration is replaced by the empty flag value.
  cfg.CaptureFile = "stale";
  ASSERT_TRUE(validateAndMapFlags(flagCfg{}, cfg).ok());
  EXPECT_EQ(cfg.CaptureFile, "");
}

// With the listen port out of range, the capture file is left empty even though the flag gives
// one.
TEST(ValidateAndMapFlags, CaptureFileNotSetWhenACheckFails) {
  Configuration cfg = defaultConfig();
  flagCfg f;
  f.captureFile = "trace.pcap";
  f.listenPort = 65536;
  ASSERT_FALSE(validateAndMapFlags(f, cfg).ok());
  EXPECT_EQ(cfg.CaptureFile, "");
}

TEST(FlagDefaults, MatchTheTable) {
  const flagCfg f;
  EXPECT_TRUE(f.forwardList.empty());
  // The listen port defaults to 9011 when the flag is not given.
  EXPECT_EQ(f.listenPort, 9011);
  EXPECT_EQ(f.captureFile, "");
  EXPECT_FALSE(f.bridge);
}

TEST(JoinHostPort, BracketsAddressesWithColons) {
  EXPECT_EQ(join_host_port("10.13.37.2", "80"), "10.13.37.2:80");
  EXPECT_EQ(join_host_port("", "80"), ":80");
  // A host containing a colon is put in brackets before the port is appended; an empty host gives
  // just ":80".
  EXPECT_EQ(join_host_port("fe80::1", "80"), "[fe80::1]:80");
}

} // namespace
} // namespace vexlo
