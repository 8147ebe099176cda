// The bridge backend: every page is joined to one TAP adapter of the computer.
//
// Theory of operation: `Setup` opens the adapter once for the whole process,
// then the capture file if one was asked for. Each page gets two pumps. The
// client pump reads the page's messages: a binary message is captured and
// then written to the adapter as one frame; a text message is only printed,
// as its bytes in decimal ("[104 105]"). The device pump reads one frame from
// the adapter at a time, captures it and sends it to the page as one binary
// message. Whichever pump ends first closes the page's connection; the other
// then ends too, and `HandleConnection` returns.
//
// Sharing the adapter: device reads are taken in turns, first come first
// served, so each frame the adapter yields goes to exactly one page, and pages
// that wait together share the frames in rotation. When a page's connection
// is torn down, its device pump gives up its turn and any read it has pending
// at once. On Linux such a read has not taken a frame yet, so the frame goes
// to a live page instead of to a dead connection. Writes to the adapter are
// taken in turns as well, so each frame reaches it whole.
//
// Capture: one record per frame, written under the capture lock in two
// unbuffered writes (record header, then the frame), so the file holds each
// record as soon as it was captured. A page's frame is captured before the
// adapter sees it, so a frame the adapter refuses is still in the file.
#pragma once

#include "cmd/vexlogw/backend.hpp"
#include "pkg/config/configuration.hpp"
#include "pkg/platform/tap.hpp"

#include <boost/asio/experimental/channel.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexlo {

/// Snapshot length of the bridge's capture file; also the longest binary
/// message a page may send (a longer one ends its connection).
inline constexpr std::uint32_t bridge_snaplen = 65536;

/// Room for the longest frame an adapter yields (a 64 KiB jumbo frame), so no
/// frame is cut by the read.
inline constexpr std::size_t bridge_frame_buffer = 65536;

/// The decimal form of a text message's bytes: "[104 105]", "[]" when empty.
std::string decimal_bytes(std::span<const std::uint8_t> bytes);

/// Serves pages by bridging them onto the computer's TAP adapter.
class WaterBackend final : public Backend {
public:
  /// Opens the adapter; the platform's `open_tap` unless a test gives another.
  using DeviceOpener =
      std::function<Result<std::unique_ptr<platform::TapDevice>>(boost::asio::io_context&)>;
  /// Where `writePCAP` takes the time of a record from.
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// A backend that reads `CaptureFile` from `config` (which outlives it).
  explicit WaterBackend(const Configuration& config, DeviceOpener open = platform::open_tap,
                        Clock clock = std::chrono::system_clock::now);
  ~WaterBackend() override;

  /// Closes the capture file, then the adapter; returns the adapter's close error.
  Status Cleanup() override;

  /// Relays between the page and the adapter until both pumps have ended;
  /// never fails.
  boost::asio::awaitable<Status> HandleConnection(Context& ctx, ws::Connection& conn,
                                                  std::string remoteAddr) override;

  /// Opens the adapter and, when asked for, the capture file; prints a line
  /// for each.
  Status Setup(Context& ctx) override;

  /// Creates the capture file named by `CaptureFile` (emptying an existing
  /// one) and writes its header.
  Status setupPCAP();

  /// Appends one frame's record to the capture file; does nothing without a
  /// capture. A failed write is printed, and capture goes on.
  void writePCAP(std::span<const std::uint8_t> frame);

  /// Runs the relay between `conn` and `ifce` on the caller's task; returns
  /// success when both pumps have ended.
  boost::asio::awaitable<Status> handleWebSocketWithTAP(Context& ctx, ws::Connection& conn,
                                                        platform::TapDevice& ifce,
                                                        const std::string& remoteAddr);

private:
  // A channel with room for one token is a first-come-first-served lock:
  // sending takes it, receiving gives it back to the longest waiter.
  using Turn = boost::asio::experimental::channel<void(boost::system::error_code)>;
  struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
  };
  struct Relay;

  const Configuration& config_;
  DeviceOpener open_;
  Clock clock_;
  std::unique_ptr<platform::TapDevice> ifce_;
  std::unique_ptr<std::FILE, FileCloser> pcapFile_;
  std::mutex captureLock_;
  std::optional<Turn> readTurn_;
  std::optional<Turn> writeTurn_;
};

} // namespace vexlo
