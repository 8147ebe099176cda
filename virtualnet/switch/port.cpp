#include "virtualnet/switch/port.hpp"

#include "pkg/logging/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <utility>

namespace vexlo::vnet {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Our own close() aborts a pending read (operation_aborted) or fails the next
// one (bad_descriptor); either way the stream was closed, not broken.
std::string read_failure_reason(const error_code& ec) {
  if (ec == asio::error::eof) {
    return "EOF";
  }
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return "connection closed";
  }
  return ec.message();
}

std::array<std::uint8_t, 4> encode_length(std::size_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

} // namespace

SwitchPort::SwitchPort(PortNumber number, asio::ip::tcp::socket stream, std::string remote_address,
                       QueueLimits limits, std::size_t max_frame_size)
    : number_(number), stream_(std::move(stream)), remote_address_(std::move(remote_address)),
      limits_(limits), max_frame_size_(max_frame_size), wakeup_(stream_.get_executor(), 1) {}

asio::awaitable<Result<Frame>> SwitchPort::read_record() {
  std::array<std::uint8_t, 4> length_bytes{};
  auto [size_ec, size_read] =
      co_await asio::async_read(stream_, asio::buffer(length_bytes), use_tuple);
  (void)size_read;
  if (size_ec) {
    co_return Error("cannot read size from socket: " + read_failure_reason(size_ec));
  }
  const std::size_t length = std::size_t{length_bytes[0]} << 24 |
                             std::size_t{length_bytes[1]} << 16 |
                             std::size_t{length_bytes[2]} << 8 | std::size_t{length_bytes[3]};
  // The device chooses the length; never allocate what no Ethernet frame needs.
  if (length > max_frame_size_) {
    co_return Error("cannot read packet from socket: record length " + std::to_string(length) +
                    " exceeds the limit of " + std::to_string(max_frame_size_) + " bytes");
  }
  Frame frame(length);
  if (length != 0) {
    auto [frame_ec, frame_read] =
        co_await asio::async_read(stream_, asio::buffer(frame), use_tuple);
    (void)frame_read;
    if (frame_ec) {
      co_return Error("cannot read packet from socket: " + read_failure_reason(frame_ec));
    }
  }
  co_return frame;
}

bool SwitchPort::enqueue(SharedFrame frame) {
  if (closed_) {
    return false;
  }
  // Tail drop: what is already queued keeps its order and goes out first.
  if (stats_.queued_frames >= limits_.frames ||
      frame->size() > limits_.bytes - stats_.queued_bytes) {
    ++stats_.dropped_frames;
    return false;
  }
  stats_.queued_bytes += frame->size();
  ++stats_.queued_frames;
  queue_.push_back(std::move(frame));
  // A token already waiting is enough: the writer looks at the whole queue when it wakes.
  (void)wakeup_.try_send(error_code{});
  return true;
}

asio::awaitable<void> SwitchPort::run_writer(std::shared_ptr<SwitchPort> port) {
  while (!port->closed_) {
    if (port->queue_.empty()) {
      // Completes on the next enqueue, or with an error once close() has closed the channel.
      auto [ignored] = co_await port->wakeup_.async_receive(use_tuple);
      (void)ignored;
      continue;
    }
    const SharedFrame frame = std::move(port->queue_.front());
    port->queue_.pop_front();
    --port->stats_.queued_frames;
    port->stats_.queued_bytes -= frame->size();

    // Length and frame in one gather write: the relay never sees a length without its frame
    // behind it, and no other record can come between them.
    const std::array<std::uint8_t, 4> length = encode_length(frame->size());
    const std::array<asio::const_buffer, 2> record{asio::buffer(length), asio::buffer(*frame)};
    auto [ec, written] = co_await asio::async_write(port->stream_, record, use_tuple);
    (void)written;
    if (ec && !port->closed_) {
      logging::error("cannot write packet to " + port->remote_address_ + ": " + ec.message());
      port->close();
    }
  }
}

void SwitchPort::close() noexcept {
  closed_ = true;
  queue_.clear();
  stats_.queued_frames = 0;
  stats_.queued_bytes = 0;
  wakeup_.close();
  error_code ignored;
  stream_.close(ignored);
}

} // namespace vexlo::vnet
