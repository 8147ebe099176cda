/*
 * Implements the length-prefixed framing and the connection's limits. receive moves bytes into
 * pending_ until a 2-byte prefix and its message are whole. frame_reply and skip_reply each end
 * one query through answered. poll closes the stream once deadline_ passes. deadline_ is set only
 * while no query is outstanding, so no time limit runs during answering.
 */
#include "virtualnet/services/dns/tcp_query_stream.hpp"

#include <algorithm>

namespace vexlo::dns {
namespace {

constexpr std::size_t max_message_len = 0xffff;

// Reads the big-endian prefix; callers ensure at least two bytes are buffered.
std::size_t length_at(const std::vector<std::uint8_t>& bytes) {
  return (std::size_t{bytes[0]} << 8) | bytes[1];
}

} // namespace

std::vector<std::vector<std::uint8_t>> TcpQueryStream::receive(std::span<const std::uint8_t> bytes,
                                                               stack::Instant now) {
  std::vector<std::vector<std::uint8_t>> queries;
  // An expired deadline is applied first, so late bytes are not taken.
  poll(now);
  while (!bytes.empty() && !closing_ && queries_ < max_queries) {
    // Take only what completes the prefix or the message, so the buffer never
    // holds more than one message.
    std::size_t wanted = prefix_len - std::min(pending_.size(), prefix_len);
    // With 1 byte buffered, wanted is 1; with prefix 0x00 0x1C (28) buffered, wanted is 2 + 28 - 2
    // = 28.
    if (wanted == 0) wanted = prefix_len + length_at(pending_) - pending_.size();
    const std::size_t take = std::min(wanted, bytes.size());
    pending_.insert(pending_.end(), bytes.begin(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (pending_.size() < prefix_len || pending_.size() < prefix_len + length_at(pending_))
      continue;
    queries.emplace_back(pending_.begin() + prefix_len, pending_.end());
    pending_.clear();
    ++queries_;
    ++unanswered_;
    // A query is now outstanding, so no limit runs until it is answered.
    deadline_.reset();
  }
  return queries;
}

std::vector<std::uint8_t> TcpQueryStream::frame_reply(std::span<const std::uint8_t> reply,
                                                      stack::Instant now) {
  // 0xffff is the most a 2-byte prefix can carry; a longer reply still ends its query, but nothing
  // is sent and the stream closes.
  if (reply.size() > max_message_len) {
    closing_ = true;
    answered(now);
    return {};
  }
  std::vector<std::uint8_t> out;
  out.reserve(prefix_len + reply.size());
  out.push_back(static_cast<std::uint8_t>(reply.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(reply.size()));
  out.insert(out.end(), reply.begin(), reply.end());
  answered(now);
  return out;
}

void TcpQueryStream::skip_reply(stack::Instant now) {
  answered(now);
}

void TcpQueryStream::answered(stack::Instant now) noexcept {
  if (unanswered_ > 0) --unanswered_;
  if (unanswered_ > 0 || closing_) return;
  // The 128th answer closes the stream instead of starting the 8 s wait.
  if (queries_ >= max_queries) {
    closing_ = true;
    deadline_.reset();
    return;
  }
  deadline_ = now + next_query_within;
}

std::optional<stack::Instant> TcpQueryStream::poll_at() const noexcept {
  if (closing_) return std::nullopt;
  return deadline_;
}

void TcpQueryStream::poll(stack::Instant now) noexcept {
  if (deadline_ && now >= *deadline_) {
    closing_ = true;
    deadline_.reset();
  }
}

} // namespace vexlo::dns
