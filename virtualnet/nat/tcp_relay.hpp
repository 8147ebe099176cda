// One relayed TCP connection: a socket of the computer on one side, a
// connection of the gateway host's TCP on the other.
//
// Theory of Operation
//
// Bytes move as they arrive, each way through a buffer of the relay's own
// that starts small and doubles whenever one transfer fills it, up to a
// bound, so a quiet connection costs little and a bulk one moves large
// pieces; and only while the other side has room: the computer's socket is read
// only while the device connection's send buffer has space (`on_writable`
// resumes it), and the device connection is read only while no write to the
// computer's socket is in flight, so a slow reader on either side closes the
// window the writer sees instead of growing our memory.
//
// Each direction ends on its own. The device's FIN, once every byte before
// it reached the socket, shuts down the socket's sending side; the
// computer's end of stream becomes our FIN to the device after the bytes
// queued before it. The other direction keeps flowing until it ends too, so
// a client that half-closes after its request still gets the response. A
// failure on either side, or a reset, ends both at once.
//
// Everything runs on the network thread. Calls into the connection made from
// the socket's completion handlers are followed by the network's flush;
// calls made inside the connection's events are not (the layer is flushing
// already). The relay keeps itself alive through its handlers and its owner's
// set, and tells the owner when it is over.
#pragma once

#include "virtualnet/tcp/connection.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vexlo::nat {

/// Relays one TCP connection between the computer and a device.
class TcpRelay final : public tcp::ConnectionObserver,
                       public std::enable_shared_from_this<TcpRelay> {
public:
  /// What the relay needs from its owner.
  struct Hooks {
    /// Flushes the TCP layer and re-arms the network's timer.
    std::function<void()> flush;
    /// The relay is over; the owner drops its reference.
    std::function<void(const std::shared_ptr<TcpRelay>&)> done;
    /// The device connection ended before its handshake completed.
    std::function<void(tcp::CloseReason)> not_established;
  };

  /// Bytes each direction's buffer holds at first.
  static constexpr std::size_t initial_buffer_size = 4 * 1024;
  /// Bytes each direction's buffer may grow to.
  static constexpr std::size_t max_buffer_size = 64 * 1024;

  /// A relay for the connected `socket`.
  TcpRelay(boost::asio::ip::tcp::socket socket, Hooks hooks);

  /// Ties the relay to its device-side connection, which reports to it from
  /// now on, and starts reading the computer's side. Bytes read before the
  /// device side is established wait in its send buffer.
  void start(tcp::Connection& connection, bool established);

  void on_established(tcp::Connection& connection) override;
  void on_readable(tcp::Connection& connection) override;
  void on_writable(tcp::Connection& connection) override;
  void on_closed(tcp::Connection& connection, tcp::CloseReason reason) override;

private:
  void read_socket();
  void on_socket_read(const boost::system::error_code& ec, std::size_t n);
  void write_socket();
  void on_socket_written(const boost::system::error_code& ec, std::size_t n);
  void fail();
  void flush();
  void finish_if_done();

  boost::asio::ip::tcp::socket socket_;
  Hooks hooks_;
  tcp::Connection* connection_ = nullptr; // null once it is over
  std::vector<std::uint8_t> from_socket_;
  std::vector<std::uint8_t> to_socket_;
  std::vector<std::uint8_t> leftover_; // the device's last bytes, after its connection ended
  bool established_ = false;
  bool reading_ = false;         // a socket read in flight
  bool writing_ = false;         // a socket write in flight
  bool socket_eof_ = false;      // the computer's side finished sending
  bool shut_down_ = false;       // the device's FIN passed on to the socket
  bool device_finished_ = false; // the device's FIN arrived before its connection ended
  bool in_event_ = false;        // inside one of the connection's events
  bool finished_ = false;
};

} // namespace vexlo::nat
