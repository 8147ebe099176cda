// Two of our connections talking to each other over a simulated link that
// loses, duplicates and reorders segments: every byte arrives, once and in
// order, both ways, and both sides close cleanly. Loss may cost time only.
#include "virtualnet/tcp/connection.hpp"

#include "tcp_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <random>
#include <string>

namespace vexlo::tcp::test {
namespace {

// a_side is a's own view: local port 80 on .1, remote port 40000 on .2. b_side swaps the two ends,
// so each side's remote is the other's local.
const FourTuple a_side{{wire::Ipv4Address(10, 13, 37, 1), 80},
                       {wire::Ipv4Address(10, 13, 37, 2), 40000}};
const FourTuple b_side{a_side.remote, a_side.local};

struct LinkProfile {
  std::string name;
  double loss = 0;      // chance a segment vanishes
  double duplicate = 0; // chance it arrives twice
  double reorder = 0;   // chance it is held back behind later ones
  // bytes is how much a sends to b; b sends half as much back.
  std::size_t bytes = 0;
};

// A link with a fixed one-way delay plus jitter for the segments it reorders.
class LossyLink : public SegmentSink {
public:
  LossyLink(const LinkProfile& profile, unsigned seed) : profile_(profile), random_(seed) {}

  // Each segment first draws for loss. Only segments that survive draw for reorder and then for
  // duplication. With a fixed seed, the whole run repeats exactly.
  void send_segment(const FourTuple& tuple, const wire::TcpRepr& header,
                    std::span<const std::uint8_t> first,
                    std::span<const std::uint8_t> second) override {
    Bytes payload(first.begin(), first.end());
    payload.insert(payload.end(), second.begin(), second.end());
    if (chance(profile_.loss)) return;
    Duration delay = 1ms;
    // A reordered segment arrives after 4ms instead of 1ms, so segments sent up to 3ms later
    // overtake it.
    if (chance(profile_.reorder)) delay += 3ms;
    const int copies = chance(profile_.duplicate) ? 2 : 1;
    for (int i = 0; i < copies; ++i)
      in_flight_.push_back({now_ + delay, tuple == a_side, header, payload});
  }

  struct Flying {
    Instant arrives;
    bool from_a;
    wire::TcpRepr header;
    Bytes payload;
  };

  // Arrival times are stamped from the time last set, so the loop must call this before any
  // connection sends.
  void set_now(Instant now) { now_ = now; }
  // Segments due by `now`, in arrival order.
  std::vector<Flying> arrivals(Instant now) {
    // stable_sort keeps send order among segments with equal arrival times. Only the reorder delay
    // changes the order.
    std::stable_sort(in_flight_.begin(), in_flight_.end(),
                     [](const Flying& x, const Flying& y) { return x.arrives < y.arrives; });
    std::vector<Flying> due;
    while (!in_flight_.empty() && in_flight_.front().arrives <= now) {
      due.push_back(std::move(in_flight_.front()));
      in_flight_.pop_front();
    }
    return due;
  }
  // Scans the whole deque because segments pushed since the last sort may be out of order.
  [[nodiscard]] std::optional<Instant> next_arrival() const {
    std::optional<Instant> next;
    for (const Flying& f : in_flight_)
      if (!next || f.arrives < *next) next = f.arrives;
    return next;
  }

private:
  // Draws uniformly from [0, 1), so p = 0 never fires.
  bool chance(double p) { return std::uniform_real_distribution<>(0, 1)(random_) < p; }

