// The TAP adapter: the computer's network interface that bridge mode feeds.
//
// One adapter is opened for the whole process. It yields and takes whole
// Ethernet frames (destination and source address, EtherType, payload; no
// preamble, no frame check sequence, no packet-information header), the same
// bytes a page sends as one binary message.
//
// Linux: /dev/net/tun with IFF_TAP | IFF_NO_PI and the interface name
// `vexlo0`. A persistent TAP of that name (`ip tuntap add dev vexlo0 mode tap
// user $USER`) is attached to, which needs no privilege; otherwise one is
// created, which needs CAP_NET_ADMIN. Carrier is switched on, nothing else on
// the interface is touched.
//
// Windows: the first TAP-Windows adapter ("tap0901") found in the registry,
// opened for overlapped I/O, its media status set to connected, and named by
// the interface that carries its MAC address.
//
// Reads and writes run on the event loop. A read waits for one frame; it can
// be abandoned with a `ReadStop`, and on Linux an abandoned read never takes a
// frame, so the frame stays queued for the next reader.
#pragma once

#include "pkg/base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vexlo::platform {

/// The name of the interface the gateway attaches to or creates (Linux).
inline constexpr const char* tap_interface_name = "vexlo0";

/// Abandons a device read: once requested, a pending read ends with an error
/// and later reads end at once.
class ReadStop {
public:
  /// Asks the read to stop; harmless when repeated.
  void request() {
    if (requested_) return;
    requested_ = true;
    signal_.emit(boost::asio::cancellation_type::terminal);
  }
  /// True once `request` ran.
  [[nodiscard]] bool requested() const noexcept { return requested_; }
  /// The slot that the pending wait listens on.
  boost::asio::cancellation_slot slot() noexcept { return signal_.slot(); }

private:
  bool requested_ = false;
  boost::asio::cancellation_signal signal_;
};

/// An open TAP adapter. Reads are served one at a time and so are writes; a
/// read and a write may run at the same time. The caller keeps it alive until
/// every operation on it has finished.
class TapDevice {
public:
  virtual ~TapDevice() = default;

  /// Waits for one frame and copies it into `buffer`; returns its length.
  /// Ends with an error once `stop` is requested.
  virtual boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer,
                                                           ReadStop& stop) = 0;

  /// Hands one frame to the adapter; a frame the adapter takes only in part
  /// counts as a failure.
  virtual boost::asio::awaitable<Status> write(std::span<const std::uint8_t> frame) = 0;

  /// The system's name of the adapter's network interface.
  [[nodiscard]] virtual const std::string& name() const noexcept = 0;

  /// Closes the adapter; pending operations fail. A second close does nothing.
  virtual Status close() = 0;
};

/// Opens the computer's TAP adapter; the error says why none could be opened.
Result<std::unique_ptr<TapDevice>> open_tap(boost::asio::io_context& io);

#ifndef _WIN32
/// A device over `fd`, an open non-blocking descriptor that keeps frame
/// boundaries (a TAP descriptor, or a SOCK_SEQPACKET socket); takes it over.
std::unique_ptr<TapDevice> frame_device_from_fd(boost::asio::io_context& io, int fd,
                                                std::string name);

/// The error text for a failed open of /dev/net/tun, from the system's error
/// number.
std::string tun_open_error(int error);

/// The error text for a refused TUNSETIFF on `name`, from the system's error
/// number.
std::string tun_attach_error(const std::string& name, int error);
#endif

} // namespace vexlo::platform
