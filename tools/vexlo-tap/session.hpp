// One run of vexlo-tap: the gateway connection and the two frame pumps.
//
// Theory of operation: the run connects to the gateway as a page would (a
// WebSocket client whose Origin is http://localhost), waits for the gateway's
// greeting, then enters the device's network namespace and sets up the TAP
// interface there. From then on one io_context thread carries two pumps:
//
//   out:  TAP read ─ FaultInjector ─ one binary message per frame ─ gateway
//   in:   gateway ─ binary message ─ FaultInjector ─ one TAP write per frame
//
// The out pump waits for the TAP to become readable, then reads every queued
// frame without blocking; each frame leaves as one message, and the pump
// waits on that write, so a slow gateway holds frames back in the kernel's
// queue instead of in ours. The in pump writes each frame to the TAP at once:
// TAP writes never block, and one that fails is a lost frame, as on a busy
// link. Text messages from the gateway are only shown on standard error.
//
// A run ends when the gateway ends the connection (status 0), on SIGINT or
// SIGTERM (status 0; frames already queued on the TAP and held frames still
// leave, then the connection is closed with a close handshake), or on an
// error (status 1). A second signal, or a gateway that does not finish the
// close in time, cuts the connection at once.
#pragma once

#include "pkg/base/error.hpp"
#include "tools/vexlo-tap/options.hpp"

namespace vexlo::tap {

/// Joins the TAP interface that `options` describe to the gateway until the
/// run ends as the theory of operation above says.
Status run(const Options& options);

} // namespace vexlo::tap
