// The DNS server's side of one TCP connection, free of sockets and clocks.
//
// Over TCP every message travels behind a 2-byte big-endian length (RFC 1035,
// section 4.2.2). The connection's owner feeds this stream the bytes it
// receives, with the time; the stream cuts complete queries out of them and
// hands each one back whole. For every query handed out the owner reports
// the end of its answer, either by framing the reply here or by saying that
// the query gets none. The stream keeps the connection's limits:
//
//   accepted ──(query within 2 s)──> answering ──(answer sent)──> idle
//      │                                 ^                           │
//      │                                 └───(query within 8 s)──────┘
//      └─(2 s pass)─> close      idle ─(8 s pass)─> close
//   the 128th answer sent ─> close
//
// No limit runs while a query is being answered: the resolver takes as long
// as it takes, and the next query's 8 seconds start from the answer. A
// client may send queries back to back without waiting; each counts against
// the 128. Bytes after the 128th query are ignored. At most one incomplete
// message is buffered, so memory per connection stays under 64 KiB.
#pragma once

#include "virtualnet/stack/instant.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vexlo::dns {

/// Cuts length-prefixed queries out of a DNS connection and keeps its limits.
class TcpQueryStream {
public:
  /// How long after the accept the first query may take to arrive.
  static constexpr std::chrono::seconds first_query_within{2};
  /// How long after an answer the next query may take to arrive.
  static constexpr std::chrono::seconds next_query_within{8};
  /// Queries a connection may ask before it is closed.
  static constexpr std::size_t max_queries = 128;
  /// Bytes of the length prefix.
  static constexpr std::size_t prefix_len = 2;

  /// A stream for a connection accepted at `accepted`.
  explicit TcpQueryStream(stack::Instant accepted) noexcept
      : deadline_(accepted + first_query_within) {}

  /// Takes bytes received at `now` and returns the queries they complete, in
  /// order. Nothing is taken once the stream should close.
  std::vector<std::vector<std::uint8_t>> receive(std::span<const std::uint8_t> bytes,
                                                 stack::Instant now);

  /// Ends the oldest unanswered query with `reply`, sent at `now`, and returns
  /// the bytes to write: the length prefix and the reply. A reply longer than
  /// the prefix can carry is not sent, and the connection should close.
  std::vector<std::uint8_t> frame_reply(std::span<const std::uint8_t> reply, stack::Instant now);

  /// Ends the oldest unanswered query without a reply, at `now`.
  void skip_reply(stack::Instant now);

  /// When `poll` must next run, or nothing while queries are being answered
  /// or the stream should close.
  [[nodiscard]] std::optional<stack::Instant> poll_at() const noexcept;

  /// Applies the time limit at `now`.
  void poll(stack::Instant now) noexcept;

  /// True once the connection should be closed: a time limit passed, or the
  /// last query it may ask was answered.
  [[nodiscard]] bool should_close() const noexcept { return closing_; }

  /// Queries handed out so far.
  [[nodiscard]] std::size_t queries() const noexcept { return queries_; }

  /// Queries handed out and not yet answered.
  [[nodiscard]] std::size_t unanswered() const noexcept { return unanswered_; }

private:
  void answered(stack::Instant now) noexcept;

  std::vector<std::uint8_t> pending_;
  std::optional<stack::Instant> deadline_;
  std::size_t queries_ = 0;
  std::size_t unanswered_ = 0;
  bool closing_ = false;
};

} // namespace vexlo::dns
