// The process-wide hotspot state.
//
// Pages may switch the computer's mobile hotspot on; the gateway puts the
// earlier settings back when a page disconnects and when it is stopped.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace vexlo {

/// Puts the hotspot's earlier settings back if the gateway had changed them;
/// otherwise does nothing. Safe to call from several tasks at once.
boost::asio::awaitable<void> stopHotspot();

} // namespace vexlo
