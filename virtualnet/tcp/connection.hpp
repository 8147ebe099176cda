// One TCP connection of the gateway host: its control block and its state
// machine (RFC 9293, which restates RFC 793; the "segment arrives" steps
// below are that text's numbered steps).
//
// Theory of Operation
//
// A `Connection` is pure: it never reads a clock or touches a socket. The
// layer that owns it (tcp_layer.hpp) feeds it segments and timer ticks with
// the current time, and drains what it wants to send through `dispatch`,
// which writes segments into a `SegmentSink`. What the owner of the
// connection must learn of (established, readable, writable, closed) is
// collected as events and delivered by the layer once the connection is in a
// consistent state again, so an owner's reaction never runs inside the
// state machine.
//
// Sending. The owner appends bytes to a bounded send buffer; `send` takes
// only what fits, and `on_writable` tells the owner when acknowledgments made
// room: that is the backpressure towards the owner's source. Segments leave
// within the peer's window and the congestion window (RFC 5681, with the
// NewReno recovery of RFC 6582): slow start from ten segments (RFC 6928),
// fast retransmit on the third duplicate ACK, and go-back-N from the oldest
// unacknowledged byte when the retransmission timer (RFC 6298) expires. A
// peer's zero window is probed with a segment one byte below SND.UNA, which
// the peer answers with its current window. After `max_retransmits` timer
// expiries in a row without progress the connection gives up with a reset.
//
// Receiving. Data lands in a bounded receive buffer, in order or out of
// order (receive_buffer.hpp); the window advertised is its free room,
// scaled (RFC 7323) when the peer offered scaling, and never shrinks nor
// grows by slivers (receiver side of RFC 1122, 4.2.3.3). Every second
// full-sized segment is acknowledged at once, others after `delayed_ack`;
// out-of-order data, the filling of a gap and a FIN are acknowledged at once,
// so the peer's fast retransmit works. When the owner reads enough to reopen
// a small window, a window update goes out without waiting for data.
//
// Lost segments of any kind cost time, never bytes: every byte stays in the
// send buffer until it is acknowledged.
#pragma once

#include "virtualnet/stack/instant.hpp"
#include "virtualnet/tcp/receive_buffer.hpp"
#include "virtualnet/tcp/ring_buffer.hpp"
#include "virtualnet/tcp/rtt.hpp"
#include "virtualnet/tcp/seq.hpp"
#include "virtualnet/tcp/tcp_types.hpp"
#include "virtualnet/wire/tcp.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace vexlo::tcp {

using stack::Instant;

/// Where a connection's segments go: the layer, which wraps them in IPv4.
class SegmentSink {
public:
  virtual ~SegmentSink() = default;
  /// Sends one segment of `tuple` whose data is `first` followed by `second`.
  /// The spans are valid only during the call.
  virtual void send_segment(const FourTuple& tuple, const wire::TcpRepr& header,
                            std::span<const std::uint8_t> first,
                            std::span<const std::uint8_t> second) = 0;
};

class Connection;

/// The owner of a connection: told what happened, always after the
/// connection's state is consistent again, and free to call back into it.
class ConnectionObserver {
public:
  virtual ~ConnectionObserver() = default;
  /// The handshake completed.
  virtual void on_established(Connection& connection) { (void)connection; }
  /// In-order bytes, or the peer's FIN (`at_eof`), wait to be read.
  virtual void on_readable(Connection& connection) { (void)connection; }
  /// Acknowledgments made room in the send buffer.
  virtual void on_writable(Connection& connection) { (void)connection; }
  /// The connection ended; the last event. The connection is freed when this returns.
  virtual void on_closed(Connection& connection, CloseReason reason) = 0;
};

/// Told when an owner's call changed a connection, so its layer sends and
/// re-times it on the next flush.
class TouchListener {
public:
  virtual ~TouchListener() = default;
  /// `connection` has something to send or a new deadline.
  virtual void touch(Connection& connection) = 0;
};

/// The send sequence variables (RFC 9293, 3.3.1).
struct SendSequence {
  SeqNumber una;        ///< SND.UNA: oldest unacknowledged number
  SeqNumber nxt;        ///< SND.NXT: next number to send
  SeqNumber max;        ///< highest number sent so far, past any go-back-N rewind
  std::uint32_t wnd{};  ///< SND.WND, scaled
  SeqNumber wl1;        ///< SND.WL1: segment sequence number of the last window update
  SeqNumber wl2;        ///< SND.WL2: segment acknowledgment number of the last window update
  SeqNumber iss;        ///< ISS
  std::uint8_t scale{}; ///< Snd.Wind.Shift (RFC 7323)
  std::size_t mss{};    ///< largest segment the peer takes
};

