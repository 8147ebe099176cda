// TCP keep-alive with a chosen period, on a connected socket.
#pragma once

#include "pkg/base/error.hpp"

#include <chrono>
#include <cstdint>

namespace vexlo::platform {

/// The native socket handle Asio hands out (`native_handle()`).
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

/// Switches keep-alive on for `socket`, probing after `period` of silence and
/// every `period` after that, so a vanished peer is noticed.
Status set_keepalive(NativeSocket socket, std::chrono::seconds period);

} // namespace vexlo::platform
