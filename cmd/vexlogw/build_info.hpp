// Texts fixed when the program is built (CMake cache settings).
#pragma once

#include <string_view>

namespace vexlo {

/// Version text of the banner, the command's texts and the greeting.
extern const std::string_view version;
/// Source revision; empty hides the banner's revision block.
extern const std::string_view gitHash;
/// Build time, shown with the revision.
extern const std::string_view buildTime;
/// Product page address (no scheme) in the banner's second line.
extern const std::string_view product_page;
/// The maker's site host, admitted over https (also with "www.").
extern const std::string_view maker_host;
/// The simulator's site host, admitted over https.
extern const std::string_view simulator_host;
/// Host suffix (with its leading dot) of the simulator's preview sites.
extern const std::string_view preview_suffix;

} // namespace vexlo