/// The receive sequence variables (RFC 9293, 3.3.1).
struct ReceiveSequence {
  SeqNumber nxt;        ///< RCV.NXT: next number expected
  SeqNumber adv;        ///< right edge of the window last advertised
  SeqNumber irs;        ///< IRS
  std::uint8_t scale{}; ///< Rcv.Wind.Shift (RFC 7323)
};

/// One connection's control block and state machine.
class Connection {
public:
  /// A connection for a SYN that its owner accepted: SYN-RECEIVED, with a
  /// SYN-ACK to send.
  static Connection accept(const TcpConfig& config, const FourTuple& tuple,
                           const wire::TcpRepr& syn, SeqNumber iss, Instant now);
  /// An active open: SYN-SENT, with a SYN to send; gives up at `now + timeout`.
  static Connection open(const TcpConfig& config, const FourTuple& tuple, SeqNumber iss,
                         Instant now, Duration timeout);

  // --- For the owner ---

  /// The RFC 793 state.
  [[nodiscard]] State state() const noexcept { return state_; }
  /// The two ends.
  [[nodiscard]] const FourTuple& tuple() const noexcept { return tuple_; }

  /// Appends up to all of `bytes` to the send buffer; returns how many it took.
  /// Takes nothing once the owner closed or the connection is gone.
  std::size_t send(std::span<const std::uint8_t> bytes);
  /// Room in the send buffer, or zero when sending is over.
  [[nodiscard]] std::size_t send_room() const noexcept;
  /// Bytes sent or waiting to be sent that the peer has not acknowledged.
  [[nodiscard]] std::size_t unacknowledged() const noexcept { return send_buffer_.size(); }

  /// In-order bytes waiting to be read.
  [[nodiscard]] std::size_t readable() const noexcept { return receive_buffer_.readable(); }
  /// The readable bytes at the front that lie in one piece.
  [[nodiscard]] std::span<const std::uint8_t> read_piece() const noexcept {
    return receive_buffer_.front_piece();
  }
  /// Marks `n` readable bytes as read, reopening the window.
  void consume(std::size_t n);
  /// Reads up to `out.size()` bytes; returns how many.
  std::size_t recv(std::span<std::uint8_t> out);
  /// True when the peer sent its FIN and every byte before it has been read.
  [[nodiscard]] bool at_eof() const noexcept { return fin_received_ && readable() == 0; }

  /// Ends the sending direction: a FIN follows the bytes already queued.
  void close();
  /// Resets the connection at once; queued bytes are dropped and no event follows.
  void abort();

  // --- For the layer ---

  /// Handles one segment of this connection ("segment arrives").
  void on_segment(const wire::TcpRepr& segment, std::span<const std::uint8_t> payload, Instant now);
  /// Sends everything that is due now.
  void dispatch(Instant now, SegmentSink& sink);
  /// When `poll` is next due.
  [[nodiscard]] std::optional<Instant> poll_at() const noexcept;
  /// Runs the timers due at `now`.
  void poll(Instant now);

  /// Takes the events collected since the last call.
  [[nodiscard]] Events take_events() noexcept { return std::exchange(events_, Events{}); }
  /// True once the connection is over and holds nothing the peer may still need.
  [[nodiscard]] bool finished() const noexcept { return state_ == State::Closed; }
  /// Why the connection ended, once it has.
  [[nodiscard]] std::optional<CloseReason> close_reason() const noexcept { return close_reason_; }

  /// The send variables, for inspection.
  [[nodiscard]] const SendSequence& snd() const noexcept { return snd_; }
  /// The receive variables, for inspection.
  [[nodiscard]] const ReceiveSequence& rcv() const noexcept { return rcv_; }
  /// Congestion window in bytes, for inspection.
  [[nodiscard]] std::size_t cwnd() const noexcept { return cwnd_; }
  /// The round-trip estimator, for inspection.
  [[nodiscard]] const RttEstimator& rtt() const noexcept { return rtt_; }

private:
  friend class TcpLayer;

  Connection(const TcpConfig& config, const FourTuple& tuple, SeqNumber iss);
  void touched() {
    if (touch_ != nullptr) touch_->touch(*this);
  }

