// The virtual-network backend: every page becomes a port of one switch.
#pragma once

#include "cmd/vexlogw/backend.hpp"
#include "pkg/config/configuration.hpp"
#include "virtualnet/network.hpp"

#include <memory>

namespace vexlo {

/// Serves pages from the virtual network that `Setup` builds from `config`.
class VsockBackend final : public Backend {
public:
  /// A backend that will build its network from `config` (which outlives it).
  explicit VsockBackend(const Configuration& config) : config_(config) {}

  /// Does nothing: the network, its listeners and the capture file stay until
  /// the process ends.
  Status Cleanup() override { return {}; }

  /// Joins the page to a new switch port through a loopback pair and relays
  /// until the page or the port goes away.
  boost::asio::awaitable<Status> HandleConnection(Context& ctx, ws::Connection& conn,
                                                  std::string remoteAddr) override;

  /// Builds the virtual network; the error reads "error creating network " and the cause.
  Status Setup(Context& ctx) override;

private:
  const Configuration& config_;
  std::unique_ptr<vnet::VirtualNetwork> vn_;
};

} // namespace vexlo
