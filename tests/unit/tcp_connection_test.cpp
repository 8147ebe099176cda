// One TCP connection driven segment by segment with the clock passed in:
// handshakes both ways, data both ways, loss of each kind of segment,
// reordering, duplicates, zero windows, and RST and FIN in each state.
#include "virtualnet/tcp/connection.hpp"

#include "tcp_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vexlo::tcp::test {
namespace {

const FourTuple tuple{{wire::Ipv4Address(10, 13, 37, 1), 53},
                      {wire::Ipv4Address(10, 13, 37, 2), 40000}};
// Timers are read back as `now - t0`, so the resend times in the tests are offsets from this
// instant.
const Instant t0 = Instant{} + 1000s;

class TcpConnectionTest : public ::testing::Test {
public:
  // Round numbers used throughout: segments of 1000 bytes, a send buffer of 16 segments, a receive
  // window of 8 segments, and 5 retransmissions before giving up.
  TcpConnectionTest() {
    config.mss = 1000;
    config.send_buffer = 16000;
    config.receive_buffer = 8000;
    config.max_retransmits = 5;
  }

  // Numbers relative to each side's first data byte.
  [[nodiscard]] std::uint32_t p(std::uint32_t n) const { return peer_iss + 1 + n; }
  // The SYN takes one sequence number, so data starts at iss + 1: with iss 1000, o(0) is 1001;
  // o(1) is the number after a FIN sent with no data.
  [[nodiscard]] std::uint32_t o(std::uint32_t n) const { return iss + 1 + n; }

  // A peer segment with defaults for the common case: a bare ACK advertising 8000; mss and
  // window_scale stay empty except on SYNs.
  struct In {
    std::uint8_t flags = ACK;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    Bytes payload;
    std::uint16_t window = 8000;
    std::optional<std::uint16_t> mss;
    std::optional<std::uint8_t> window_scale;
  };

  // A segment from the peer; then whatever the connection sends in reply.
  void in(const In& s) {
    wire::TcpRepr header;
    header.source_port = tuple.remote.port;
    header.destination_port = tuple.local.port;
    header.flags = TcpFlags(s.flags);
    header.seq_number = s.seq;
    header.ack_number = s.ack;
    header.window = s.window;
    header.options.mss = s.mss;
    header.options.window_scale = s.window_scale;
    // on_segment only takes the segment in; replies are produced by dispatch in collect().
    conn->on_segment(header, s.payload, now);
    collect();
  }
  void in(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, Bytes payload = {},
          std::uint16_t window = 8000) {
    in(In{flags, seq, ack, std::move(payload), window, std::nullopt, std::nullopt});
  }

  // Flushes queued segments into `sink`, then ORs in the events, so a flag seen once stays set
  // until a test resets `events`.
  void collect() {
    conn->dispatch(now, sink);
    const Events e = conn->take_events();
    events.established |= e.established;
    events.readable |= e.readable;
    events.writable |= e.writable;
    events.closed |= e.closed;
  }

  // Lets `d` pass, running every timer on the way.
  void run_for(Duration d) {
    const Instant end = now + d;
    for (int i = 0; i < 1000; ++i) {
      const auto due = conn->poll_at();
      if (!due || *due > end) break;
      now = std::max(now, *due);
      conn->poll(now);
      collect();
    }
    now = end;
  }

  std::vector<Sent> out() { return sink.take(); }
  // Expects exactly one segment and returns an empty Sent otherwise, so the test can go on
  // reporting.
  Sent only() {
    auto sent = out();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Sent{} : sent.front();
  }

  // --- Fixtures built from each other ---

