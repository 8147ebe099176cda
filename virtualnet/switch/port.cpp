#include "virtualnet/switch/port.hpp"

#include "pkg/logging/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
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

} // namespace

SwitchPort::SwitchPort(PortNumber number, asio::ip::tcp::socket stream, std::string remote_address,
                       QueueLimits limits, std::size_t max_frame_size)
    : number_(number), stream_(std::move(stream)), remote_address_(std::move(remote_address)),
      limits_(limits), max_frame_size_(max_frame_size), reader_(max_frame_size),
      wakeup_(stream_.get_executor(), 1) {}

asio::awaitable<Result<std::span<const std::uint8_t>>> SwitchPort::read_record() {
  for (;;) {
    if (auto frame = reader_.next()) {
      co_return *frame;
    }
    // The device chooses the length; never wait for what no Ethernet frame needs.
    if (const auto length = reader_.oversized()) {
      co_return Error("cannot read packet from socket: record length " + std::to_string(*length) +
                      " exceeds the limit of " + std::to_string(max_frame_size_) + " bytes");
    }
    const std::span<std::uint8_t> space = reader_.space();
    auto [ec, count] =
        co_await stream_.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
    if (ec) {
      const char* what = reader_.inside_frame() ? "packet" : "size";
      co_return Error(std::string("cannot read ") + what +
                      " from socket: " + read_failure_reason(ec));
    }
    reader_.commit(count);
  }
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
    // Every record queued so far, each length right before its frame: the
    // relay never sees a length without its frame behind it, and no other
    // record can come between them.
    const std::size_t count = std::min(port->queue_.size(), max_batch);
    WriteBatch& out = port->batch_;
    out.buffers.clear();
    for (std::size_t i = 0; i < count; ++i) {
      out.frames[i] = std::move(port->queue_.front());
      port->queue_.pop_front();
      --port->stats_.queued_frames;
      port->stats_.queued_bytes -= out.frames[i]->size();
      out.lengths[i] = loopback::encode_record_length(out.frames[i]->size());
      out.buffers.push_back(asio::buffer(out.lengths[i]));
      out.buffers.push_back(asio::buffer(*out.frames[i]));
    }
    auto [ec, written] = co_await asio::async_write(port->stream_, out.buffers, use_tuple);
    for (std::size_t i = 0; i < count; ++i) {
      out.frames[i].reset();
    }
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
