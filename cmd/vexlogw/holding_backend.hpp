// The interim backend: keeps each admitted page connected.
//
// Until the virtual network and the bridge serve pages, this backend holds
// each greeted connection open: it reads the page's messages (control frames
// are answered by the message reader), prints each text message, drops binary
// ones, and returns when the page goes away.
#pragma once

#include "cmd/vexlogw/backend.hpp"

namespace vexlo {

/// Holds pages connected without giving their devices a network.
class HoldingBackend final : public Backend {
public:
  Status Cleanup() override { return {}; }
  boost::asio::awaitable<Status> HandleConnection(Context& ctx, ws::Connection& conn,
                                                  std::string remoteAddr) override;
  Status Setup(Context&) override { return {}; }
};

} // namespace vexlo