  void syn_received(std::optional<std::uint8_t> peer_scale = 2) {
    wire::TcpRepr syn;
    syn.source_port = tuple.remote.port;
    syn.destination_port = tuple.local.port;
    syn.flags = TcpFlags(SYN);
    syn.seq_number = peer_iss;
    syn.window = 8000;
    syn.options.mss = 1000;
    syn.options.window_scale = peer_scale;
    conn.emplace(Connection::accept(config, tuple, syn, SeqNumber(iss), now));
    collect();
    syn_ack = only();
  }
  // Completes the handshake with an ACK of the SYN-ACK; `peer_window` is the raw 16-bit field,
  // scaled by the peer's shift of 2, so 2000 means 8000 bytes; events are cleared so tests see
  // only what follows.
  void established(std::uint16_t peer_window = 8000) {
    syn_received();
    in(ACK, p(0), o(0), {}, peer_window);
    ASSERT_EQ(conn->state(), State::Established);
    events = {};
  }
  // Argument-free wrappers, because the member pointers in StateCase take no arguments.
  void syn_received_default() { syn_received(); }
  void established_default() { established(); }
  void fin_wait_1() {
    established();
    conn->close();
    collect();
    // With no data queued, the FIN goes out alone at o(0).
    ASSERT_TRUE(only().has(FIN));
  }
  void fin_wait_2() {
    fin_wait_1();
    // o(1) acknowledges the FIN, which took one sequence number.
    in(ACK, p(0), o(1));
    ASSERT_EQ(conn->state(), State::FinWait2);
  }
  void close_wait() {
    established();
    in(FIN | ACK, p(0), o(0));
    out();
    ASSERT_EQ(conn->state(), State::CloseWait);
  }
  // The peer's FIN acknowledges only o(0), not our FIN, so both FINs cross.
  void closing() {
    fin_wait_1();
    in(FIN | ACK, p(0), o(0));
    out();
    ASSERT_EQ(conn->state(), State::Closing);
  }
  void last_ack() {
    close_wait();
    conn->close();
    collect();
    ASSERT_TRUE(only().has(FIN));
    ASSERT_EQ(conn->state(), State::LastAck);
  }
  void time_wait() {
    fin_wait_2();
    in(FIN | ACK, p(0), o(1));
    out();
    ASSERT_EQ(conn->state(), State::TimeWait);
  }

