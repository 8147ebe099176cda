/*
 * Keeps resolved neighbours in one ordered map with their expiry times, and addresses still
 * resolving in another with their waiting frames, request count and next deadline. A running total
 * of queued frames is kept in step by enqueue, learn and poll. Expired entries are swept only when
 * learn needs room. The owner sends every request that enqueue and poll report.
 */
#include "virtualnet/stack/arp_cache.hpp"

#include <algorithm>
#include <utility>

namespace vexlo::stack {

ArpCache::ArpCache(ArpLimits limits) : limits_(limits) {}

std::optional<wire::MacAddress> ArpCache::lookup(wire::Ipv4Address ip, Instant now) const {
  const auto it = entries_.find(ip);
  // An entry is stale from the very instant it expires: with a 60 s lifetime, one learned at t
  // answers only until just before t+60 s.
  if (it == entries_.end() || it->second.expires <= now) return std::nullopt;
  return it->second.mac;
}

bool ArpCache::is_pending(wire::Ipv4Address ip) const {
  return pending_.contains(ip);
}

std::vector<QueuedFrame> ArpCache::learn(wire::Ipv4Address ip, wire::MacAddress mac, Instant now) {
  // Only a new address can push the table past its bound; refreshing a known one overwrites it in
  // place. With max_entries 0 nothing is stored, but waiting frames are still released.
  if (!entries_.contains(ip)) make_room(now);
  if (limits_.max_entries > 0) entries_[ip] = Entry{mac, now + limits_.entry_lifetime};

  std::vector<QueuedFrame> released;
  if (const auto it = pending_.find(ip); it != pending_.end()) {
    released = std::move(it->second.frames);
    queued_total_ -= released.size();
    pending_.erase(it);
  }
  return released;
}

void ArpCache::make_room(Instant now) {
  if (entries_.size() < limits_.max_entries) return;
  std::erase_if(entries_, [now](const auto& item) { return item.second.expires <= now; });
  if (entries_.size() < limits_.max_entries || entries_.empty()) return;
  // All valid: the entry closest to expiry is the one least recently confirmed.
  const auto oldest =
      std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.expires < b.second.expires;
      });
  entries_.erase(oldest);
}

EnqueueOutcome ArpCache::enqueue(wire::Ipv4Address ip, QueuedFrame frame, Instant now) {
  if (queued_total_ >= limits_.max_queued_total) return EnqueueOutcome::queue_full;
  auto it = pending_.find(ip);
  const bool first = it == pending_.end();
  if (first) {
    if (pending_.size() >= limits_.max_pending) return EnqueueOutcome::too_many_pending;
    if (limits_.max_queued_per_address == 0) return EnqueueOutcome::queue_full;
    // requests_sent starts at 1 because the caller sends the first request on first_for_address;
    // the next request is due one retry_interval later.
    it = pending_.emplace(ip, Pending{{}, 1, now + limits_.retry_interval}).first;
  } else if (it->second.frames.size() >= limits_.max_queued_per_address) {
    return EnqueueOutcome::queue_full;
  }
  it->second.frames.push_back(std::move(frame));
  ++queued_total_;
  return first ? EnqueueOutcome::first_for_address : EnqueueOutcome::queued;
}

ArpTick ArpCache::poll(Instant now) {
  ArpTick tick;
  for (auto it = pending_.begin(); it != pending_.end();) {
    Pending& pending = it->second;
    if (pending.next_at > now) {
      ++it;
      continue;
    }
    // With max_requests 3 and a 1 s interval, a resolution begun at t sends requests at t, t+1 and
    // t+2, and gives up at t+3.
    if (pending.requests_sent >= limits_.max_requests) {
      ++tick.gave_up;
      tick.frames_dropped += pending.frames.size();
      queued_total_ -= pending.frames.size();
      it = pending_.erase(it);
      continue;
    }
    ++pending.requests_sent;
    pending.next_at = now + limits_.retry_interval;
    tick.resend.push_back(it->first);
    ++it;
  }
  return tick;
}

std::optional<Instant> ArpCache::poll_at() const {
  std::optional<Instant> earliest;
  for (const auto& [ip, pending] : pending_) {
    if (!earliest || pending.next_at < *earliest) earliest = pending.next_at;
  }
  return earliest;
}

} // namespace vexlo::stack