  LinkProfile profile_;
  std::mt19937 random_;
  std::deque<Flying> in_flight_;
  Instant now_{};
};

class TcpTransferTest : public ::testing::TestWithParam<LinkProfile> {};

TEST_P(TcpTransferTest, EveryByteArrivesOnceAndInOrderBothWays) {
  const LinkProfile& profile = GetParam();
  TcpConfig config;
  config.mss = 1000;
  config.send_buffer = 32 * 1024;
  config.receive_buffer = 16 * 1024;
  config.max_retransmits = 30;
  Instant now = Instant{} + 1000s;
  LossyLink link(profile, 7);
  link.set_now(now);

  // 0xfffff000 is 4096 below 2^32, so a's sequence numbers cross zero within its first few
  // segments.
  std::optional<Connection> a(Connection::open(config, a_side, SeqNumber(0xfffff000), now, 60s));
  std::optional<Connection> b;
  const Bytes to_b = pattern(profile.bytes, 3);
  const Bytes to_a = pattern(profile.bytes / 2, 11);
  std::size_t a_sent = 0;
  std::size_t b_sent = 0;
  Bytes at_a;
  Bytes at_b;
  Bytes chunk(4096);

  // Queues as much as the send buffer accepts and closes once everything is queued. It then drains
  // all readable bytes and lets dispatch emit segments into the link.
  const auto pump = [&](Connection& c, const Bytes& data, std::size_t& sent, Bytes& got) {
    if (sent < data.size()) {
      sent += c.send(std::span(data).subspan(sent));
      if (sent == data.size()) c.close();
    }
    while (c.readable() > 0) {
      const std::size_t n = c.recv(chunk);
      got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    c.dispatch(now, link);
  };

  // Each step delivers due segments, runs expired timers, pumps both sides, then jumps time to the
  // next arrival or deadline. The 200000 bound caps a run that never finishes.
  for (int step = 0; step < 200000; ++step) {
    link.set_now(now);
    for (auto& f : link.arrivals(now)) {
      if (f.from_a) {
        // b is created only from a SYN without ACK. Anything else a sends before that is dropped.
        if (!b && f.header.flags.has(SYN) && !f.header.flags.has(ACK))
          b.emplace(Connection::accept(config, b_side, f.header, SeqNumber(0x7ffffff0), now));
        if (b) b->on_segment(f.header, f.payload, now);
      } else {
        a->on_segment(f.header, f.payload, now);
      }
    }
    for (auto* c : {&*a, b ? &*b : nullptr}) {
      if (c != nullptr && c->poll_at() && *c->poll_at() <= now) c->poll(now);
    }
    pump(*a, to_b, a_sent, at_a);
    if (b) pump(*b, to_a, b_sent, at_b);
    // TimeWait counts as done: the side has delivered and acknowledged everything and is only
    // waiting out its timer.
    const bool a_done = a->finished() || a->state() == State::TimeWait;
    const bool b_done = b && (b->finished() || b->state() == State::TimeWait);
    if (a_done && b_done) break;

    std::optional<Instant> next = link.next_arrival();
    for (auto* c : {&*a, b ? &*b : nullptr}) {
      if (c == nullptr) continue;
      if (const auto due = c->poll_at(); due && (!next || *due < *next)) next = due;
    }
    // If the transfer is unfinished, nothing is in flight and no timer is pending, nothing can
    // ever happen again.
    ASSERT_TRUE(next.has_value()) << "stalled at step " << step;
    // max keeps time from moving backwards when a deadline has already passed.
    now = std::max(now, *next);
  }

  EXPECT_EQ(at_b.size(), to_b.size());
  EXPECT_TRUE(at_b == to_b);
  EXPECT_EQ(at_a.size(), to_a.size());
  EXPECT_TRUE(at_a == to_a);
  EXPECT_TRUE(a->at_eof());
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->at_eof());
  // Lost segments may slow the transfer, but neither side may give up on retransmits.
  EXPECT_NE(a->close_reason(), CloseReason::timed_out);
  EXPECT_NE(b->close_reason(), CloseReason::timed_out);
}

// Each instance is named after its profile, so a failure names the link that caused it.
INSTANTIATE_TEST_SUITE_P(Links, TcpTransferTest,
                         ::testing::Values(LinkProfile{"Clean", 0, 0, 0, 300000},
                                           LinkProfile{"TenPercentLoss", 0.10, 0, 0, 200000},
                                           LinkProfile{"Duplicates", 0, 0.2, 0, 200000},
                                           LinkProfile{"Reordering", 0, 0, 0.2, 200000},
                                           LinkProfile{"EverythingAtOnce", 0.08, 0.05, 0.1, 200000},
                                           LinkProfile{"HeavyLoss", 0.3, 0, 0, 50000}),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace vexlo::tcp::test