  // `conn` is optional so each fixture path builds its own connection; `syn_ack` keeps the first
  // SYN-ACK for the handshake tests.
  TcpConfig config;
  std::uint32_t iss = 1000;
  std::uint32_t peer_iss = 5000;
  Instant now = t0;
  CaptureSink sink;
  std::optional<Connection> conn;
  Events events;
  Sent syn_ack;
};

// --- Handshakes ---

TEST_F(TcpConnectionTest, PassiveOpenAnswersWithSynAckAndEstablishesOnTheAck) {
  syn_received();
  EXPECT_EQ(conn->state(), State::SynReceived);
  EXPECT_TRUE(syn_ack.has(SYN | ACK));
  EXPECT_EQ(syn_ack.seq(), iss);
  EXPECT_EQ(syn_ack.ack(), peer_iss + 1);
  EXPECT_EQ(syn_ack.header.options.mss, 1000);
  // The peer offered a shift, so one is offered back; 8000 fits in 16 bits, hence a shift of 0.
  EXPECT_EQ(syn_ack.header.options.window_scale, 0); // 8000 bytes need no shift
  EXPECT_EQ(syn_ack.header.window, 8000);

  in(ACK, p(0), o(0));
  EXPECT_EQ(conn->state(), State::Established);
  EXPECT_TRUE(events.established);
  EXPECT_TRUE(out().empty());
}

TEST_F(TcpConnectionTest, WindowScalingOnlyWhenThePeerOffersIt) {
  config.receive_buffer = 1 << 20;
  syn_received(std::nullopt);
  EXPECT_FALSE(syn_ack.header.options.window_scale.has_value());
  // Without the peer's option neither side scales, so the 1 MiB buffer is advertised clamped to
  // 0xffff.
  EXPECT_EQ(syn_ack.header.window, 0xffff);

  syn_received(7);
  // 1048576 >> 4 is 65536, one too many for 16 bits; >> 5 is 32768, which fits.
  EXPECT_EQ(syn_ack.header.options.window_scale, 5); // 1 MiB >> 5 fits 16 bits
  in(ACK, p(0), o(0), {}, 100);
  // The peer's shift of 7 applies to its window: 100 << 7 = 12800.
  EXPECT_EQ(conn->snd().wnd, 100u << 7);
}

TEST_F(TcpConnectionTest, LostSynAckIsSentAgainWithBackoffThenGivesUp) {
  syn_received();
  std::vector<Duration> resent;
  for (int i = 0; i < 10 && conn->state() == State::SynReceived; ++i) {
    run_for(conn->poll_at().value() - now);
    for (const Sent& s : out()) {
      if (s.has(SYN | ACK)) resent.push_back(now - t0);
    }
  }
  // Intervals of 1, 2, 4, 8 and 16 s, doubling each time; after the fifth resend the connection
  // closes as timed out.
  EXPECT_EQ(resent, (std::vector<Duration>{1s, 3s, 7s, 15s, 31s}));
  EXPECT_EQ(conn->state(), State::Closed);
  EXPECT_EQ(conn->close_reason(), CloseReason::timed_out);
}

TEST_F(TcpConnectionTest, RepeatedSynInSynReceivedGetsTheSynAckAgain) {
  syn_received();
  in(SYN, peer_iss, 0);
  const Sent again = only();
  EXPECT_TRUE(again.has(SYN | ACK));
  EXPECT_EQ(again.seq(), iss);
}

TEST_F(TcpConnectionTest, ActiveOpenSendsSynAndEstablishesOnSynAck) {
  config.receive_buffer = 1 << 20;
  conn.emplace(Connection::open(config, tuple, SeqNumber(iss), now, 10s));
  collect();
  const Sent syn = only();
  EXPECT_TRUE(syn.has(SYN));
  EXPECT_FALSE(syn.has(ACK));
  EXPECT_EQ(syn.seq(), iss);
  EXPECT_EQ(syn.header.options.window_scale, 5);

  // The peer does not scale: neither side may.
  in(In{SYN | ACK, peer_iss, o(0), {}, 3000, 800, std::nullopt});
  EXPECT_EQ(conn->state(), State::Established);
  EXPECT_TRUE(events.established);
  const Sent ack = only();
  EXPECT_EQ(ack.header.flags, TcpFlags(ACK));
  EXPECT_EQ(ack.ack(), p(0));
  EXPECT_EQ(ack.header.window, 0xffff);
  EXPECT_EQ(conn->snd().wnd, 3000u);
  EXPECT_EQ(conn->snd().mss, 800u);
}

TEST_F(TcpConnectionTest, ActiveOpenIsRefusedByReset) {
  conn.emplace(Connection::open(config, tuple, SeqNumber(iss), now, 10s));
  collect();
  out();
  // A reset that acknowledges our SYN means the peer refused the connection.
  in(RST | ACK, 0, o(0));
  EXPECT_EQ(conn->state(), State::Closed);
  EXPECT_EQ(conn->close_reason(), CloseReason::refused);
  EXPECT_TRUE(events.closed);
}

TEST_F(TcpConnectionTest, ActiveOpenRetriesTheSynUntilItsLimit) {
  conn.emplace(Connection::open(config, tuple, SeqNumber(iss), now, 2500ms));
  collect();
  out();
  run_for(10s);
  const auto sent = out();
  // With a 2500 ms limit the SYN is resent at 1 s; the next resend, due at 3 s, would pass the
  // limit, so the connection gives up as timed out.
  ASSERT_EQ(sent.size(), 1u); // at 1 s; the next would be at 3 s
  EXPECT_TRUE(sent[0].has(SYN));
  EXPECT_EQ(conn->close_reason(), CloseReason::timed_out);
  EXPECT_TRUE(events.closed);
}

TEST_F(TcpConnectionTest, SynSentAnswersAForeignAckWithReset) {
  conn.emplace(Connection::open(config, tuple, SeqNumber(iss), now, 10s));
  collect();
  out();
  // An ACK that does not acknowledge our SYN is answered with a RST whose sequence number is that
  // ack number, and the SYN-SENT state is kept.
  in(ACK, 777, iss + 50);
  const Sent rst = only();
  EXPECT_EQ(rst.header.flags, TcpFlags(RST));
  EXPECT_EQ(rst.seq(), iss + 50);
  EXPECT_EQ(conn->state(), State::SynSent);
}

// --- Receiving ---

TEST_F(TcpConnectionTest, ASingleSegmentIsAcknowledgedAfterTheDelay) {
  established();
  in(ACK | PSH, p(0), o(0), pattern(100));
  EXPECT_TRUE(out().empty());
  EXPECT_TRUE(events.readable);
  EXPECT_EQ(conn->readable(), 100u);
  // A single segment's ACK is delayed 40 ms: nothing at 39 ms, the ACK at 40.
  run_for(39ms);
  EXPECT_TRUE(out().empty());
  run_for(1ms);
  EXPECT_EQ(only().ack(), p(100));
}

TEST_F(TcpConnectionTest, EverySecondFullSegmentIsAcknowledgedAtOnce) {
  established();
  in(ACK, p(0), o(0), pattern(1000));
  EXPECT_TRUE(out().empty());
  // The second full-sized segment forces the ACK covering both, p(2000).
  in(ACK, p(1000), o(0), pattern(1000, 1000));
  EXPECT_EQ(only().ack(), p(2000));
}

TEST_F(TcpConnectionTest, OutOfOrderDataIsHeldAndTheGapAcknowledgedAtOnce) {
  established();
  in(ACK, p(1000), o(0), pattern(1000, 1000));
  EXPECT_EQ(only().ack(), p(0)); // a duplicate ACK for the peer's fast retransmit
  EXPECT_EQ(conn->readable(), 0u);
  in(ACK, p(2000), o(0), pattern(500, 2000));
  EXPECT_EQ(only().ack(), p(0));

  // Filling the hole releases the held bytes too, so the ACK jumps to p(2500).
  in(ACK, p(0), o(0), pattern(1000));
  EXPECT_EQ(only().ack(), p(2500));
  Bytes got(4000);
  got.resize(conn->recv(got));
  EXPECT_EQ(got, pattern(2500));
}

// Reads while a gap is open must not change the window of the duplicate
// ACKs: the peer would take them for window updates and never fast-retransmit.
TEST_F(TcpConnectionTest, TheWindowHoldsStillWhileAGapIsOpen) {
  established();
  for (std::uint32_t at = 0; at < 3000; at += 1000)
    in(ACK, p(at), o(0), pattern(1000, at));
  out();
  // Three in-order segments filled 3000 bytes; this one at 4000 leaves a hole at 3000..4000.
  in(ACK, p(4000), o(0), pattern(1000, 4000));
  const Sent first = only();
  ASSERT_EQ(first.ack(), p(3000));
  Bytes got(3000);
  // Reading frees 3000 bytes while the hole is still open.
  ASSERT_EQ(conn->recv(got), 3000u);
  collect();
  out();
  in(ACK, p(5000), o(0), pattern(1000, 5000));
  const Sent second = only();
  EXPECT_EQ(second.ack(), p(3000));
  EXPECT_EQ(second.header.window, first.header.window);

  // The gap filled, the right edge moves on to the room the reads made.
  in(ACK, p(3000), o(0), pattern(1000, 3000));
  const Sent filled = only();
  EXPECT_EQ(filled.ack(), p(6000));
  // Once filled, ack plus window (the right edge) lies beyond the earlier one by the room the read
  // freed.
  EXPECT_GT(p(6000) + filled.header.window, p(3000) + first.header.window);
}

// Limited transmit: the first two duplicates each let one new segment out
// beyond the congestion window; the third starts fast retransmit.
TEST_F(TcpConnectionTest, FirstTwoDuplicateAcksEachSendANewSegment) {
  // The peer's 60000 << 2 makes its window large, so only the congestion window of ten segments
  // limits the first send of 12 segments.
  established(60000);
  conn->send(pattern(12000));
  collect();
  ASSERT_EQ(out().size(), 10u); // the initial window: ten segments of 1000
  in(ACK, p(0), o(0), {}, 60000);
  EXPECT_EQ(only().seq(), o(10000));
  in(ACK, p(0), o(0), {}, 60000);
  EXPECT_EQ(only().seq(), o(11000));
  in(ACK, p(0), o(0), {}, 60000);
  // The third duplicate resends the oldest segment, o(0).
  EXPECT_EQ(only().seq(), o(0));
}

TEST_F(TcpConnectionTest, DuplicateAndOverlappingSegmentsAreTakenOnce) {
  established();
  in(ACK, p(0), o(0), pattern(1000));
  in(ACK, p(0), o(0), pattern(1000));
  // The duplicate is answered at once, and that single ACK also covers the first segment, whose
  // delayed ACK was still pending.
  EXPECT_EQ(only().ack(), p(1000));          // the duplicate is answered at once
  // Bytes 500..1000 are already held; only 1000..1500 is new, for 1500 readable in all.
  in(ACK, p(500), o(0), pattern(1000, 500)); // half old, half new
  EXPECT_EQ(conn->readable(), 1500u);
  Bytes got(4000);
  got.resize(conn->recv(got));
  EXPECT_EQ(got, pattern(1500));
}

TEST_F(TcpConnectionTest, AFullReceiveBufferClosesTheWindowAndReadingReopensIt) {
  established();
  // Eight segments fill the 8000-byte buffer, and the last ACK advertises a zero window.
  for (std::uint32_t i = 0; i < 8; ++i)
    in(ACK, p(i * 1000), o(0), pattern(1000, i * 1000));
  auto acks = out();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().ack(), p(8000));
  EXPECT_EQ(acks.back().header.window, 0);

