/*
 * Builds the start-up texts as strings and prints them. banner_text assembles the banner from a
 * BannerInfo, banner fills one from the build texts and the parsed flags, and forwards_text lists
 * the configured port forwards.
 */
#include "cmd/vexlogw/banner.hpp"

#include "cmd/vexlogw/build_info.hpp"
#include "cmd/vexlogw/flags.hpp"

#include <ostream>

namespace vexlo {

std::string banner_text(const BannerInfo& info) {
  std::string out;
  const auto line = [&out](std::string_view a, std::string_view b = {}) {
    out += a;
    out += b;
    out += '\n';
  };
  line("");
  line("    QARN Gateway  -  ", info.product_page);
  line("    Connects the QARN CAD ESP32 simulator to this computer's network.");
  line("    Keep this window open while you use the simulator.");
  line("");
  line("Version: ", info.version);
  // With a revision, two empty lines come before the listening line, since this block ends with
  // one of its own.
  if (!info.gitHash.empty()) {
    line("Git revision: ", info.gitHash);
    line("Built: ", info.buildTime);
    line("");
  }
  line("");
  // For port 8080 in virtual-network mode this line reads "Listening on TCP Port 8080 (mode:
  // vsock)".
  line("Listening on TCP Port " + std::to_string(info.listenPort) + " (mode: ",
       std::string(info.bridge ? "bridge" : "vsock") + ")");
  return out;
}

void banner(std::ostream& out) {
  out << banner_text(
      BannerInfo{version, gitHash, buildTime, product_page, flags.listenPort, flags.bridge});
}

std::string forwards_text(const Configuration& cfg) {
  if (cfg.Forwards.empty()) return {};
  std::string out = "\nPort forwards (local -> simulator):\n";
  for (const auto& [local, remote] : cfg.Forwards)
    out += "  " + local + " -> " + remote + "\n";
  out += "\n";
  return out;
}

void printForwards(std::ostream& out, const Configuration& cfg) {
  out << forwards_text(cfg);
}

} // namespace vexlo
