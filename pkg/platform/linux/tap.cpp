#include "pkg/platform/tap.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vexlo::platform {

namespace {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;

constexpr const char* tun_path = "/dev/net/tun";

/// A descriptor that yields and takes one frame per read and write call.
class FrameDevice final : public TapDevice {
public:
  FrameDevice(boost::asio::io_context& io, int fd, std::string name)
      : descriptor_(io, fd), name_(std::move(name)) {}

  boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer,
                                                   ReadStop& stop) override {
    // Wait for readiness, then take the frame with one non-blocking read.
    // Between the two nothing suspends, so a stop requested while waiting
    // never takes a frame: it stays queued in the device for the next reader.
    for (;;) {
      if (stop.requested()) co_return Error("read abandoned");
      if (!descriptor_.is_open()) co_return Error("device closed");
      const ssize_t n = ::read(descriptor_.native_handle(), buffer.data(), buffer.size());
      // No frame is empty: a read of nothing means the other end is gone
      // (a socket pair's peer closed), and would repeat for ever.
      if (n == 0) co_return Error("the device has gone");
      if (n > 0) co_return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Error(std::strerror(errno));
      auto [ec] = co_await descriptor_.async_wait(
          boost::asio::posix::descriptor_base::wait_read,
          boost::asio::bind_cancellation_slot(stop.slot(), as_tuple(use_awaitable)));
      if (ec) co_return Error(ec.message());
    }
  }

  boost::asio::awaitable<Status> write(std::span<const std::uint8_t> frame) override {
    for (;;) {
      if (!descriptor_.is_open()) co_return Error("device closed");
      const ssize_t n = ::write(descriptor_.native_handle(), frame.data(), frame.size());
      if (n >= 0) {
        if (static_cast<std::size_t>(n) != frame.size())
          co_return Error("the device took part of a frame");
        co_return Status{};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Error(std::strerror(errno));
      auto [ec] = co_await descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_write,
                                                  as_tuple(use_awaitable));
      if (ec) co_return Error(ec.message());
    }
  }

  const std::string& name() const noexcept override { return name_; }

  Status close() override {
    if (!descriptor_.is_open()) return {};
    boost::system::error_code ec;
    descriptor_.close(ec);
    if (ec) return Error(ec.message());
    return {};
  }

private:
  boost::asio::posix::stream_descriptor descriptor_;
  std::string name_;
};

} // namespace

std::string tun_open_error(int error) {
  std::string text = "cannot open ";
  text += tun_path;
  text += ": ";
  text += std::strerror(error);
  if (error == ENOENT || error == ENODEV || error == ENXIO)
    text += " (the kernel's TUN/TAP driver is missing: load the tun module)";
  else if (error == EACCES || error == EPERM)
    text += " (permission refused: run as root or give this user access to the device)";
  return text;
}

std::string tun_attach_error(const std::string& name, int error) {
  std::string text = "cannot attach to or create TAP interface ";
  text += name;
  text += ": ";
  text += std::strerror(error);
  if (error == EPERM || error == EACCES) {
    text += " (permission refused: create it once with 'ip tuntap add dev ";
    text += name;
    text += " mode tap user $USER', or run with CAP_NET_ADMIN)";
  } else if (error == EBUSY) {
    text += " (another program holds it)";
  } else if (error == EINVAL) {
    text += " (an interface of that name exists and is not a TAP)";
  }
  return text;
}

std::unique_ptr<TapDevice> frame_device_from_fd(boost::asio::io_context& io, int fd,
                                                std::string name) {
  return std::make_unique<FrameDevice>(io, fd, std::move(name));
}

Result<std::unique_ptr<TapDevice>> open_tap(boost::asio::io_context& io) {
  const int fd = ::open(tun_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error(tun_open_error(errno));

  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(request.ifr_name, tap_interface_name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    const int error = errno;
    ::close(fd);
    return Error(tun_attach_error(tap_interface_name, error));
  }
  // The media status "connected". Older kernels have no such request, and
  // there the carrier is on as soon as a descriptor is attached.
  int carrier = 1;
  if (::ioctl(fd, TUNSETCARRIER, &carrier) < 0 && errno != EINVAL && errno != ENOTTY) {
    const int error = errno;
    ::close(fd);
    std::string text = "cannot switch the carrier of ";
    text += tap_interface_name;
    text += " on: ";
    text += std::strerror(error);
    return Error(std::move(text));
  }
  request.ifr_name[IFNAMSIZ - 1] = '\0';
  return frame_device_from_fd(io, fd, std::string(request.ifr_name));
}

} // namespace vexlo::platform