  // Beyond the window: dropped, and the window restated.
  in(ACK, p(8000), o(0), pattern(1000, 8000));
  const Sent refusal = only();
  EXPECT_EQ(refusal.ack(), p(8000));
  EXPECT_EQ(refusal.header.window, 0);
  EXPECT_EQ(conn->readable(), 8000u);

  // A small read is not worth an update; a large one is.
  conn->consume(500);
  // After 500 bytes are read no update is sent; after 4000 in all, one advertises 4000.
  collect();
  EXPECT_TRUE(out().empty());
  conn->consume(3500);
  collect();
  const Sent update = only();
  EXPECT_EQ(update.ack(), p(8000));
  EXPECT_EQ(update.header.window, 4000);
}

// --- Sending ---

TEST_F(TcpConnectionTest, SendsWithinTheWindowAndFreesRoomOnAcknowledgment) {
  // 2000 << 2 gives the peer 8000 bytes; send takes only up to the 16000-byte buffer.
  established(2000);                             // scaled by the peer's shift of 2: 8000 bytes
  EXPECT_EQ(conn->send(pattern(20000)), 16000u); // the buffer's bound
  EXPECT_EQ(conn->send_room(), 0u);
  collect();
  auto sent = out();
  ASSERT_EQ(sent.size(), 8u); // the peer's window, below the congestion window
  for (std::uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(sent[i].seq(), o(i * 1000));
    EXPECT_EQ(sent[i].payload, pattern(1000, i * 1000));
  }
  in(ACK, p(0), o(8000));
  EXPECT_TRUE(events.writable);
  EXPECT_EQ(conn->send_room(), 8000u);
  sent = out();
  ASSERT_EQ(sent.size(), 8u);
  // Acknowledging o(8000) frees 8000 bytes of buffer and opens the peer's window again, so the
  // last eight segments go, up to o(15000), the last with PSH.
  EXPECT_EQ(sent.back().seq(), o(15000));
  EXPECT_TRUE(sent.back().has(PSH));
}

