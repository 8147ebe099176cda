// What start-up prints on standard output: the banner and the port-forward table.
//
// The banner is printed before the backend is set up and before the listener
// opens, so its last line ("Listening on TCP Port ...") is on the console even
// when listening then fails.
#pragma once

#include "pkg/config/configuration.hpp"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace vexlo {

/// Everything the banner shows.
struct BannerInfo {
  /// Version text.
  std::string_view version;
  /// Source revision; empty leaves out the revision block.
  std::string_view gitHash;
  /// Build time, shown with the revision (even when empty).
  std::string_view buildTime;
  /// Product page address, without a scheme.
  std::string_view product_page;
  /// The listen port as the user gave it.
  std::int64_t listenPort = 0;
  /// Bridge mode ("bridge") or virtual-network mode ("vsock").
  bool bridge = false;
};

/// The banner's lines, each ending in a line break.
[[nodiscard]] std::string banner_text(const BannerInfo& info);

/// Prints the banner from the build texts and `flags`.
void banner(std::ostream& out);

/// The port-forward table of `cfg`: nothing when it has no forwards, else an
/// empty line, "Port forwards (local -> simulator):", "  key -> value" per
/// entry, and an empty line.
[[nodiscard]] std::string forwards_text(const Configuration& cfg);

/// Prints the port-forward table of `cfg`.
void printForwards(std::ostream& out, const Configuration& cfg);

} // namespace vexlo
