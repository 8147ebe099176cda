// Time as the protocol core sees it: a point that the caller passes in.
//
// The core never reads a clock. The shell reads the steady clock once per
// event and hands the value down, so tests and fuzzers can drive time frame by
// frame.
#pragma once

#include <chrono>

namespace vexlo::stack {

/// A moment on the caller's monotonic clock.
using Instant = std::chrono::steady_clock::time_point;
/// A span of time between two instants.
using Duration = std::chrono::steady_clock::duration;

} // namespace vexlo::stack
