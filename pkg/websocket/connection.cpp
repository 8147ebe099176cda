/*
 * Joins the socket to a MessageAssembler. `read_message` loops over assembler events and reads
 * into `read_buffer_` only when the assembler needs input. It sends pongs and close replies
 * through `send_frame`, and it records the first failure in `read_failure_`, which then ends every
 * later read. `take_buffered_message` pulls an event without any I/O and parks a non-message event
 * in `held_event_` so that the next read handles it first. `send_frames` takes the one-token write
 * lock, encodes headers into the reused `write_headers_`, and sends up to `max_frames_per_write`
 * frames per gather write.
 */
#include "pkg/websocket/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <utility>

namespace vexlo::ws {
namespace {

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// End of file means the page shut its side. Aborted and bad-descriptor codes are what a local
// `close()` leaves on a pending or later read.
std::string read_error_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) {
    return "connection closed by the page";
  }
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return "connection closed";
  }
  return "read failed: " + ec.message();
}

} // namespace

Connection::Connection(asio::ip::tcp::socket socket, std::string remote_address,
                       std::vector<std::uint8_t> pending_input)
    : socket_(std::move(socket)), remote_address_(std::move(remote_address)),
      write_lock_(socket_.get_executor(), 1) {
  // Every frame is a single gather write, so there is nothing for Nagle's algorithm to
  // coalesce; it would only hold a pong or a small frame back behind an unacknowledged one.
  boost::system::error_code ignored;
  // A failure to set the option is ignored; the connection works without it.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  // Fed before any socket read, so bytes that arrived behind the upgrade request are consumed
  // first.
  assembler_.feed(pending_input);
}

asio::awaitable<Result<Message>> Connection::read_message() {
  for (;;) {
    // Every branch below that sets `read_failure_` loops back here, so the same error is returned
    // now and on every later call.
    if (read_failure_) {
      co_return *read_failure_;
    }
    // A held event comes before new assembler output, which keeps the order the page's frames
    // called for.
    AssemblerEvent event =
        held_event_ ? *std::exchange(held_event_, std::nullopt) : assembler_.next();
    if (auto* message = std::get_if<Message>(&event)) {
      co_return std::move(*message);
    }
    if (auto* answer = std::get_if<ControlAnswer>(&event)) {
      const Status sent = co_await send_frame(answer->opcode, answer->payload);
      if (!sent) {
        // Only a failed pong send ends the read; after a sent pong the loop goes on.
        read_failure_ = sent.error().wrap("answering a ping: ");
      }
      continue;
    }
    if (auto* final_answer = std::get_if<FinalAnswer>(&event)) {
      const Status sent =
          co_await send_frame(final_answer->answer.opcode, final_answer->answer.payload);
      // The read ends either way: with the assembler's reason once the reply is out, or with the
      // write error.
      read_failure_ = sent ? final_answer->error : sent.error().wrap("answering a close: ");
      continue;
    }
    if (auto* failure = std::get_if<Failure>(&event)) {
      read_failure_ = failure->error;
      continue;
    }
    // NeedInput. A closed socket is checked here too, so a read started after close() fails
    // even when no operation was pending to be aborted.
    if (!socket_.is_open()) {
      read_failure_ = Error("connection closed");
      continue;
    }
    // Awaited without the write lock, so other writers keep sending while this read waits.
    auto [ec, size] = co_await socket_.async_read_some(asio::buffer(read_buffer_), use_tuple);
    if (ec) {
      read_failure_ = Error(read_error_text(ec));
      continue;
    }
    assembler_.feed(std::span<const std::uint8_t>(read_buffer_.data(), size));
  }
}

std::optional<Message> Connection::take_buffered_message() {
  // With an event held, calling `next()` again would hand out a later event ahead of it.
  if (read_failure_ || held_event_) {
    return std::nullopt;
  }
  AssemblerEvent event = assembler_.next();
  if (auto* message = std::get_if<Message>(&event)) {
    return std::move(*message);
  }
  // NeedInput is not held: `read_message` gets it again from `next()`.
  if (!std::holds_alternative<NeedInput>(event)) {
    held_event_ = std::move(event);
  }
  return std::nullopt;
}

asio::awaitable<Status> Connection::send_frame(Opcode opcode,
                                               std::span<const std::uint8_t> payload) {
  const std::array<std::span<const std::uint8_t>, 1> one{payload};
  const Status sent = co_await send_frames(opcode, one);
  co_return sent;
}

asio::awaitable<Status>
Connection::send_frames(Opcode opcode, std::span<const std::span<const std::uint8_t>> payloads) {
  // The channel has room for one token, so this completes at once when the lock is free and
  // otherwise waits until the holder's `Unlock` takes the token out.
  auto [lock_ec] = co_await write_lock_.async_send(boost::system::error_code{}, use_tuple);
  if (lock_ec) {
    co_return Error("write lock: " + lock_ec.message());
  }
  // Released on every way out, including the coroutine's destruction.
  struct Unlock {
    WriteLock& lock;
    ~Unlock() {
      lock.try_receive([](boost::system::error_code) {});
    }
  } unlock{write_lock_};

  // The headers and buffers are shared across calls, so they are touched only while the lock is
  // held.
  std::vector<asio::const_buffer>& buffers = write_buffers_;
  while (!payloads.empty()) {
    // For example, 70 payloads leave in three writes of 32, 32 and 6 frames.
    const std::size_t count = std::min(payloads.size(), max_frames_per_write);
    buffers.clear();
    for (std::size_t i = 0; i < count; ++i) {
      EncodedHeader& header = write_headers_[i];
      header = encode_frame_header(opcode, payloads[i].size());
      buffers.push_back(asio::buffer(header.bytes.data(), header.size));
      buffers.push_back(asio::buffer(payloads[i].data(), payloads[i].size()));
    }
    auto [ec, written] = co_await asio::async_write(socket_, buffers, use_tuple);
    (void)written;
    if (ec) {
      // Batches already written stay sent; the payloads after the failed batch are not sent.
      co_return Error("write failed: " + ec.message());
    }
    payloads = payloads.subspan(count);
  }
  co_return Status{};
}

void Connection::close() noexcept {
  boost::system::error_code ignored;
  // Closing the socket makes a pending read complete with operation_aborted.
  socket_.close(ignored);
}

} // namespace vexlo::ws
