// The neighbour table on its own: lifetimes, eviction and the resolution schedule.
#include "virtualnet/stack/arp_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace vexlo::stack {
namespace {

using namespace std::chrono_literals;
using wire::Ipv4Address;
using wire::MacAddress;

// Only differences from t0 matter, so the default Instant serves as the origin.
const Instant t0{};
const Ipv4Address a(10, 13, 37, 2);
const Ipv4Address b(10, 13, 37, 3);
const Ipv4Address c(10, 13, 37, 4);
const MacAddress mac_a({0x24, 0x0a, 0xc4, 0x00, 0x01, 0x10});
const MacAddress mac_b({0x24, 0x0a, 0xc4, 0x00, 0x01, 0x11});
const MacAddress mac_c({0x24, 0x0a, 0xc4, 0x00, 0x01, 0x12});

TEST(ArpCacheTest, EntryLivesForItsLifetimeFromTheLastLearning) {
  // With a 60 s lifetime, an entry learned at t0 answers at 59 s but not at exactly 60 s, so
  // expiry is exclusive.
  ArpCache cache(ArpLimits{.entry_lifetime = 60s});
  cache.learn(a, mac_a, t0);
  EXPECT_EQ(cache.lookup(a, t0 + 59s), mac_a);
  EXPECT_FALSE(cache.lookup(a, t0 + 60s));
  // Relearning at 50 s moves the expiry to 110 s and replaces the MAC, so the lookup at 100 s
  // returns mac_b.
  cache.learn(a, mac_b, t0 + 50s); // refreshed, and moved to a new MAC address
  EXPECT_EQ(cache.lookup(a, t0 + 100s), mac_b);
}

TEST(ArpCacheTest, FullTableDropsTheEntryClosestToExpiry) {
  ArpCache cache(ArpLimits{.max_entries = 2});
  cache.learn(a, mac_a, t0);
  cache.learn(b, mac_b, t0 + 1s);
  // After this refresh, a expires later than b, which was learned at 1 s. Adding c to the full
  // two-entry table therefore evicts b.
  cache.learn(a, mac_a, t0 + 2s); // a is now the fresher one
  cache.learn(c, mac_c, t0 + 3s);
  EXPECT_EQ(cache.entry_count(), 2u);
  EXPECT_EQ(cache.lookup(a, t0 + 3s), mac_a);
  EXPECT_FALSE(cache.lookup(b, t0 + 3s));
  EXPECT_EQ(cache.lookup(c, t0 + 3s), mac_c);
}

TEST(ArpCacheTest, ExpiredEntriesMakeRoomBeforeValidOnes) {
  // a expires at 10 s, so at 12 s c takes its slot and b, valid until 18 s, survives.
  ArpCache cache(ArpLimits{.max_entries = 2, .entry_lifetime = 10s});
  cache.learn(a, mac_a, t0);
  cache.learn(b, mac_b, t0 + 8s);
  cache.learn(c, mac_c, t0 + 12s); // a expired at 10 s
  EXPECT_EQ(cache.lookup(b, t0 + 12s), mac_b);
  EXPECT_EQ(cache.lookup(c, t0 + 12s), mac_c);
}

TEST(ArpCacheTest, ResolutionRetriesThenGivesUp) {
  ArpCache cache(ArpLimits{.retry_interval = 1s, .max_requests = 3});
  // first_for_address tells the caller to send the first request. Later frames for the same
  // address only join the queue, and the first retry is due one interval later.
  ASSERT_EQ(cache.enqueue(a, {1}, t0), EnqueueOutcome::first_for_address);
  ASSERT_EQ(cache.enqueue(a, {2}, t0), EnqueueOutcome::queued);
  EXPECT_EQ(cache.poll_at(), t0 + 1s);

  EXPECT_TRUE(cache.poll(t0 + 999ms).resend.empty()); // not due yet
  // The resends at 1 s and 2 s plus the initial request make three requests, which is
  // max_requests. The poll at 3 s therefore gives up, drops both queued frames and leaves nothing
  // to schedule.
  for (const auto at : {t0 + 1s, t0 + 2s}) {
    const ArpTick tick = cache.poll(at);
    EXPECT_EQ(tick.resend, std::vector<Ipv4Address>{a});
    EXPECT_EQ(tick.gave_up, 0u);
  }
  const ArpTick last = cache.poll(t0 + 3s);
  EXPECT_TRUE(last.resend.empty());
  EXPECT_EQ(last.gave_up, 1u);
  EXPECT_EQ(last.frames_dropped, 2u);
  EXPECT_FALSE(cache.is_pending(a));
  EXPECT_EQ(cache.queued_frames(), 0u);
  EXPECT_FALSE(cache.poll_at());
}

TEST(ArpCacheTest, LearningReleasesTheQueueInOrder) {
  ArpCache cache;
  cache.enqueue(a, {1}, t0);
  cache.enqueue(a, {2}, t0);
  cache.enqueue(b, {3}, t0);
  // learn hands back a's frames in the order they were queued. b's frame stays queued and b stays
  // pending.
  EXPECT_EQ(cache.learn(a, mac_a, t0 + 10ms), (std::vector<QueuedFrame>{{1}, {2}}));
  EXPECT_EQ(cache.queued_frames(), 1u);
  EXPECT_TRUE(cache.is_pending(b));
  // The queue was drained by the first learn, so learning again releases nothing.
  EXPECT_TRUE(cache.learn(a, mac_a, t0 + 20ms).empty());
}

TEST(ArpCacheTest, QueuesAreBoundedPerAddressOverallAndInAddresses) {
  ArpCache cache(ArpLimits{.max_pending = 2, .max_queued_per_address = 2, .max_queued_total = 3});
  EXPECT_EQ(cache.enqueue(a, {1}, t0), EnqueueOutcome::first_for_address);
  EXPECT_EQ(cache.enqueue(a, {2}, t0), EnqueueOutcome::queued);
  // Frame 3 is refused because a already holds 2 frames.
  EXPECT_EQ(cache.enqueue(a, {3}, t0), EnqueueOutcome::queue_full); // per address
  EXPECT_EQ(cache.enqueue(b, {4}, t0), EnqueueOutcome::first_for_address);
  // Frame 5 is refused because the total is already 3: two for a and one for b.
  EXPECT_EQ(cache.enqueue(b, {5}, t0), EnqueueOutcome::queue_full); // overall
  // Learning a releases its two frames and ends its pending state, which frees room for c.
  cache.learn(a, mac_a, t0);
  EXPECT_EQ(cache.enqueue(c, {6}, t0), EnqueueOutcome::first_for_address);
  // By 61 s the entry learned for a is no longer used, so a needs a new resolution. b and c
  // already fill max_pending, which is 2.
  EXPECT_EQ(cache.enqueue(a, {7}, t0 + 61s), EnqueueOutcome::too_many_pending); // b and c
}

} // namespace
} // namespace vexlo::stack