TEST_F(TcpConnectionTest, TimeoutResendsFromTheOldestByteWithBackoff) {
  established();
  conn->send(pattern(3000));
  collect();
  ASSERT_EQ(out().size(), 3u);

  // Only the oldest segment is resent, and the congestion window falls to one segment of 1000.
  run_for(200ms); // the handshake measured no delay: the floor
  const Sent first = only();
  EXPECT_EQ(first.seq(), o(0));
  EXPECT_EQ(first.payload, pattern(1000));
  EXPECT_EQ(conn->cwnd(), 1000u);

  run_for(400ms); // doubled
  EXPECT_EQ(only().seq(), o(0));

  in(ACK, p(0), o(1000));
  const auto rest = out();
  // The first ACK after the timeout grows the window from one segment to two, letting out the
  // remaining two segments.
  ASSERT_EQ(rest.size(), 2u); // slow start from one segment
  EXPECT_EQ(rest[0].seq(), o(1000));
  EXPECT_EQ(rest[1].payload, pattern(1000, 2000));
}

TEST_F(TcpConnectionTest, ThirdDuplicateAckTriggersFastRetransmit) {
  established();
  conn->send(pattern(5000));
  collect();
  ASSERT_EQ(out().size(), 5u);
  in(ACK, p(0), o(0));
  in(ACK, p(0), o(0));
  // All 5000 bytes are already out, so the first two duplicates have no new segment to release.
  EXPECT_TRUE(out().empty());
  in(ACK, p(0), o(0));
  const Sent again = only();
  EXPECT_EQ(again.seq(), o(0));
  EXPECT_EQ(again.payload, pattern(1000));

  // A partial ACK names the next hole (NewReno), resent at once too.
  in(ACK, p(0), o(2000));
  const auto sent = out();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().seq(), o(2000));
  EXPECT_EQ(sent.front().payload, pattern(1000, 2000));
}

