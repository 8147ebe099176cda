#include "pkg/platform/keepalive.hpp"

#include <winsock2.h>
// After winsock2.h, which declares what it uses.
#include <mstcpip.h>

#include <string>

namespace vexlo::platform {

Status set_keepalive(NativeSocket socket, std::chrono::seconds period) {
  // One control code sets the switch, the idle time and the interval at once.
  tcp_keepalive settings{};
  settings.onoff = 1;
  settings.keepalivetime = static_cast<ULONG>(period.count() * 1000);
  settings.keepaliveinterval = static_cast<ULONG>(period.count() * 1000);
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr,
               0, &returned, nullptr, nullptr) != 0) {
    return Error("WSAIoctl: error " + std::to_string(WSAGetLastError()));
  }
  return {};
}

} // namespace vexlo::platform
