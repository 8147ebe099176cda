// One upgraded client connection: the message reader and the frame sender.
//
// Theory of operation: a connection has exactly one reader (the pump that
// calls `read_message`) and any number of writers (the pumps that send frames,
// and the reader itself when it answers a ping or a close). Every frame leaves
// under the connection write lock, an asynchronous FIFO lock held for one
// whole frame or batch of frames, so frames never interleave on the socket
// however many writers wait. Reads take up to 64 KiB at a time, and a batch of
// frames leaves in one gather write, so a busy link costs a system call per
// many frames rather than per frame. The lock is never held while reading. The lock queues waiters
// instead of blocking: one io_context on one thread runs every connection.
//
// All framing decisions are the `MessageAssembler`'s; this class only moves
// bytes between it and the socket.
#pragma once

#include "pkg/base/error.hpp"
#include "pkg/websocket/assembler.hpp"
#include "pkg/websocket/frame.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexlo::ws {

/// One upgraded client connection: the socket, its remote address text, the bytes already read past
/// the upgrade request, and the connection write lock (an async serialisation — never a blocking
/// mutex; one io_context on one thread runs everything, but waiters must queue in order).
///
/// The connection must outlive every operation started on it.
class Connection {
public:
  /// Takes over an upgraded socket. `pending_input` holds bytes that arrived behind the upgrade
  /// request; they are read before anything else on the socket.
  Connection(boost::asio::ip::tcp::socket socket, std::string remote_address,
             std::vector<std::uint8_t> pending_input = {});
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// The client's address as "ip:port", for console lines.
  const std::string& remote_address() const noexcept { return remote_address_; }
  /// The underlying socket.
  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

  /// Reads the next data message; control frames are answered on the way (under the write lock).
  /// Only one read may be pending at a time. Once a read has failed, every later one fails too.
  boost::asio::awaitable<Result<Message>> read_message();

  /// The next data message when the bytes already read hold one whole, without reading or
  /// waiting; nothing otherwise. Anything else the input calls for (a ping to answer, a close,
  /// a violation) is left for the next `read_message`, in its place in the order.
  std::optional<Message> take_buffered_message();

  /// Writes one final unmasked frame under the write lock; header and payload leave in ONE
  /// gather write. `payload` must stay valid until the returned awaitable completes.
  boost::asio::awaitable<Status> send_frame(Opcode opcode, std::span<const std::uint8_t> payload);

  /// Writes one final unmasked frame per payload, in order, under one hold of the write lock
  /// and in as few gather writes as the system takes (`max_frames_per_write` frames each).
  /// The payloads must stay valid until the returned awaitable completes.
  boost::asio::awaitable<Status>
  send_frames(Opcode opcode, std::span<const std::span<const std::uint8_t>> payloads);

  /// Most frames `send_frames` puts in one system call: two buffers each.
  static constexpr std::size_t max_frames_per_write = 32;

  /// Closes the socket; harmless when already closed; makes a pending read fail.
  void close() noexcept;

private:
  // A channel with room for one token: sending the token takes the lock, receiving it
  // releases the lock and admits the longest-waiting sender.
  using WriteLock = boost::asio::experimental::channel<void(boost::system::error_code)>;

  boost::asio::ip::tcp::socket socket_;
  std::string remote_address_;
  MessageAssembler assembler_;
  WriteLock write_lock_;
  std::optional<Error> read_failure_; // sticky: a connection does not recover from a failed read
  // Used under the write lock, and kept from one write to the next.
  std::array<EncodedHeader, max_frames_per_write> write_headers_;
  std::vector<boost::asio::const_buffer> write_buffers_;
  std::optional<AssemblerEvent> held_event_; // taken by `take_buffered_message`, not a message
  // Large enough that one read takes every frame a busy page has sent.
  std::vector<std::uint8_t> read_buffer_ = std::vector<std::uint8_t>(64 * 1024);
};

} // namespace vexlo::ws
