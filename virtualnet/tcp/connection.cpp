#include "virtualnet/tcp/connection.hpp"

#include <algorithm>

namespace vexlo::tcp {
namespace {

using wire::TcpFlags;

// RFC 9293, 3.7.1: the MSS a peer that sends no option takes.
constexpr std::size_t default_mss = 536;
// RFC 7323, 2.3: the largest shift either side may use.
constexpr std::uint8_t max_window_scale = 14;
// Anything above any window: slow start runs until the first loss.
constexpr std::size_t unbounded = std::size_t{1} << 30;

std::size_t segment_length(const wire::TcpRepr& segment, std::size_t payload_len) {
  return payload_len + (segment.flags.has(TcpFlags::syn) ? 1 : 0) +
         (segment.flags.has(TcpFlags::fin) ? 1 : 0);
}

} // namespace

std::string_view to_string(State state) noexcept {
  switch (state) {
  case State::Closed:
    return "CLOSED";
  case State::Listen:
    return "LISTEN";
  case State::SynSent:
    return "SYN-SENT";
  case State::SynReceived:
    return "SYN-RECEIVED";
  case State::Established:
    return "ESTABLISHED";
  case State::FinWait1:
    return "FIN-WAIT-1";
  case State::FinWait2:
    return "FIN-WAIT-2";
  case State::CloseWait:
    return "CLOSE-WAIT";
  case State::Closing:
    return "CLOSING";
  case State::LastAck:
    return "LAST-ACK";
  case State::TimeWait:
    return "TIME-WAIT";
  }
  return "?";
}

std::string_view to_string(CloseReason reason) noexcept {
  switch (reason) {
  case CloseReason::closed:
    return "connection closed";
  case CloseReason::reset:
    return "connection reset by peer";
  case CloseReason::refused:
    return "connection refused";
  case CloseReason::timed_out:
    return "connection timed out";
  }
  return "connection failed";
}

Connection::Connection(const TcpConfig& config, const FourTuple& tuple, SeqNumber iss)
    : config_(config), tuple_(tuple), send_buffer_(config.send_buffer),
      receive_buffer_(config.receive_buffer), data_start_(iss + 1), rtt_(config.rto) {
  snd_.iss = iss;
  snd_.una = iss;
  snd_.nxt = iss;
  snd_.max = iss;
  snd_.mss = std::min<std::size_t>(default_mss, config.mss);
  ssthresh_ = unbounded;
}

Connection Connection::accept(const TcpConfig& config, const FourTuple& tuple,
                              const wire::TcpRepr& syn, SeqNumber iss, Instant now) {
  (void)now;
  Connection c(config, tuple, iss);
  c.state_ = State::SynReceived;
  c.rcv_.irs = SeqNumber(syn.seq_number);
  c.rcv_.nxt = c.rcv_.irs + 1;
  c.take_peer_options(syn);
  // RFC 7323, 2.2: the window of a SYN is never scaled.
  c.snd_.wnd = syn.window;
  c.snd_.wl1 = c.rcv_.irs;
  c.max_snd_wnd_ = c.snd_.wnd;
  c.syn_due_ = true;
  return c;
}

Connection Connection::open(const TcpConfig& config, const FourTuple& tuple, SeqNumber iss,
                            Instant now, Duration timeout) {
  Connection c(config, tuple, iss);
  c.state_ = State::SynSent;
  c.deadline_ = now + timeout;
  c.syn_due_ = true;
  return c;
}

// --- The owner's side ---

bool Connection::synchronized() const noexcept {
  return state_ != State::Closed && state_ != State::Listen && state_ != State::SynSent &&
         state_ != State::SynReceived;
}

std::size_t Connection::send_room() const noexcept {
  const bool open = state_ == State::SynSent || state_ == State::SynReceived ||
                    state_ == State::Established || state_ == State::CloseWait;
  return open && !fin_queued_ ? send_buffer_.free() : 0;
}

std::size_t Connection::send(std::span<const std::uint8_t> bytes) {
  if (send_room() == 0) return 0;
  const std::size_t taken = send_buffer_.push(bytes);
  if (taken > 0) touched();
  return taken;
}

void Connection::consume(std::size_t n) {
  const std::uint32_t before = window_to_advertise();
  const std::uint32_t advertised =
      rcv_.adv > rcv_.nxt ? static_cast<std::uint32_t>(rcv_.adv - rcv_.nxt) : 0;
  receive_buffer_.consume(n);
  // A peer that saw a small window may be waiting for it to open: tell it
  // once the window has grown by enough to be worth a segment.
  const std::uint32_t after = window_to_advertise();
  if (synchronized() && after > before && advertised < receive_buffer_.capacity() / 2 &&
      after - advertised >=
          std::min<std::size_t>(2 * config_.mss, receive_buffer_.capacity() / 2)) {
    ack_due_ = true;
    touched();
  }
}

std::size_t Connection::recv(std::span<std::uint8_t> out) {
  const std::size_t n = receive_buffer_.peek(out);
  consume(n);
  return n;
}

void Connection::close() {
  touched();
  switch (state_) {
  case State::SynSent:
    // Nothing was promised to the peer yet.
    finish(CloseReason::closed);
    return;
  case State::SynReceived:
  case State::Established:
    fin_queued_ = true;
    // From SYN-RECEIVED the FIN waits for the handshake to complete.
    if (state_ == State::Established) state_ = State::FinWait1;
    return;
  case State::CloseWait:
    fin_queued_ = true;
    state_ = State::LastAck;
    return;
  default:
    return; // already closing or closed
  }
}

void Connection::abort() {
  if (state_ == State::Closed) return;
  if (synchronized() || state_ == State::SynReceived) reset_due_ = snd_.nxt;
  state_ = State::Closed;
  close_reason_ = CloseReason::reset;
  timer_.stop();
  delayed_ack_at_.reset();
  deadline_.reset();
  owner_ = nullptr;
  touched();
}

void Connection::finish(CloseReason reason) {
  state_ = State::Closed;
  timer_.stop();
  delayed_ack_at_.reset();
  deadline_.reset();
  if (!close_reason_) {
    close_reason_ = reason;
    events_.closed = true;
  }
}

void Connection::fail(CloseReason reason) {
  if (synchronized() || state_ == State::SynReceived) reset_due_ = snd_.nxt;
  finish(reason);
}

void Connection::take_peer_options(const wire::TcpRepr& syn) {
  snd_.mss = std::min<std::size_t>(syn.options.mss.value_or(default_mss), config_.mss);
  snd_.mss = std::max<std::size_t>(snd_.mss, 1);
  if (syn.options.window_scale) {
    peer_offered_scaling_ = true;
    snd_.scale = std::min(*syn.options.window_scale, max_window_scale);
    while (rcv_.scale < max_window_scale && (receive_buffer_.capacity() >> rcv_.scale) > 0xffff)
      ++rcv_.scale;
  } else {
    // RFC 7323, 1.3: scaling holds only when both sides offered it.
    peer_offered_scaling_ = false;
    snd_.scale = 0;
    rcv_.scale = 0;
  }
  cwnd_ = config_.initial_window_segments * snd_.mss;
}

void Connection::become_established() {
  state_ = State::Established;
  events_.established = true;
  backoffs_ = 0;
  if (fin_queued_) state_ = State::FinWait1;
}

void Connection::enter_time_wait(Instant now) {
  state_ = State::TimeWait;
  timer_.stop();
  deadline_ = now + config_.time_wait;
  if (!close_reason_) {
    close_reason_ = CloseReason::closed;
    events_.closed = true;
  }
}

// --- Segment arrives ---

void Connection::on_segment(const wire::TcpRepr& segment, std::span<const std::uint8_t> payload,
                            Instant now) {
  switch (state_) {
  case State::Closed:
  case State::Listen:
    return; // the layer answers these
  case State::SynSent:
    return on_syn_sent(segment, now);
  default:
    break;
  }
  // Anything from the peer shows it is still there.
  if (state_ == State::FinWait2) deadline_ = now + config_.fin_wait2_timeout;

  const SeqNumber seq(segment.seq_number);
  const TcpFlags flags = segment.flags;

  // SYN-RECEIVED: the peer repeats its SYN because our SYN-ACK was lost.
  if (state_ == State::SynReceived && flags.has(TcpFlags::syn) && !flags.has(TcpFlags::ack) &&
      seq == rcv_.irs) {
    syn_due_ = true;
    return;
  }

  // First: check the sequence number. An unacceptable segment is answered
  // with an ACK (unless it is a RST) and dropped. With a zero window a
  // segment at RCV.NXT still counts for its ACK and RST.
  const std::size_t length = segment_length(segment, payload.size());
  if (!acceptable(seq, length)) {
    // A repeated FIN means our ACK of it was lost: TIME-WAIT starts over
    // (RFC 9293, 3.10.7.4).
    if (state_ == State::TimeWait && flags.has(TcpFlags::fin)) deadline_ = now + config_.time_wait;
    const bool at_edge = seq == rcv_.nxt && receive_buffer_.free() == 0;
    if (!at_edge) {
      if (!flags.has(TcpFlags::rst)) ack_due_ = true;
      return;
    }
    ack_due_ = true;
    payload = {};
  }

  // Second: the RST bit.
  if (flags.has(TcpFlags::rst)) return on_reset();

  // Fourth: a SYN inside the window of a synchronized connection. RFC 5961,
  // 4.2: answer with a challenge ACK; a peer that really restarted resets us
  // with the sequence number the ACK names.
  if (flags.has(TcpFlags::syn)) {
    ack_due_ = true;
    return;
  }

  // Fifth: the ACK field.
  if (!flags.has(TcpFlags::ack)) return;
  if (state_ == State::SynReceived) {
    const SeqNumber ack(segment.ack_number);
    if (!(snd_.una < ack && ack <= snd_.max)) {
      reply_reset_ = ack;
      return;
    }
    become_established();
  }
  if (!on_ack(segment, payload.size(), now)) return;

  switch (state_) {
  case State::FinWait1:
    // Our FIN acknowledged: the peer may still send.
    if (fin_sent() && snd_.una == snd_.max) {
      state_ = State::FinWait2;
      deadline_ = now + config_.fin_wait2_timeout;
    }
    break;
  case State::Closing:
    if (fin_sent() && snd_.una == snd_.max) enter_time_wait(now);
    break;
  case State::LastAck:
    if (fin_sent() && snd_.una == snd_.max) return finish(CloseReason::closed);
    break;
  default:
    break;
  }

  // Seventh: the segment text, taken while the peer may still send.
  if (!payload.empty() &&
      (state_ == State::Established || state_ == State::FinWait1 || state_ == State::FinWait2)) {
    on_text(seq, payload, now);
  }

  // Eighth: the FIN bit, which follows the segment's data.
  if (flags.has(TcpFlags::fin)) on_fin(seq + payload.size(), now);
}

void Connection::on_syn_sent(const wire::TcpRepr& segment, Instant now) {
  const TcpFlags flags = segment.flags;
  const SeqNumber ack(segment.ack_number);
  bool ack_acceptable = false;
  // First: an ACK that does not acknowledge our SYN belongs to an old
  // connection; it gets a reset of its own, unless it is a reset.
  if (flags.has(TcpFlags::ack)) {
    if (ack <= snd_.iss || ack > snd_.max) {
      if (!flags.has(TcpFlags::rst)) reply_reset_ = ack;
      return;
    }
    ack_acceptable = true;
  }
  // Second: a reset that acknowledges our SYN refuses the connection.
  if (flags.has(TcpFlags::rst)) {
    if (ack_acceptable) finish(CloseReason::refused);
    return;
  }
  // Fourth: the peer's SYN.
  if (!flags.has(TcpFlags::syn)) return;
  rcv_.irs = SeqNumber(segment.seq_number);
  rcv_.nxt = rcv_.irs + 1;
  take_peer_options(segment);
  snd_.wnd = segment.window;
  snd_.wl1 = rcv_.irs;
  snd_.wl2 = ack;
  max_snd_wnd_ = snd_.wnd;
  if (ack_acceptable) {
    snd_.una = ack;
    if (snd_.nxt < snd_.una) snd_.nxt = snd_.una;
    deadline_.reset();
    timer_.stop();
    if (rtt_probe_ && rtt_probe_->first <= ack) rtt_.sample(now - rtt_probe_->second);
    rtt_probe_.reset();
    become_established();
    ack_due_ = true;
    return;
  }
  // Both sides opened at once: answer with a SYN-ACK.
  state_ = State::SynReceived;
  deadline_.reset();
  syn_due_ = true;
}

bool Connection::acceptable(SeqNumber seq, std::size_t length) const noexcept {
  const std::size_t window = receive_buffer_.free();
  const SeqNumber right = rcv_.nxt + window;
  if (length == 0) return window == 0 ? seq == rcv_.nxt : rcv_.nxt <= seq && seq < right;
  if (window == 0) return false;
  const SeqNumber last = seq + (length - 1);
  return (rcv_.nxt <= seq && seq < right) || (rcv_.nxt <= last && last < right);
}

void Connection::on_reset() {
  switch (state_) {
  case State::SynReceived:
    // The peer gave up on its own SYN; the owner learns the attempt failed.
  case State::Established:
  case State::FinWait1:
  case State::FinWait2:
  case State::CloseWait:
    return finish(CloseReason::reset);
  case State::Closing:
  case State::LastAck:
    return finish(CloseReason::reset);
  case State::TimeWait:
    // RFC 1337's hazard: a reset must not cut TIME-WAIT short elsewhere, but
    // here nothing else can reuse the pair before it ends; end quietly.
    state_ = State::Closed;
    deadline_.reset();
    return;
  default:
    return;
  }
}

bool Connection::on_ack(const wire::TcpRepr& segment, std::size_t payload_len, Instant now) {
  const SeqNumber seq(segment.seq_number);
  const SeqNumber ack(segment.ack_number);
  // An ACK for something not yet sent: acknowledge and drop.
  if (ack > snd_.max) {
    ack_due_ = true;
    return false;
  }
  const std::uint32_t window = std::uint32_t{segment.window} << snd_.scale;
  bool window_changed = false;
  // Take the window from the newest segment only (SND.WL1, SND.WL2).
  if (ack >= snd_.una && (snd_.wl1 < seq || (snd_.wl1 == seq && snd_.wl2 <= ack))) {
    window_changed = snd_.wnd != window;
    snd_.wnd = window;
    snd_.wl1 = seq;
    snd_.wl2 = ack;
    max_snd_wnd_ = std::max<std::size_t>(max_snd_wnd_, window);
  }
  if (ack < snd_.una) return true; // an old ACK; its data may still be new
  if (ack == snd_.una) {
    // RFC 5681, 2: a duplicate ACK carries nothing else and finds data in flight.
    if (payload_len == 0 && !segment.flags.has(TcpFlags::fin) && !window_changed &&
        snd_.max > snd_.una) {
      on_duplicate_ack();
    }
    if (timer_.kind() == RetransmitTimer::Kind::probe && snd_.wnd > 0) timer_.stop();
    if (timer_.kind() == RetransmitTimer::Kind::probe) backoffs_ = 0; // the peer is alive
    return true;
  }
  on_new_ack(ack, now);
  return true;
}

void Connection::on_new_ack(SeqNumber ack, Instant now) {
  std::size_t acked = static_cast<std::size_t>(ack - snd_.una);
  // The SYN and the FIN take a number each but no place in the buffer.
  std::size_t data = acked;
  if (snd_.una == snd_.iss && data > 0) --data;
  if (fin_queued_ && ack == fin_seq() + 1 && data > 0) --data;
  data = std::min(data, send_buffer_.size());
  send_buffer_.consume(data);
  data_start_ += data;
  snd_.una = ack;
  if (snd_.nxt < snd_.una) snd_.nxt = snd_.una;
  backoffs_ = 0;
  if (data > 0) events_.writable = true;

  if (rtt_probe_ && rtt_probe_->first <= ack) {
    rtt_.sample(now - rtt_probe_->second);
    rtt_probe_.reset();
  }

  // Congestion control (RFC 5681, 3.1; RFC 6582, 3.2).
  if (recover_) {
    if (ack > *recover_ || ack == *recover_) {
      cwnd_ = std::max(std::min(ssthresh_, flight() + snd_.mss), snd_.mss);
      recover_.reset();
    } else {
      // A partial ACK: the next hole is lost too; resend it and deflate.
      front_due_ = true;
      cwnd_ = cwnd_ > acked ? cwnd_ - acked + snd_.mss : snd_.mss;
    }
  } else if (cwnd_ < ssthresh_) {
    cwnd_ += std::min(acked, snd_.mss);
  } else {
    cwnd_ += std::max<std::size_t>(1, snd_.mss * snd_.mss / std::max<std::size_t>(cwnd_, 1));
  }
  duplicate_acks_ = 0;

  if (snd_.una == snd_.max) {
    timer_.stop();
  } else {
    timer_.set_for_retransmit(now + rtt_.rto());
  }
}

void Connection::on_duplicate_ack() {
  ++duplicate_acks_;
  if (recover_) {
    cwnd_ += snd_.mss; // each duplicate means a segment left the network
    return;
  }
  if (duplicate_acks_ != 3) return;
  // Fast retransmit, then NewReno fast recovery.
  ssthresh_ = std::max(flight() / 2, 2 * snd_.mss);
  cwnd_ = ssthresh_ + 3 * snd_.mss;
  recover_ = snd_.max;
  front_due_ = true;
  rtt_probe_.reset();
}

void Connection::on_text(SeqNumber seq, std::span<const std::uint8_t> payload, Instant now) {
  // Trim what was already received.
  if (seq < rcv_.nxt) {
    const auto skip = static_cast<std::size_t>(rcv_.nxt - seq);
    if (skip >= payload.size()) {
      ack_due_ = true; // a duplicate: the peer missed our ACK
      return;
    }
    payload = payload.subspan(skip);
    seq = rcv_.nxt;
  }
  const auto offset = static_cast<std::size_t>(seq - rcv_.nxt);
  const bool filled_gap = offset == 0 && receive_buffer_.has_gaps();
  const std::size_t advanced = receive_buffer_.write(offset, payload);
  if (advanced == 0) {
    // Out of order, or no room: tell the peer what we still miss at once.
    ack_due_ = true;
    return;
  }
  rcv_.nxt += advanced;
  events_.readable = true;
  if (peer_fin_ && *peer_fin_ == rcv_.nxt) on_fin(*peer_fin_, now);
  if (filled_gap || advanced < payload.size()) {
    ack_due_ = true;
    return;
  }
  // Delayed ACK: every second full-sized segment at once (RFC 5681, 4.2).
  if (payload.size() >= snd_.mss) ++unacked_segments_;
  if (unacked_segments_ >= 2) {
    ack_due_ = true;
  } else if (!delayed_ack_at_) {
    delayed_ack_at_ = now + config_.delayed_ack;
  }
}

void Connection::on_fin(SeqNumber fin_seq_number, Instant now) {
  if (fin_received_) {
    // A repeated FIN: our ACK was lost. TIME-WAIT starts over (RFC 9293, 3.10.7.4).
    ack_due_ = true;
    if (state_ == State::TimeWait) deadline_ = now + config_.time_wait;
    return;
  }
  if (fin_seq_number != rcv_.nxt) {
    // Data before the FIN is missing: remember it until the gap fills.
    if (fin_seq_number > rcv_.nxt) peer_fin_ = fin_seq_number;
    ack_due_ = true;
    return;
  }
  peer_fin_.reset();
  fin_received_ = true;
  rcv_.nxt += 1;
  ack_due_ = true;
  events_.readable = true;
  switch (state_) {
  case State::SynReceived:
  case State::Established:
    state_ = State::CloseWait;
    break;
  case State::FinWait1:
    // Our FIN acknowledged too means both are done; otherwise both closed at once.
    if (fin_sent() && snd_.una == snd_.max) {
      enter_time_wait(now);
    } else {
      state_ = State::Closing;
    }
    break;
  case State::FinWait2:
    enter_time_wait(now);
    break;
  default:
    break;
  }
}

// --- Timers ---

std::optional<Instant> Connection::poll_at() const noexcept {
  std::optional<Instant> next = timer_.poll_at();
  for (const auto& candidate : {delayed_ack_at_, deadline_}) {
    if (candidate && (!next || *candidate < *next)) next = candidate;
  }
  return next;
}

void Connection::poll(Instant now) {
  if (deadline_ && now >= *deadline_) {
    deadline_.reset();
    if (state_ == State::TimeWait) {
      state_ = State::Closed;
      return;
    }
    if (state_ == State::SynSent) return finish(CloseReason::timed_out);
    // The peer fell silent without its FIN: give up rather than wait forever.
    if (state_ == State::FinWait2) return fail(CloseReason::timed_out);
  }
  if (delayed_ack_at_ && now >= *delayed_ack_at_) {
    delayed_ack_at_.reset();
    ack_due_ = true;
  }
  if (!timer_.expired(now)) return;

  if (++backoffs_ > config_.max_retransmits) return fail(CloseReason::timed_out);
  rtt_.back_off();
  rtt_probe_.reset();
  if (timer_.kind() == RetransmitTimer::Kind::probe) {
    probe_due_ = true;
    timer_.set_for_probe(now + rtt_.rto());
    return;
  }
  timer_.set_for_retransmit(now + rtt_.rto());
  if (state_ == State::SynSent || state_ == State::SynReceived) {
    syn_due_ = true;
    return;
  }
  // RFC 5681, 3.1 (equation 4) and RFC 6298, 5.4: start over from the
  // oldest unacknowledged byte with one segment.
  ssthresh_ = std::max(flight() / 2, 2 * snd_.mss);
  cwnd_ = snd_.mss;
  recover_.reset();
  duplicate_acks_ = 0;
  snd_.nxt = snd_.una;
}

} // namespace vexlo::tcp
