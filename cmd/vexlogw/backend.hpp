// The backend contract: what serves each admitted page.
//
// Exactly one backend serves the process: the virtual network by default, or
// the bridge to a TAP adapter. `run` calls `Setup` once before the listener
// opens and `Cleanup` once when serving fails; the request handler calls
// `HandleConnection` once per admitted, greeted page, on that page's own task.
#pragma once

#include "pkg/base/error.hpp"
#include "pkg/websocket/connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

namespace vexlo {

/// The command's context, handed to the backend. It is never cancelled: the
/// process ends on a signal without unwinding anything.
struct Context {
  /// The one event loop that runs every socket, timer and task.
  boost::asio::io_context& io;
};

/// What serves the pages of the process.
class Backend {
public:
  virtual ~Backend() = default;

  /// Releases what `Setup` made; called once when serving has failed.
  virtual Status Cleanup() = 0;

  /// Serves one admitted, greeted page until its connection is over. Several
  /// run at the same time. `remoteAddr` is only the prefix of console lines.
  virtual boost::asio::awaitable<Status> HandleConnection(Context& ctx, ws::Connection& conn,
                                                          std::string remoteAddr) = 0;

  /// Prepares the backend before the listener opens; an error stops start-up.
  virtual Status Setup(Context& ctx) = 0;
};

} // namespace vexlo
