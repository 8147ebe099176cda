#include "cmd/vexlogw/root_command.hpp"

#include "cmd/vexlogw/banner.hpp"
#include "cmd/vexlogw/flags.hpp"
#include "cmd/vexlogw/hotspot.hpp"
#include "cmd/vexlogw/http_server.hpp"
#include "cmd/vexlogw/vsock_backend.hpp"
#include "cmd/vexlogw/water_backend.hpp"
#include "pkg/config/configuration.hpp"
#include "pkg/logging/log.hpp"
#include "pkg/platform/signals.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>

namespace vexlo {

namespace {

/// Waits for the first interrupt or terminate, puts the hotspot back and ends
/// the process at once. Nothing else is cleaned up: connections simply drop.
boost::asio::awaitable<void> signal_task(platform::SignalWatcher& signals) {
  co_await signals.wait();
  co_await stopHotspot();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

/// Serves until the listener fails; returns that failure.
Error serve(Backend& backend, Context& ctx) {
  platform::SignalWatcher signals(ctx.io);
  boost::asio::co_spawn(ctx.io, signal_task(signals), boost::asio::detached);

  auto server =
      HttpServer::listen(ctx.io, "127.0.0.1", static_cast<std::uint16_t>(flags.listenPort));
  if (!server) return server.error();

  RequestHandler handler(backend, ctx);
  std::optional<Error> failure;
  boost::asio::co_spawn(
      ctx.io,
      [&]() -> boost::asio::awaitable<void> {
        failure = co_await server->serve(handler);
        ctx.io.stop();
      },
      boost::asio::detached);
  try {
    ctx.io.run();
  } catch (const std::exception& e) {
    return Error(std::string("serving failed: ") + e.what());
  }
  return failure.value_or(Error("serving stopped"));
}

} // namespace

Status run(const Command&, const std::vector<std::string>&) {
  logging::set_threshold(logging::Level::warning);
  // Declared before the backend so that it outlives every socket and timer
  // the backend holds.
  boost::asio::io_context io(1);
  banner(std::cout);
  std::cout.flush();

  std::unique_ptr<Backend> backend;
  if (flags.bridge) {
    backend = std::make_unique<WaterBackend>(config);
  } else {
    printForwards(std::cout, config);
    std::cout.flush();
    backend = std::make_unique<VsockBackend>(config);
  }

  Context ctx{io};
  if (Status ready = backend->Setup(ctx); !ready)
    return ready.error().wrap("error setting up backend: ");

  Error failure = serve(*backend, ctx);
  (void)backend->Cleanup();
  return failure;
}

Status execute(const std::vector<std::string>& args) {
  const Command root = newRootCmd(flags, config, run);
  return root.execute(args, std::cout, std::cerr);
}

} // namespace vexlo