TEST_F(TcpConnectionTest, ZeroWindowIsProbedForAsLongAsThePeerAnswers) {
  established(0);
  conn->send(pattern(100));
  collect();
  EXPECT_TRUE(out().empty());
  // Eight probes, more than max_retransmits, yet the connection stays open because each probe is
  // answered.
  for (int i = 0; i < 8; ++i) { // more than the give-up bound
    run_for(conn->poll_at().value() - now);
    const Sent probe = only();
    // The probe is empty and numbered one below o(0), a byte already acknowledged, so the peer
    // answers with its current window.
    EXPECT_EQ(probe.seq(), o(0) - 1);
    EXPECT_TRUE(probe.payload.empty());
    in(ACK, p(0), o(0), {}, 0);
    EXPECT_TRUE(out().empty());
  }
  EXPECT_EQ(conn->state(), State::Established);
  // A window of 1000 makes room for the 100 queued bytes, which go out at once.
  in(ACK, p(0), o(0), {}, 1000);
  const Sent data = only();
  EXPECT_EQ(data.payload, pattern(100));
}

TEST_F(TcpConnectionTest, GivesUpWithResetWhenNothingIsAcknowledged) {
  established();
  conn->send(pattern(100));
  collect();
  out();
  run_for(10min);
  const auto sent = out();
  // Five retransmissions use up max_retransmits; the sixth segment is the reset.
  ASSERT_EQ(sent.size(), 6u); // five retransmissions, then the reset
  EXPECT_TRUE(sent.back().has(RST));
  EXPECT_EQ(conn->close_reason(), CloseReason::timed_out);
  EXPECT_TRUE(events.closed);
}

TEST_F(TcpConnectionTest, SequenceNumbersWrapAround) {
  // o(0) is 0xffffff01 and o(1000) wraps to 745; p(0) is 0xfffffff1 and p(1000) wraps to 985.
  iss = 0xffffff00;
  peer_iss = 0xfffffff0;
  established();
  conn->send(pattern(1000));
  collect();
  EXPECT_EQ(only().seq(), 0xffffff01);
  in(ACK, p(0), o(1000), pattern(1000));
  EXPECT_EQ(conn->unacknowledged(), 0u);
  EXPECT_EQ(conn->readable(), 1000u);
  EXPECT_EQ(conn->rcv().nxt.value(), p(1000));
}

// --- Closing ---

TEST_F(TcpConnectionTest, PassiveCloseGoesThroughCloseWaitAndLastAck) {
  established();
  in(ACK, p(0), o(0), pattern(10));
  in(FIN | ACK, p(10), o(0));
  // The FIN follows the ten bytes at p(10) and takes one number, so the ACK is p(11).
  EXPECT_EQ(only().ack(), p(11));
  EXPECT_EQ(conn->state(), State::CloseWait);
  EXPECT_FALSE(conn->at_eof()); // ten bytes still unread
  conn->consume(10);
  // End of file is reported only after the ten unread bytes are consumed.
  EXPECT_TRUE(conn->at_eof());

  conn->send(pattern(5));
  conn->close();
  collect();
  const Sent fin = only();
  EXPECT_TRUE(fin.has(FIN | ACK));
  // The five bytes and the FIN go in one segment; o(6) below acknowledges both.
  EXPECT_EQ(fin.payload, pattern(5));
  EXPECT_EQ(conn->state(), State::LastAck);
  in(ACK, p(11), o(6));
  EXPECT_TRUE(conn->finished());
  EXPECT_EQ(conn->close_reason(), CloseReason::closed);
}

