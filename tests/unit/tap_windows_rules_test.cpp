// How the TAP-Windows adapter is found and named, checked on any system.
#include "pkg/platform/tap_windows_rules.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vexlo::platform::tapwin;

// The control codes and the device path are pinned to exact values, with the instance id placed
// between the fixed prefix and the ".tap" suffix.
TEST(TapWindowsRules, ControlCodesAndDevicePath) {
  EXPECT_EQ(ioctl_get_mac, 0x00220004u);
  EXPECT_EQ(ioctl_set_media_status, 0x00220018u);
  EXPECT_EQ(device_path("{A1B2-C3}"), "\\\\.\\Global\\{A1B2-C3}.tap");
}

struct FindCase {
  const char* name;
  std::vector<AdapterKey> keys;
  std::optional<std::string> expected;
};

// find_instance_id returns the instance id of the first key that was opened, whose component id
// equals "tap0901" exactly, and that has an instance id; any key lacking one of these is skipped,
// and nullopt comes back when none qualifies.
TEST(TapWindowsRules, FirstOpenTapKeyWithAnInstanceIdWins) {
  const AdapterKey other{true, "pci\\ven_8086", "{OTHER}"};
  const AdapterKey tap1{true, "tap0901", "{TAP-1}"};
  const AdapterKey tap2{true, "tap0901", "{TAP-2}"};
  const std::vector<FindCase> cases = {
      {"none", {}, std::nullopt},
      {"only other adapters", {other}, std::nullopt},
      {"first tap after others", {other, tap1, tap2}, "{TAP-1}"},
      {"unopened key is skipped", {{false, "tap0901", "{HIDDEN}"}, tap2}, "{TAP-2}"},
      {"tap without instance id is skipped", {{true, "tap0901", std::nullopt}, tap2}, "{TAP-2}"},
      {"key without component id", {{true, std::nullopt, "{X}"}}, std::nullopt},
      {"component id is matched exactly",
       {{true, "TAP0901", "{X}"}, {true, "tap0901x", "{Y}"}},
       std::nullopt},
  };
  // SCOPED_TRACE tags any failure with the case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_instance_id(c.keys), c.expected);
  }
}

// interface_name_for picks the first entry whose address begins with the six MAC bytes: "Ethernet"
// differs in its last byte, "Short" has only five bytes, and "Ethernet 2" matches as a prefix
// ahead of the equal "Ethernet 3".
TEST(TapWindowsRules, InterfaceIsNamedByMacPrefix) {
  const std::array<std::uint8_t, 6> mac{0x00, 0xff, 0x12, 0x34, 0x56, 0x78};
  const std::vector<InterfaceEntry> interfaces = {
      {"Loopback", {}},
      {"Short", {0x00, 0xff, 0x12, 0x34, 0x56}},
      {"Ethernet", {0x00, 0xff, 0x12, 0x34, 0x56, 0x79}},
      {"Ethernet 2", {0x00, 0xff, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00}},
      {"Ethernet 3", {0x00, 0xff, 0x12, 0x34, 0x56, 0x78}},
  };
  EXPECT_EQ(interface_name_for(interfaces, mac), "Ethernet 2");
  // Among only the first three entries none matches, so the result is nullopt.
  EXPECT_EQ(interface_name_for(std::span(interfaces).first(3), mac), std::nullopt);
}

// These texts are compared in full, wording and punctuation included.
TEST(TapWindowsRules, ErrorTexts) {
  EXPECT_EQ(registry_error("Access is denied."),
            "Failed to open the adapter registry, TAP driver may be not installed, "
            "Access is denied.");
  EXPECT_EQ(not_in_registry_error(),
            "Failed to find the tap device in registry with specified ComponentId 'tap0901', "
            "TAP driver may be not installed");
  EXPECT_EQ(no_interface_name_error(), "Failed to find the name of interface");
}

} // namespace
