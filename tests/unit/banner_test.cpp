// The banner and the port-forward table, byte for byte.
#include "cmd/vexlogw/banner.hpp"
#include "cmd/vexlogw/build_info.hpp"
#include "cmd/vexlogw/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace vexlo {
namespace {

// Every banner starts with these five lines, and the tests differ only in what follows.
const std::string banner_head =
    "\n"
    "    QARN Gateway  -  gateway.example.org/docs\n"
    "    Connects the QARN CAD ESP32 simulator to this computer's network.\n"
    "    Keep this window open while you use the simulator.\n"
    "\n";

TEST(BannerText, WithoutRevision) {
  // The fields come in the order Banner uses below: version, revision, build time, page, port and
  // bridge flag. An empty revision leaves out the revision and build lines.
  const BannerInfo info{"qarn-1.1.1", "", "2024-01-01", "gateway.example.org/docs", 9011, false};
  EXPECT_EQ(banner_text(info), banner_head + "Version: qarn-1.1.1\n"
                                             "\n"
                                             "Listening on TCP Port 9011 (mode: vsock)\n");
}

TEST(BannerText, WithRevisionBlock) {
  const BannerInfo info{"qarn-1.1.1", "0123abc", "2024-01-01T10:00:00Z", "gateway.example.org/docs",
                        9011,         false};
  // A revision adds its line, the build line and a second blank line before the listening line.
  EXPECT_EQ(banner_text(info), banner_head + "Version: qarn-1.1.1\n"
                                             "Git revision: 0123abc\n"
                                             "Built: 2024-01-01T10:00:00Z\n"
                                             "\n"
                                             "\n"
                                             "Listening on TCP Port 9011 (mode: vsock)\n");
}

TEST(BannerText, RevisionBlockShowsAnEmptyBuildTime) {
  // An empty build time still gets its line once there is a revision, so the block hangs on the
  // revision alone.
  const BannerInfo info{"v", "h", "", "gateway.example.org/docs", 1, false};
  EXPECT_EQ(banner_text(info), banner_head + "Version: v\n"
                                             "Git revision: h\n"
                                             "Built: \n"
                                             "\n"
                                             "\n"
                                             "Listening on TCP Port 1 (mode: vsock)\n");
}

TEST(BannerText, BridgeModeAndPortZero) {
  // The last field picks the mode word, and port 0 is printed as given.
  const BannerInfo info{"v", "", "", "gateway.example.org/docs", 0, true};
  EXPECT_EQ(banner_text(info), banner_head + "Version: v\n"
                                             "\n"
                                             "Listening on TCP Port 0 (mode: bridge)\n");
}

TEST(Banner, ReadsTheBuildTextsAndFlags) {
  std::ostringstream out;
  // banner reads the global build texts and flags, so the expected text is built from the same
  // globals instead of fixed strings.
  banner(out);
  const BannerInfo info{version, gitHash, buildTime, product_page, flags.listenPort, flags.bridge};
  EXPECT_EQ(out.str(), banner_text(info));
  EXPECT_TRUE(out.str().starts_with("\n    QARN Gateway  -  " + std::string(product_page) + "\n"));
}

TEST(PrintForwards, DefaultTable) {
  std::ostringstream out;
  // The default configuration holds the single forward shown.
  printForwards(out, defaultConfig());
  EXPECT_EQ(out.str(), "\n"
                       "Port forwards (local -> simulator):\n"
                       "  :9080 -> 10.13.37.2:80\n"
                       "\n");
}

TEST(PrintForwards, SeveralEntries) {
  Configuration cfg = defaultConfig();
  cfg.Forwards["udp::5353"] = "10.13.37.2:53";
  cfg.Forwards[":8080"] = ":80";
  // Lines come out by local key in byte order (':' sorts before 'u'), not in insertion order.
  EXPECT_EQ(forwards_text(cfg), "\n"
                                "Port forwards (local -> simulator):\n"
                                "  :8080 -> :80\n"
                                "  :9080 -> 10.13.37.2:80\n"
                                "  udp::5353 -> 10.13.37.2:53\n"
                                "\n");
}

TEST(PrintForwards, NothingWhenEmpty) {
  Configuration cfg = defaultConfig();
  cfg.Forwards.clear();
  std::ostringstream out;
  printForwards(out, cfg);
  // An empty table prints nothing, not even the heading or blank lines.
  EXPECT_EQ(out.str(), "");
}

} // namespace
} // namespace vexlo