TEST_F(TcpConnectionTest, ActiveCloseWaitsInFinWait2ThenTimeWait) {
  fin_wait_2();
  // Acknowledging our FIN does not stop the peer from sending; the bytes are still accepted.
  in(ACK, p(0), o(1), pattern(10)); // the peer may still send
  EXPECT_EQ(conn->readable(), 10u);
  in(FIN | ACK, p(10), o(1));
  EXPECT_EQ(only().ack(), p(11));
  EXPECT_EQ(conn->state(), State::TimeWait);
  // The closed event fires on entering TIME-WAIT, before the wait ends.
  EXPECT_TRUE(events.closed);

  // A repeated FIN is acknowledged again and restarts the wait.
  run_for(1500ms);
  in(FIN | ACK, p(10), o(1));
  EXPECT_EQ(only().ack(), p(11));
  run_for(1500ms);
  EXPECT_EQ(conn->state(), State::TimeWait);
  run_for(500ms);
  // Counted from the repeated FIN, the wait lasts more than 1.5 s and at most 2 s.
  EXPECT_TRUE(conn->finished());
}

// A peer that acknowledged our FIN and then vanished must not hold the
// connection for ever; one that still talks keeps it.
TEST_F(TcpConnectionTest, FinWait2GivesUpOnASilentPeer) {
  fin_wait_2();
  run_for(50s);
  // Data at 50 s restarts the silence timer, so 50 s later the connection is still waiting.
  in(ACK, p(0), o(1), pattern(10)); // still there: the wait starts over
  run_for(50s);
  EXPECT_EQ(conn->state(), State::FinWait2);
  EXPECT_FALSE(events.closed);
  out(); // the ACK of those bytes
  // 61 s after the last segment the connection ends as timed out and sends a RST; the limit lies
  // between 50 and 61 s.
  run_for(11s);
  EXPECT_TRUE(conn->finished());
  EXPECT_TRUE(events.closed);
  EXPECT_EQ(conn->close_reason(), CloseReason::timed_out);
  EXPECT_TRUE(only().has(RST));
}

TEST_F(TcpConnectionTest, SimultaneousCloseGoesThroughClosing) {
  closing();
  // o(1) acknowledges our FIN, which ends CLOSING.
  in(ACK, p(1), o(1));
  EXPECT_EQ(conn->state(), State::TimeWait);
}

TEST_F(TcpConnectionTest, LostFinIsSentAgain) {
  fin_wait_1();
  // The FIN is resent at the 200 ms retransmission floor with its first number, o(0).
  run_for(200ms);
  const Sent again = only();
  EXPECT_TRUE(again.has(FIN));
  EXPECT_EQ(again.seq(), o(0));
}

TEST_F(TcpConnectionTest, FinAheadOfMissingDataWaitsForTheGap) {
  established();
  // The FIN arrives with bytes 1000..1500 while 0..1000 is missing, so it is held and only a
  // duplicate ACK for p(0) goes out.
  in(FIN | ACK, p(1000), o(0), pattern(500, 1000));
  EXPECT_EQ(only().ack(), p(0));
  EXPECT_EQ(conn->state(), State::Established);
  in(ACK, p(0), o(0), pattern(1000));
  // Once the hole is filled the ACK covers 1500 bytes plus the FIN: p(1501).
  EXPECT_EQ(only().ack(), p(1501));
  EXPECT_EQ(conn->state(), State::CloseWait);
  Bytes got(2000);
  got.resize(conn->recv(got));
  EXPECT_EQ(got, pattern(1500));
  EXPECT_TRUE(conn->at_eof());
}

TEST_F(TcpConnectionTest, InWindowSynGetsAChallengeAck) {
  established();
  // A SYN inside the receive window ends nothing; the reply is an ACK for p(0).
  in(SYN, p(100), 0);
  const Sent challenge = only();
  EXPECT_EQ(challenge.header.flags, TcpFlags(ACK));
  EXPECT_EQ(challenge.ack(), p(0));
  EXPECT_EQ(conn->state(), State::Established);
}

