// One port of the switch: the stream of a loopback pair's switch end, read as
// records of the link framing, and a bounded queue of frames waiting to be
// written to it.
//
// The arrival side is `read_record`, awaited by the port's serving task; it
// reads the stream in large chunks and hands out one record at a time, so a
// busy link costs one read for many frames. The departure side is
// `run_writer`, a task of its own that drains the queue: every record queued
// when it wakes leaves in one gather write (each record whole, in order).
// `enqueue` never waits, so a device that stops reading costs only its own
// queue, never the rest of the switch. When the queue is full the new frame is
// dropped and counted.
#pragma once

#include "pkg/base/error.hpp"
#include "pkg/loopback/record_reader.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vexlo::vnet {

/// One Ethernet frame, exactly as long as it is.
using Frame = std::vector<std::uint8_t>;

/// A frame shared by every queue it waits in: a broadcast is stored once.
using SharedFrame = std::shared_ptr<const Frame>;

/// A port's number: 0 for the first port of the switch, never reused.
using PortNumber = std::uint64_t;

/// How much a port may hold back for a device that does not read.
struct QueueLimits {
  /// Most frames waiting at once.
  std::size_t frames = 256;
  /// Most frame bytes waiting at once (the 4-byte lengths not counted).
  std::size_t bytes = 1024 * 1024;
};

/// A port's queue as tests and diagnostics see it.
struct PortStats {
  /// Frames waiting to be written (the one being written not counted).
  std::size_t queued_frames = 0;
  /// Their bytes.
  std::size_t queued_bytes = 0;
  /// Frames dropped because the queue was full.
  std::uint64_t dropped_frames = 0;
};

/// The stream and the outgoing queue of one switch port. Shared between the
/// switch's port table, the serving task and the writer task; every member is
/// used on the network thread only.
class SwitchPort {
public:
  /// Takes over `stream`. `remote_address` names the stream in log lines.
  SwitchPort(PortNumber number, boost::asio::ip::tcp::socket stream, std::string remote_address,
             QueueLimits limits, std::size_t max_frame_size);
  SwitchPort(const SwitchPort&) = delete;
  SwitchPort& operator=(const SwitchPort&) = delete;

  /// The port's number.
  [[nodiscard]] PortNumber number() const noexcept { return number_; }
  /// The stream's remote address as "ip:port".
  [[nodiscard]] const std::string& remote_address() const noexcept { return remote_address_; }
  /// The queue's figures.
  [[nodiscard]] PortStats stats() const noexcept { return stats_; }

  /// Reads one record's frame, valid until the next call. The error is the
  /// cause that ends the port: "cannot read size from socket: ..." or "cannot
  /// read packet from socket: ...". A length above the frame size limit is
  /// refused before any of the frame is read.
  boost::asio::awaitable<Result<std::span<const std::uint8_t>>> read_record();

  /// Queues `frame` for the writer. Returns false when it was dropped: the
  /// queue is full (the drop is counted) or the port has been closed.
  bool enqueue(SharedFrame frame);

  /// Writes queued frames as records until the port is closed: all that are
  /// queued (up to `max_batch`) leave together in one gather write. A failed write writes an
  /// error-level line with the write error and closes the port, which also ends the pending
  /// `read_record`.
  static boost::asio::awaitable<void> run_writer(std::shared_ptr<SwitchPort> port);

  /// Closes the stream and drops the queue; harmless when already closed.
  void close() noexcept;

  /// Most records in one write: two buffers each, within what one system
  /// call takes without splitting the write.
  static constexpr std::size_t max_batch = 32;

private:
  // The records of the write in flight, kept from one write to the next so
  // a busy port allocates nothing per write.
  struct WriteBatch {
    std::array<SharedFrame, max_batch> frames;
    std::array<std::array<std::uint8_t, loopback::record_header_size>, max_batch> lengths{};
    std::vector<boost::asio::const_buffer> buffers;
  };

  // Holds one token meaning "the queue may have work"; the writer sleeps on it.
  using Wakeup = boost::asio::experimental::channel<void(boost::system::error_code)>;

  PortNumber number_;
  boost::asio::ip::tcp::socket stream_;
  std::string remote_address_;
  QueueLimits limits_;
  std::size_t max_frame_size_;
  loopback::RecordReader reader_;
  WriteBatch batch_;
  std::deque<SharedFrame> queue_;
  PortStats stats_;
  Wakeup wakeup_;
  bool closed_ = false;
};

} // namespace vexlo::vnet
