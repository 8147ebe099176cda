// The sending half of `Connection`: what goes out, and when.
#include "virtualnet/tcp/connection.hpp"

#include <algorithm>

namespace vexlo::tcp {
namespace {

using wire::TcpFlags;

} // namespace

std::size_t Connection::unsent() const noexcept {
  if (snd_.nxt < data_start_) return send_buffer_.size();
  const auto offset = static_cast<std::size_t>(snd_.nxt - data_start_);
  return offset < send_buffer_.size() ? send_buffer_.size() - offset : 0;
}

std::uint32_t Connection::window_to_advertise() const noexcept {
  const std::size_t free = receive_buffer_.free();
  const std::size_t capacity = receive_buffer_.capacity();
  const std::size_t limit = peer_offered_scaling_ ? std::size_t{0xffff} << rcv_.scale : 0xffff;
  const std::size_t offered =
      rcv_.adv > rcv_.nxt ? static_cast<std::size_t>(rcv_.adv - rcv_.nxt) : 0;
  std::size_t window = std::min(free, limit);
  // Receiver-side silly window avoidance: move the right edge only by a
  // worthwhile step, and never back.
  if (window > offered && window - offered < std::min<std::size_t>(capacity / 2, config_.mss))
    window = offered;
  // While a gap is open every ACK repeats the same window, so the peer
  // counts them as duplicates and retransmits the missing segment at once
  // (an ACK with a new window is a window update, not a duplicate).
  if (receive_buffer_.has_gaps() && window > offered) window = offered;
  return static_cast<std::uint32_t>(std::max(window, std::min(offered, free)));
}

std::uint16_t Connection::window_field() noexcept {
  const std::uint32_t window = window_to_advertise();
  const auto field =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(window >> rcv_.scale, 0xffff));
  // The peer's right edge is what the field says, after the shift.
  const SeqNumber edge = rcv_.nxt + (std::size_t{field} << rcv_.scale);
  if (edge > rcv_.adv) rcv_.adv = edge;
  return field;
}

void Connection::emit(SegmentSink& sink, wire::TcpRepr& header, std::size_t offset,
                      std::size_t length) {
  header.source_port = tuple_.local.port;
  header.destination_port = tuple_.remote.port;
  if (header.flags.has(TcpFlags::ack)) {
    header.ack_number = rcv_.nxt.value();
    header.window = window_field();
    // Any segment with an ACK carries everything a pending ACK would.
    ack_due_ = false;
    unacked_segments_ = 0;
    delayed_ack_at_.reset();
  }
  if (length == 0) return sink.send_segment(tuple_, header, {}, {});
  const auto [first, second] = send_buffer_.pieces(offset, length);
  sink.send_segment(tuple_, header, first, second);
}

void Connection::send_control(SegmentSink& sink, SeqNumber seq, std::uint8_t flags) {
  wire::TcpRepr header;
  header.seq_number = seq.value();
  header.flags = TcpFlags(flags);
  emit(sink, header, 0, 0);
}

void Connection::send_syn(SegmentSink& sink, bool with_ack) {
  wire::TcpRepr header;
  header.seq_number = snd_.iss.value();
  header.flags = TcpFlags(with_ack ? TcpFlags::syn | TcpFlags::ack : TcpFlags::syn);
  header.options.mss = config_.mss;
  // Scaling is offered in a SYN, and in a SYN-ACK only when the peer offered it.
  if (!with_ack) {
    while (rcv_.scale < 14 && (receive_buffer_.capacity() >> rcv_.scale) > 0xffff)
      ++rcv_.scale;
  }
  if (!with_ack || peer_offered_scaling_) header.options.window_scale = rcv_.scale;
  if (with_ack) {
    header.ack_number = rcv_.nxt.value();
    // RFC 7323, 2.2: the window of a SYN is never scaled.
    header.window =
        static_cast<std::uint16_t>(std::min<std::size_t>(receive_buffer_.free(), 0xffff));
    rcv_.adv = rcv_.nxt + header.window;
    ack_due_ = false;
  } else {
    header.window =
        static_cast<std::uint16_t>(std::min<std::size_t>(receive_buffer_.free(), 0xffff));
  }
  header.source_port = tuple_.local.port;
  header.destination_port = tuple_.remote.port;
  sink.send_segment(tuple_, header, {}, {});
  snd_.nxt = snd_.iss + 1;
  snd_.max = seq_max(snd_.max, snd_.nxt);
}

