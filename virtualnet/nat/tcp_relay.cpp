#include "virtualnet/nat/tcp_relay.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace vexlo::nat {
namespace {

// A transfer that filled its buffer suggests more is waiting: the next one
// may take twice as much.
void grow_if_filled(std::vector<std::uint8_t>& buffer, std::size_t moved) {
  if (moved == buffer.size() && buffer.size() < TcpRelay::max_buffer_size) {
    buffer.resize(buffer.size() * 2);
  }
}

} // namespace

TcpRelay::TcpRelay(boost::asio::ip::tcp::socket socket, Hooks hooks)
    : socket_(std::move(socket)), hooks_(std::move(hooks)), from_socket_(initial_buffer_size),
      to_socket_(initial_buffer_size) {}

void TcpRelay::start(tcp::Connection& connection, bool established) {
  connection_ = &connection;
  established_ = established;
  read_socket();
}

void TcpRelay::flush() {
  if (!in_event_ && hooks_.flush) hooks_.flush();
}

// --- Computer → device ---

void TcpRelay::read_socket() {
  if (reading_ || socket_eof_ || connection_ == nullptr) return;
  const std::size_t room = std::min(connection_->send_room(), from_socket_.size());
  if (room == 0) return; // `on_writable` resumes
  reading_ = true;
  socket_.async_read_some(
      boost::asio::buffer(from_socket_.data(), room),
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->on_socket_read(ec, n);
      });
}

void TcpRelay::on_socket_read(const boost::system::error_code& ec, std::size_t n) {
  reading_ = false;
  if (connection_ == nullptr) return finish_if_done();
  if (ec == boost::asio::error::eof) {
    socket_eof_ = true;
    connection_->close();
    flush();
    return finish_if_done();
  }
  if (ec) return fail();
  // The read asked for no more than the send buffer's room.
  connection_->send(std::span(from_socket_.data(), n));
  grow_if_filled(from_socket_, n);
  flush();
  read_socket();
}

void TcpRelay::on_writable(tcp::Connection&) {
  in_event_ = true;
  read_socket();
  in_event_ = false;
}

// --- Device → computer ---

void TcpRelay::write_socket() {
  if (writing_) return;
  std::size_t n = 0;
  if (connection_ != nullptr) {
    n = connection_->recv(to_socket_);
  } else {
    n = std::min(leftover_.size(), to_socket_.size());
    std::copy_n(leftover_.begin(), n, to_socket_.begin());
    leftover_.erase(leftover_.begin(), leftover_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (n == 0) {
    const bool device_done = connection_ != nullptr ? connection_->at_eof() : device_finished_;
    if (device_done && !shut_down_ && socket_.is_open()) {
      shut_down_ = true;
      boost::system::error_code ignored;
      socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    }
    return;
  }
  writing_ = true;
  // Grown after the write completes: the write reads from the buffer until then.
  boost::asio::async_write(
      socket_, boost::asio::buffer(to_socket_.data(), n),
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->on_socket_written(ec, n);
      });
  // Reading made room in the receive window.
  flush();
}

void TcpRelay::on_socket_written(const boost::system::error_code& ec, std::size_t n) {
  writing_ = false;
  if (ec) return fail();
  grow_if_filled(to_socket_, n);
  write_socket();
  if (connection_ == nullptr) finish_if_done();
}

void TcpRelay::on_readable(tcp::Connection&) {
  in_event_ = true;
  write_socket();
  in_event_ = false;
}

// --- Both ---

void TcpRelay::on_established(tcp::Connection&) {
  established_ = true;
}

void TcpRelay::on_closed(tcp::Connection&, tcp::CloseReason reason) {
  in_event_ = true;
  if (!established_ && hooks_.not_established) hooks_.not_established(reason);
  if (reason == tcp::CloseReason::closed) {
    // Both FINs are through, but bytes before the device's FIN may still
    // wait for the socket: they go on from here, the connection being gone.
    tcp::Connection& connection = *connection_;
    leftover_.resize(connection.readable());
    leftover_.resize(connection.recv(leftover_));
    device_finished_ = true;
    connection_ = nullptr;
    write_socket();
  } else {
    connection_ = nullptr;
    leftover_.clear();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  in_event_ = false;
  finish_if_done();
}

void TcpRelay::fail() {
  leftover_.clear();
  if (connection_ != nullptr) {
    tcp::Connection* connection = std::exchange(connection_, nullptr);
    connection->abort();
    flush();
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
  finish_if_done();
}

void TcpRelay::finish_if_done() {
  if (finished_ || connection_ != nullptr || writing_ || !leftover_.empty()) return;
  boost::system::error_code ignored;
  if (!shut_down_) socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored); // also ends a read in flight
  if (reading_) return;   // its handler comes back here
  finished_ = true;
  if (hooks_.done) {
    // Not from inside our own call chain: the owner's reference may be the last.
    boost::asio::post(socket_.get_executor(),
                      [self = shared_from_this()] { self->hooks_.done(self); });
  }
}

} // namespace vexlo::nat
