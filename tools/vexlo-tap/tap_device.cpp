/*
 * Wraps the Linux calls that find and enter a named network namespace, create a TAP interface on
 * /dev/net/tun, and give that interface a hardware address, an IPv4 address with prefix, and the
 * up flag. Namespace lookup and TAP creation hand back owning UniqueFd handles. The configuration
 * helpers instead build an ifreq by name and run one ioctl each on a fresh datagram socket, so
 * they act on whatever namespace the calling thread is in at that moment. They must therefore run
 * after enter_netns and open_tap, on that same thread. Failures come back as an Error naming the
 * step and, except for a missing namespace, carrying strerror's text.
 */
#include "tools/vexlo-tap/tap_device.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexlo::tap {

namespace {

// Formats the failure as "what: message", with `err` read by the callers right after the failing
// call.
Error system_error(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

/// An ifreq naming `name`; the caller has checked that the name fits.
ifreq request_for(const std::string& name) {
  ifreq req{};
  // At most sizeof ifr_name - 1 bytes are copied into the zeroed request, so the name stays
  // NUL-terminated; with the usual 16-byte field, a 20-character name keeps only its first 15
  // characters.
  std::memcpy(req.ifr_name, name.data(), std::min(name.size(), sizeof req.ifr_name - 1));
  return req;
}

/// Runs one interface ioctl on a socket of the calling thread's namespace,
/// which is where the interface is looked up.
Status interface_ioctl(unsigned long request, ifreq& req, std::string_view what) {
  // A new socket is made for each call because the interface is looked up in the namespace the
  // socket was created in, which is the thread's current one; UniqueFd closes it on every return
  // path.
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return system_error("opening a configuration socket", errno);
  if (::ioctl(sock.get(), request, &req) < 0) {
    return system_error(std::string(what) + " of " + req.ifr_name, errno);
  }
  return {};
}

// The four bytes are copied as given into sin_addr, which is in network order, so bytes[0] becomes
// the first octet; the port stays zero.
sockaddr_in ipv4_sockaddr(const std::array<std::uint8_t, 4>& bytes) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  std::memcpy(&sin.sin_addr, bytes.data(), bytes.size());
  return sin;
}

} // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without the self-check, a self-move would close the very descriptor it then keeps.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() noexcept {
  // Leaving -1 behind means this object's destructor closes nothing, and the caller now owns the
  // returned descriptor.
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<UniqueFd> open_netns(std::string_view name) {
  // Only the first path's errno is kept, so a failure under /run/netns decides the message even
  // when /var/run/netns fails differently.
  int first_error = 0;
  for (const std::string_view dir : {"/run/netns/", "/var/run/netns/"}) {
    const std::string path = std::string(dir) + std::string(name);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() >= 0) return fd;
    if (first_error == 0) first_error = errno;
  }
  // ENOENT gets a hint on how to create the namespace instead of the bare system message.
  if (first_error == ENOENT) {
    return Error("network namespace \"" + std::string(name) +
                 "\" not found (make it with: ip netns add " + std::string(name) + ")");
  }
  return system_error("opening network namespace \"" + std::string(name) + "\"", first_error);
}

Status enter_netns(const UniqueFd& netns, std::string_view name) {
  // setns moves only the calling thread, so sockets and descriptors opened before the move stay in
  // their own namespace.
  if (::setns(netns.get(), CLONE_NEWNET) < 0) {
    return system_error("entering network namespace \"" + std::string(name) + "\"", errno);
  }
  return {};
}

Result<TapDevice> open_tap(std::string_view name) {
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return system_error("opening /dev/net/tun", errno);
  ifreq req = request_for(std::string(name));
  // IFF_NO_PI makes each read or write carry the bare Ethernet frame with no packet-information
  // prefix in front.
  req.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &req) < 0) {
    return system_error("creating TAP interface " + std::string(name), errno);
  }
  TapDevice tap;
  tap.fd = std::move(fd);
  // The kernel writes the final name back into req, for example when the requested name was cut to
  // fit, so the name is taken from req and not from `name`.
  tap.name = req.ifr_name;
  return tap;
}

Status set_mac(const std::string& name, const MacAddress& mac) {
  ifreq req = request_for(name);
  // ARPHRD_ETHER marks the bytes in sa_data as an Ethernet address; the MAC's bytes are copied in
  // their given order.
  req.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(req.ifr_hwaddr.sa_data, mac.data(), mac.size());
  return interface_ioctl(SIOCSIFHWADDR, req, "setting the hardware address");
}

Status set_ipv4(const std::string& name, const Ipv4Prefix& prefix) {
  ifreq req = request_for(name);
  const sockaddr_in address = ipv4_sockaddr(prefix.address);
  std::memcpy(&req.ifr_addr, &address, sizeof address);
  if (Status s = interface_ioctl(SIOCSIFADDR, req, "setting the IPv4 address"); !s) return s;

  // The address came with its class's mask; the real one also moves the
  // broadcast address and the prefix route along.
  const std::uint32_t mask = prefix.length == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix.length);
  // The bytes go most significant first, to match the network order ipv4_sockaddr expects; for
  // example, length 24 gives 0xffffff00, which becomes 255.255.255.0. Length 0 is handled
  // separately because shifting a 32-bit value by 32 is undefined.
  const std::array<std::uint8_t, 4> mask_bytes{
      static_cast<std::uint8_t>(mask >> 24), static_cast<std::uint8_t>(mask >> 16),
      static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask)};
  // The request is rebuilt from the name alone, so nothing left in the union by the address call
  // carries into the netmask call.
  req = request_for(name);
  const sockaddr_in netmask = ipv4_sockaddr(mask_bytes);
  std::memcpy(&req.ifr_netmask, &netmask, sizeof netmask);
  return interface_ioctl(SIOCSIFNETMASK, req, "setting the IPv4 prefix length");
}

Status set_up(const std::string& name) {
  ifreq req = request_for(name);
  // The flags are read first and written back with IFF_UP added, so flags already set on the
  // interface survive.
  if (Status s = interface_ioctl(SIOCGIFFLAGS, req, "reading the flags"); !s) return s;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  return interface_ioctl(SIOCSIFFLAGS, req, "setting the up flag");
}

} // namespace vexlo::tap
