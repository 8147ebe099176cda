// The loopback pair: two local TCP connections joined to each other, which
// carry one link between a page's relay and a switch port.
//
// A listener on 127.0.0.1 with a port of the system's choosing takes exactly
// one connection, the one we dial, and is closed straight away, so the port is
// open only for the moment of pairing. Another local program could connect in
// that moment; the accepted connection is therefore checked to be ours (its
// remote address is our dialled connection's local address) before the pair is
// handed out. Both ends send small writes at once (no Nagle coalescing), so a
// record's 4-byte length never waits behind an unacknowledged segment.
#pragma once

#include "pkg/base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vexlo::loopback {

/// Two connected TCP sockets on 127.0.0.1.
struct LoopbackPair {
  /// The dialled connection; the switch port reads and writes it.
  boost::asio::ip::tcp::socket switch_end;
  /// The accepted connection; the relay reads and writes it.
  boost::asio::ip::tcp::socket relay_end;
};

/// Makes a loopback pair on the calling coroutine's executor. Never blocks the
/// thread. On failure nothing stays open and the error names the step that
/// failed and the system's reason.
boost::asio::awaitable<Result<LoopbackPair>> ConnLoopback();

} // namespace vexlo::loopback
