/*
 * Turns on keep-alive for a Linux socket and sets both the idle time before the first probe and
 * the gap between probes to `period`.
 */
#include "pkg/platform/keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vexlo::platform {

Status set_keepalive(NativeSocket socket, std::chrono::seconds period) {
  const int on = 1;
  const int seconds = static_cast<int>(period.count());
  if (setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0 ||
      setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) != 0) {
    // The first failing call stops the chain, so errno holds that call's reason.
    return Error(std::string("setsockopt: ") + std::strerror(errno));
  }
  return {};
}

} // namespace vexlo::platform
