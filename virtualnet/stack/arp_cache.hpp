// The gateway host's neighbour table: IPv4 address to MAC address, and the
// packets waiting for an address to resolve.
//
// Entries live for a fixed time after they were last learned and are
// forgotten lazily. A resolution starts with the first packet queued for an
// address, repeats its request at a fixed interval, and gives up after a
// bounded number of requests, dropping what waited. Every part is bounded:
// entries (the one expiring soonest makes room), addresses in resolution,
// packets per address and packets in all. The table sends nothing itself; it
// tells its owner which requests are due.
#pragma once

#include "virtualnet/stack/instant.hpp"
#include "virtualnet/wire/ethernet.hpp"
#include "virtualnet/wire/ipv4_address.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace vexlo::stack {

/// Bounds and times of the neighbour table.
struct ArpLimits {
  /// Resolved addresses held at once.
  std::size_t max_entries = 256;
  /// How long a learned address stays valid without being learned again.
  Duration entry_lifetime = std::chrono::seconds(60);
  /// Addresses being resolved at once.
  std::size_t max_pending = 32;
  /// Packets waiting for one address.
  std::size_t max_queued_per_address = 8;
  /// Packets waiting for all addresses together.
  std::size_t max_queued_total = 64;
  /// Time between two requests for the same address, and after the last
  /// request until the resolution gives up.
  Duration retry_interval = std::chrono::seconds(1);
  /// Requests sent for one address before giving up.
  unsigned max_requests = 3;
};

/// One packet waiting for its destination's MAC address, kept as a whole
/// Ethernet frame whose destination is filled in on release.
using QueuedFrame = std::vector<std::uint8_t>;

/// What became of a packet offered to `ArpCache::enqueue`.
enum class EnqueueOutcome {
  first_for_address, ///< queued, and a new resolution began: send the first request now
  queued,            ///< queued behind a resolution already under way
  too_many_pending,  ///< not queued: too many addresses are being resolved
  queue_full,        ///< not queued: no room for this address or in all
};

/// What one timer tick asks of the owner.
struct ArpTick {
  std::vector<wire::Ipv4Address> resend; ///< addresses whose next request is due
  std::size_t gave_up = 0;               ///< resolutions abandoned
  std::size_t frames_dropped = 0;        ///< packets dropped with them
};

/// The neighbour table and its queues.
class ArpCache {
public:
  /// An empty table with these bounds.
  explicit ArpCache(ArpLimits limits = {});

  /// The MAC address of `ip` while its entry is valid at `now`.
  [[nodiscard]] std::optional<wire::MacAddress> lookup(wire::Ipv4Address ip, Instant now) const;
  /// True while `ip` is being resolved.
  [[nodiscard]] bool is_pending(wire::Ipv4Address ip) const;

  /// Records that `ip` is at `mac` as of `now`, ending its resolution if one
  /// was under way. Returns the frames that waited for it, in the order they
  /// were queued, with their destination still to be filled in.
  std::vector<QueuedFrame> learn(wire::Ipv4Address ip, wire::MacAddress mac, Instant now);

  /// Queues `frame` until `ip` resolves.
  EnqueueOutcome enqueue(wire::Ipv4Address ip, QueuedFrame frame, Instant now);

  /// Advances the resolutions to `now`.
  ArpTick poll(Instant now);
  /// When a resolution next needs `poll`, or nothing.
  [[nodiscard]] std::optional<Instant> poll_at() const;

  /// Packets waiting, over all addresses.
  [[nodiscard]] std::size_t queued_frames() const noexcept { return queued_total_; }
  /// Entries held, expired ones included until they are swept.
  [[nodiscard]] std::size_t entry_count() const noexcept { return entries_.size(); }

private:
  struct Entry {
    wire::MacAddress mac;
    Instant expires;
  };
  struct Pending {
    std::vector<QueuedFrame> frames;
    unsigned requests_sent = 0;
    Instant next_at;
  };

  void make_room(Instant now);

  ArpLimits limits_;
  std::map<wire::Ipv4Address, Entry> entries_;
  std::map<wire::Ipv4Address, Pending> pending_;
  std::size_t queued_total_ = 0;
};

} // namespace vexlo::stack