  // Input, step by step.
  void on_syn_sent(const wire::TcpRepr& segment, Instant now);
  [[nodiscard]] bool acceptable(SeqNumber seq, std::size_t length) const noexcept;
  void on_reset();
  [[nodiscard]] bool on_ack(const wire::TcpRepr& segment, std::size_t payload_len, Instant now);
  void on_new_ack(SeqNumber ack, Instant now);
  void on_duplicate_ack();
  void on_text(SeqNumber seq, std::span<const std::uint8_t> payload, Instant now);
  void on_fin(SeqNumber fin_seq, Instant now);
  void take_peer_options(const wire::TcpRepr& syn);
  void become_established();
  void enter_time_wait(Instant now);
  void finish(CloseReason reason);
  void fail(CloseReason reason);

  // Output.
  void send_syn(SegmentSink& sink, bool with_ack);
  bool send_data(Instant now, SegmentSink& sink);
  void send_front_again(Instant now, SegmentSink& sink);
  void send_control(SegmentSink& sink, SeqNumber seq, std::uint8_t flags);
  void emit(SegmentSink& sink, wire::TcpRepr& header, std::size_t offset, std::size_t length);
  [[nodiscard]] std::uint16_t window_field() noexcept;
  [[nodiscard]] std::uint32_t window_to_advertise() const noexcept;
  void arm_after_send(Instant now);

  // Sequence bookkeeping.
  [[nodiscard]] bool synchronized() const noexcept;
  [[nodiscard]] SeqNumber fin_seq() const noexcept { return data_start_ + send_buffer_.size(); }
  [[nodiscard]] bool fin_sent() const noexcept { return fin_queued_ && snd_.max > fin_seq(); }
  [[nodiscard]] std::size_t unsent() const noexcept;
  [[nodiscard]] std::size_t flight() const noexcept {
    return static_cast<std::size_t>(snd_.max - snd_.una);
  }

  TcpConfig config_;
  FourTuple tuple_;
  State state_ = State::Closed;
  SendSequence snd_;
  ReceiveSequence rcv_;
  RingBuffer send_buffer_;
  ReceiveBuffer receive_buffer_;
  SeqNumber data_start_;                  // number of the send buffer's first byte
  bool fin_queued_ = false;               // the owner closed; FIN follows the data
  bool fin_received_ = false;             // the peer's FIN was taken in order
  std::optional<SeqNumber> peer_fin_;     // a FIN that arrived ahead of missing data
  bool peer_offered_scaling_ = false;     // window scaling in use both ways
  bool syn_due_ = false;                  // SYN or SYN-ACK to (re)send
  bool ack_due_ = false;                  // an ACK must go out now
  bool probe_due_ = false;                // a zero-window probe must go out now
  bool front_due_ = false;                // fast retransmit of the oldest segment
  std::optional<SeqNumber> reset_due_;    // a RST to send, with this sequence number
  std::optional<SeqNumber> reply_reset_;  // a RST answering an unacceptable ACK (no ACK bit)
  std::size_t unacked_segments_ = 0;      // full segments received since the last ACK
  RetransmitTimer timer_;                 // retransmission or persist timer
  std::optional<Instant> delayed_ack_at_; // when the delayed ACK is due
  std::optional<Instant> deadline_; // TIME-WAIT's end, the active open's or FIN-WAIT-2's limit
  unsigned backoffs_ = 0;           // timer expiries in a row without progress
  RttEstimator rtt_;                // RFC 6298 state
  std::optional<std::pair<SeqNumber, Instant>> rtt_probe_; // a timed segment's end and send time
  std::size_t cwnd_ = 0;                                   // congestion window
  std::size_t ssthresh_ = 0;                               // slow-start threshold
  unsigned duplicate_acks_ = 0;                            // duplicate ACKs in a row
  std::optional<SeqNumber> recover_;                       // NewReno: SND.MAX when recovery began
  std::size_t max_snd_wnd_ = 0;                            // largest window the peer offered
  std::optional<CloseReason> close_reason_;
  Events events_;

  // The layer's bookkeeping.
  ConnectionObserver* owner_ = nullptr; // null once told of the end
  TouchListener* touch_ = nullptr;      // the layer, for owners' calls
  bool queued_ = false;                 // in the layer's list of changed connections
  std::optional<Instant> indexed_at_;   // its key in the layer's timer index
};

} // namespace vexlo::tcp