void Connection::dispatch(Instant now, SegmentSink& sink) {
  if (reply_reset_) {
    // An ACK that named nothing we sent: <SEQ=SEG.ACK><CTL=RST>.
    send_control(sink, *reply_reset_, TcpFlags::rst);
    reply_reset_.reset();
  }
  if (reset_due_) {
    send_control(sink, *reset_due_, TcpFlags::rst | TcpFlags::ack);
    reset_due_.reset();
    return;
  }
  switch (state_) {
  case State::Closed:
  case State::Listen:
    return;
  case State::SynSent:
  case State::SynReceived:
    if (syn_due_) {
      syn_due_ = false;
      const bool first = snd_.max == snd_.iss;
      send_syn(sink, state_ == State::SynReceived);
      if (first) rtt_probe_ = {snd_.iss + 1, now};
      if (timer_.kind() == RetransmitTimer::Kind::idle) timer_.set_for_retransmit(now + rtt_.rto());
    }
    if (ack_due_ && state_ == State::SynReceived) send_control(sink, snd_.nxt, TcpFlags::ack);
    return;
  default:
    break;
  }

  bool sent = false;
  if (front_due_) {
    front_due_ = false;
    send_front_again(now, sink);
    sent = true;
  }
  sent = send_data(now, sink) || sent;
  if (probe_due_) {
    probe_due_ = false;
    // One number below SND.UNA: the peer drops it and answers with its window.
    send_control(sink, snd_.una - 1, TcpFlags::ack);
    sent = true;
  }
  if (ack_due_) send_control(sink, snd_.nxt, TcpFlags::ack);
  (void)sent;
  arm_after_send(now);
}

bool Connection::send_data(Instant now, SegmentSink& sink) {
  bool sent = false;
  // Limited transmit (RFC 3042): each of the first two duplicate ACKs lets
  // one new segment go beyond the congestion window, so a short flight
  // still brings the third duplicate that starts fast retransmit.
  const std::size_t allowance = recover_ ? 0 : std::min<std::size_t>(duplicate_acks_, 2) * snd_.mss;
  const std::size_t window = std::min<std::size_t>(snd_.wnd, cwnd_ + allowance);
  for (;;) {
    const std::size_t in_flight = static_cast<std::size_t>(snd_.nxt - snd_.una);
    const std::size_t usable = window > in_flight ? window - in_flight : 0;
    const std::size_t waiting = unsent();
    const std::size_t length = std::min({snd_.mss, waiting, usable});
    const bool fin_now = fin_queued_ && length == waiting && snd_.nxt <= fin_seq();
    if (length == 0 && !(fin_now && waiting == 0)) break;
    // Sender-side silly window avoidance: a short segment goes only when it
    // ends the data, fills half the largest window seen, or nothing is in flight.
    if (length > 0 && length < snd_.mss && length < waiting && length < max_snd_wnd_ / 2 &&
        in_flight > 0) {
      break;
    }
    wire::TcpRepr header;
    header.seq_number = snd_.nxt.value();
    std::uint8_t flags = TcpFlags::ack;
    if (length > 0 && length == waiting) flags |= TcpFlags::psh;
    if (fin_now) flags |= TcpFlags::fin;
    header.flags = TcpFlags(flags);
    const auto offset = static_cast<std::size_t>(snd_.nxt - data_start_);
    emit(sink, header, offset, length);
    if (!rtt_probe_ && snd_.nxt == snd_.max) rtt_probe_ = {snd_.nxt + length, now};
    snd_.nxt += length + (fin_now ? 1 : 0);
    snd_.max = seq_max(snd_.max, snd_.nxt);
    sent = true;
    if (timer_.kind() != RetransmitTimer::Kind::retransmit)
      timer_.set_for_retransmit(now + rtt_.rto());
    if (fin_now) break;
  }
  return sent;
}

void Connection::send_front_again(Instant now, SegmentSink& sink) {
  const std::size_t outstanding = static_cast<std::size_t>(snd_.max - snd_.una);
  if (outstanding == 0) return;
  const std::size_t buffered = send_buffer_.size();
  const std::size_t length = std::min({snd_.mss, outstanding, buffered});
  const bool fin = fin_queued_ && length == buffered && fin_sent();
  wire::TcpRepr header;
  header.seq_number = snd_.una.value();
  header.flags = TcpFlags(TcpFlags::ack | (fin ? TcpFlags::fin : 0));
  emit(sink, header, 0, length);
  timer_.set_for_retransmit(now + rtt_.rto());
}

void Connection::arm_after_send(Instant now) {
  // Data waits behind a closed window with nothing in flight to bring an
  // update: probe the window until it opens.
  if (snd_.max == snd_.una && snd_.wnd == 0 && (unsent() > 0 || (fin_queued_ && !fin_sent()))) {
    if (timer_.kind() != RetransmitTimer::Kind::probe) timer_.set_for_probe(now + rtt_.rto());
  } else if (timer_.kind() == RetransmitTimer::Kind::probe) {
    timer_.stop();
  }
}

} // namespace vexlo::tcp
