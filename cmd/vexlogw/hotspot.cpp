#include "cmd/vexlogw/hotspot.hpp"

namespace vexlo {

namespace {
/// Whether the gateway has changed the hotspot since it started. Control
/// requests are the only writers, and no page can send one yet, so there is
/// never anything to put back.
bool hotspot_changed = false;
} // namespace

boost::asio::awaitable<void> stopHotspot() {
  if (!hotspot_changed) co_return;
  hotspot_changed = false;
}

} // namespace vexlo