TEST_F(TcpConnectionTest, AbortSendsResetWithoutEvent) {
  established();
  conn->send(pattern(100));
  conn->abort();
  collect();
  const Sent rst = only();
  EXPECT_TRUE(rst.has(RST));
  EXPECT_TRUE(conn->finished());
  // An abort requested by the owner sends a RST and ends the connection but raises no closed
  // event.
  EXPECT_FALSE(events.closed);
}

// --- RST and FIN in each state ---

using StateSetup = void (TcpConnectionTest::*)();

// One state per case: `after_rst` is the close reason expected after an in-window RST, and
// `after_fin` the state expected after the peer's FIN.
struct StateCase {
  std::string name;
  StateSetup setup;
  std::optional<CloseReason> after_rst; // none: ends without telling the owner
  State after_fin;
};

class TcpEachState : public TcpConnectionTest, public ::testing::WithParamInterface<StateCase> {};

// A RST exactly at rcv.nxt ends the connection in every state without a reply.
TEST_P(TcpEachState, ResetInTheWindowEndsTheConnection) {
  (this->*GetParam().setup)();
  out();
  events = {};
  in(RST, conn->rcv().nxt.value(), 0);
  EXPECT_TRUE(conn->finished());
  EXPECT_TRUE(out().empty());
  EXPECT_EQ(events.closed, GetParam().after_rst.has_value());
  if (GetParam().after_rst) {
    EXPECT_EQ(conn->close_reason(), GetParam().after_rst);
  }
}

TEST_P(TcpEachState, ResetOutsideTheWindowIsIgnored) {
  (this->*GetParam().setup)();
  out();
  const State before = conn->state();
  // 100000 past rcv.nxt lies well outside the 8000-byte window, so the RST changes nothing and
  // gets no reply.
  in(RST, conn->rcv().nxt.value() + 100000, 0);
  EXPECT_EQ(conn->state(), before);
  EXPECT_TRUE(out().empty());
}

TEST_P(TcpEachState, FinMovesToTheNextState) {
  (this->*GetParam().setup)();
  out();
  // No setup receives data, so a first FIN lands at rcv.nxt, which is p(0); states that already
  // took the FIN get a repeat at p(0) too, and every case then expects an ACK of p(1).
  const std::uint32_t seq = conn->state() == State::CloseWait || conn->state() == State::Closing ||
                                    conn->state() == State::LastAck ||
                                    conn->state() == State::TimeWait
                                ? p(0) // a repeat of the FIN already taken
                                : conn->rcv().nxt.value();
  // In SYN-RECEIVED the FIN's segment also completes the handshake.
  const SeqNumber ack = conn->state() == State::SynReceived ? conn->snd().max : conn->snd().una;
  in(FIN | ACK, seq, ack.value());
  EXPECT_EQ(conn->state(), GetParam().after_fin);
  const auto sent = out();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().ack(), p(1));
}

// Case names come from each StateCase's `name`, so failures show the state.
INSTANTIATE_TEST_SUITE_P(
    States, TcpEachState,
    ::testing::Values(
        StateCase{"SynReceived", &TcpConnectionTest::syn_received_default, CloseReason::reset,
                  State::CloseWait},
        StateCase{"Established", &TcpConnectionTest::established_default, CloseReason::reset,
                  State::CloseWait},
        StateCase{"FinWait1", &TcpConnectionTest::fin_wait_1, CloseReason::reset, State::Closing},
        StateCase{"FinWait2", &TcpConnectionTest::fin_wait_2, CloseReason::reset, State::TimeWait},
        StateCase{"CloseWait", &TcpConnectionTest::close_wait, CloseReason::reset,
                  State::CloseWait},
        StateCase{"Closing", &TcpConnectionTest::closing, CloseReason::reset, State::Closing},
        StateCase{"LastAck", &TcpConnectionTest::last_ack, CloseReason::reset, State::LastAck},
        StateCase{"TimeWait", &TcpConnectionTest::time_wait, std::nullopt, State::TimeWait}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace vexlo::tcp::test
