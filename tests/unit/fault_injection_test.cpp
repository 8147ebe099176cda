// The tap tool's fault-injecting decorator: drop, duplicate and reorder,
// replayed exactly from a seed.
#include "tools/vexlo-tap/fault_injector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vexlo::tap {
namespace {

using Clock = FaultInjector::Clock;
using Frame = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr auto hold = 50ms;
constexpr std::size_t max_frame = 1514;
const Clock::time_point t0{};

/// A frame whose first byte tells which one it is.
Frame numbered(std::uint8_t n, std::size_t size = 60) {
  Frame f(size, 0xAA);
  f[0] = n;
  return f;
}

/// The numbers of the frames an emission sends, in order.
std::vector<int> numbers(const Emission& e) {
  std::vector<int> out;
  for (const FrameView f : e)
    out.push_back(f.empty() ? -1 : f[0]);
  return out;
}

void append(std::vector<int>& to, const Emission& e) {
  for (int n : numbers(e))
    to.push_back(n);
}

// --- Rates of 0 and 1: exact sequences, whatever the seed. ---

struct SequenceCase {
  std::string name;
  FaultRates rates;
  std::vector<int> sent; // frames 1..5 pushed at once, then a flush
  FaultStats stats;
};

class FaultSequenceTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(FaultSequenceTest, SendsExpectedFrames) {
  const SequenceCase& c = GetParam();
  FaultInjector faults(c.rates, 42, hold, max_frame);
  std::vector<int> sent;
  for (std::uint8_t n = 1; n <= 5; ++n) {
    const Frame frame = numbered(n);
    append(sent, faults.push(frame, t0));
  }
  append(sent, faults.flush());
  EXPECT_EQ(sent, c.sent);
  const FaultStats& s = faults.stats();
  EXPECT_EQ(s.frames, 5u);
  EXPECT_EQ(s.sent, sent.size());
  EXPECT_EQ(s.dropped, c.stats.dropped);
  EXPECT_EQ(s.duplicated, c.stats.duplicated);
  EXPECT_EQ(s.reordered, c.stats.reordered);
  EXPECT_FALSE(faults.poll_at());
}

INSTANTIATE_TEST_SUITE_P(
    Rates, FaultSequenceTest,
    ::testing::Values(
        SequenceCase{"none", {}, {1, 2, 3, 4, 5}, {}},
        SequenceCase{"drop_all", {.drop = 1}, {}, {.dropped = 5}},
        SequenceCase{
            "duplicate_all", {.duplicate = 1}, {1, 1, 2, 2, 3, 3, 4, 4, 5, 5}, {.duplicated = 5}},
        // One frame held at a time: each held frame leaves after the next
        // one, and the last leaves on the flush.
        SequenceCase{"reorder_all", {.reorder = 1}, {2, 1, 4, 3, 5}, {.reordered = 3}},
        // The frame that releases a held one may itself be duplicated.
        SequenceCase{"reorder_and_duplicate",
                     {.duplicate = 1, .reorder = 1},
                     {2, 2, 1, 4, 4, 3, 5},
                     {.duplicated = 2, .reordered = 3}},
        // A lost frame is never held or copied.
        SequenceCase{"drop_wins", {.drop = 1, .duplicate = 1, .reorder = 1}, {}, {.dropped = 5}}),
    [](const auto& info) { return info.param.name; });

// --- Holding a frame. ---

TEST(FaultHoldTest, LoneHeldFrameLeavesAtItsDeadline) {
  FaultInjector faults({.reorder = 1}, 1, hold, max_frame);
  const Frame frame = numbered(7);
  EXPECT_TRUE(faults.push(frame, t0).empty());
  ASSERT_EQ(faults.poll_at(), t0 + hold);
  EXPECT_TRUE(faults.poll(t0 + hold - 1ns).empty());
  EXPECT_EQ(numbers(faults.poll(t0 + hold)), std::vector<int>{7});
  EXPECT_FALSE(faults.poll_at());
  EXPECT_TRUE(faults.poll(t0 + 10 * hold).empty());
}

TEST(FaultHoldTest, HeldFrameIsACopyOfTheCallersBytes) {
  // The tool reads every frame into the same buffer.
  FaultInjector faults({.reorder = 1}, 1, hold, max_frame);
  Frame buffer = numbered(1, 100);
  EXPECT_TRUE(faults.push(buffer, t0).empty());
  const Frame first = buffer;
  buffer = numbered(2, 80);
  const Emission out = faults.push(buffer, t0 + 1ms);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Frame(out[0].begin(), out[0].end()), buffer);
  EXPECT_EQ(Frame(out[1].begin(), out[1].end()), first);
}

TEST(FaultHoldTest, FramesLongerThanTheHoldRoomAreSentAtOnce) {
  FaultInjector faults({.reorder = 1}, 1, hold, max_frame);
  const Frame big = numbered(3, max_frame + 1);
  EXPECT_EQ(numbers(faults.push(big, t0)), std::vector<int>{3});
  EXPECT_FALSE(faults.poll_at());
  EXPECT_EQ(faults.stats().reordered, 0u);
}

// --- The seed. ---

/// Which of `count` frames an injector drops (by position).
std::vector<bool> dropped(FaultRates rates, std::uint64_t seed, int count) {
  FaultInjector faults(rates, seed, hold, max_frame);
  const Frame frame = numbered(0);
  std::vector<bool> out;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t before = faults.stats().dropped;
    (void)faults.push(frame, t0);
    (void)faults.flush();
    out.push_back(faults.stats().dropped != before);
  }
  return out;
}

TEST(FaultSeedTest, SameSeedReplaysTheSameDecisions) {
  EXPECT_EQ(dropped({.drop = 0.5}, 7, 200), dropped({.drop = 0.5}, 7, 200));
  EXPECT_NE(dropped({.drop = 0.5}, 7, 200), dropped({.drop = 0.5}, 8, 200));
}

TEST(FaultSeedTest, OtherRatesDoNotShiftTheDropDecisions) {
  // A recorded seed stays useful when a run adds duplication or reordering.
  EXPECT_EQ(dropped({.drop = 0.5}, 7, 200),
            dropped({.drop = 0.5, .duplicate = 0.5, .reorder = 0.5}, 7, 200));
}

TEST(FaultSeedTest, RatesAreProportions) {
  for (const double rate : {0.01, 0.3, 0.9}) {
    const auto decisions = dropped({.drop = rate}, 12345, 20000);
    const auto hits = std::count(decisions.begin(), decisions.end(), true);
    EXPECT_NEAR(static_cast<double>(hits) / 20000, rate, 0.02) << rate;
  }
}

TEST(FaultSeedTest, GeneratorIsSplitMix64) {
  // Reference values of the published algorithm: a seed printed by one
  // build replays the same run with any other.
  Prng prng(1234567);
  EXPECT_EQ(prng.next(), 6457827717110365317ULL);
  EXPECT_EQ(prng.next(), 3203168211198807973ULL);
  EXPECT_EQ(prng.next(), 9817491932198370423ULL);
}

} // namespace
} // namespace vexlo::tap
