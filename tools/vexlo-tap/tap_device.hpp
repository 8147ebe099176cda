// The Linux side of vexlo-tap: network namespaces and the TAP interface.
//
// A TAP interface belongs to the network namespace of the thread that opens
// /dev/net/tun, and so do the sockets used to configure it. Its file
// descriptor keeps working whichever namespace the thread moves to later,
// just as a socket connected before the move does. That is why the tool
// connects to the gateway first, then enters the device's namespace, and
// only then opens and configures the TAP interface.
#pragma once

#include "pkg/base/error.hpp"
#include "tools/vexlo-tap/options.hpp"

#include <string>
#include <string_view>

namespace vexlo::tap {

/// Owns one file descriptor and closes it.
class UniqueFd {
public:
  /// Owns nothing.
  UniqueFd() = default;
  /// Owns `fd` (which may be -1 for nothing).
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  /// The descriptor, or -1.
  [[nodiscard]] int get() const noexcept { return fd_; }
  /// Gives the descriptor up without closing it.
  int release() noexcept;

private:
  int fd_ = -1;
};

/// Opens the named network namespace that `ip netns add` made, under
/// /run/netns or /var/run/netns.
Result<UniqueFd> open_netns(std::string_view name);

/// Moves the calling thread into the namespace `netns`.
Status enter_netns(const UniqueFd& netns, std::string_view name);

/// A TAP interface opened in the calling thread's network namespace.
struct TapDevice {
  UniqueFd fd;      ///< the frame queue: one read or write per frame
  std::string name; ///< the interface's name as the kernel gave it
};

/// Creates the TAP interface `name` (or takes over a persistent one), with
/// frames that carry no packet-information header.
Result<TapDevice> open_tap(std::string_view name);

/// Sets the hardware address of interface `name`.
Status set_mac(const std::string& name, const MacAddress& mac);

/// Assigns an IPv4 address and prefix to interface `name`; the kernel adds
/// the route to the prefix once the interface is up.
Status set_ipv4(const std::string& name, const Ipv4Prefix& prefix);

/// Brings interface `name` up.
Status set_up(const std::string& name);

} // namespace vexlo::tap
