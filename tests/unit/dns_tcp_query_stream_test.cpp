// DNS over TCP without sockets: queries cut out of the byte stream however it
// is split, replies framed, and the 2-second, 8-second and 128-query limits
// driven by a clock the test holds.
#include "virtualnet/services/dns/tcp_query_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vexlo::dns {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using stack::Instant;

// Every instant in these tests is an offset from this accept time; the 2-second wait for a first
// query is measured from it, and the 8-second wait from the latest answer.
const Instant accepted = Instant{} + 1000s;

// Prepends the two-byte big-endian length, high byte first: a 300-byte message gets 0x01 0x2c;
// each cast keeps only the low eight bits of the shifted size.
Bytes framed(const Bytes& message) {
  Bytes out{static_cast<std::uint8_t>(message.size() >> 8),
            static_cast<std::uint8_t>(message.size())};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// Only the length matters to the stream; the fill byte just tells back-to-back messages apart when
// the results are compared.
Bytes message_of(std::size_t len, std::uint8_t fill) {
  return Bytes(len, fill);
}

// ---------------------------------------------------------------------------
// Cutting queries out of the stream.

struct SplitCase {
  std::string label;
  std::vector<Bytes> messages;   // sent back to back
  // The cut sizes must not add up past the stream's length, because feed takes subspans without
  // checking.
  std::vector<std::size_t> cuts; // chunk sizes the stream arrives in; the rest in one
};

class QuerySplitTest : public testing::TestWithParam<SplitCase> {};

// Rebuilds the framed stream from the messages, feeds it in the listed chunks, and expects every
// message back once, in order. Nothing is answered, so all of them stay unanswered.
TEST_P(QuerySplitTest, YieldsEachWholeQueryOnce) {
  const auto& c = GetParam();
  Bytes stream;
  for (const auto& m : c.messages) {
    const Bytes f = framed(m);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  TcpQueryStream tcp(accepted);
  std::vector<Bytes> got;
  std::size_t at = 0;
  // Every chunk arrives one second after the accept, inside the 2-second limit, so no timeout can
  // interfere with the splitting.
  auto feed = [&](std::size_t n) {
    // A chunk may complete no query, one, or several; whatever it completes is appended in arrival
    // order.
    auto queries = tcp.receive(std::span(stream).subspan(at, n), accepted + 1s);
    got.insert(got.end(), queries.begin(), queries.end());
    at += n;
  };
  for (const std::size_t cut : c.cuts)
    feed(cut);
  // Sends the remainder in one piece. For ByteByByte the framed message is 31 bytes, so 30
  // one-byte cuts leave a final single byte. When the cuts cover the whole stream, this passes an
  // empty span, which must yield nothing.
  feed(stream.size() - at);
  EXPECT_EQ(got, c.messages);
  EXPECT_EQ(tcp.queries(), c.messages.size());
  EXPECT_EQ(tcp.unanswered(), c.messages.size());
  EXPECT_FALSE(tcp.should_close());
}

std::vector<std::size_t> ones(std::size_t n) {
  return std::vector<std::size_t>(n, 1);
}

// PrefixSplit cuts a 300-byte message's prefix (0x01 0x2c) between its two bytes. In
// SecondStartsInFirstChunk, 33 is the first message's 31 framed bytes plus the whole prefix of the
// second. EmptyMessage's 0x00 0x00 prefix yields an empty query. Largest uses the biggest prefix,
// 0xff 0xff, arriving alone in a 2-byte chunk.
INSTANTIATE_TEST_SUITE_P(
    Streams, QuerySplitTest,
    testing::Values(
        SplitCase{"OneChunk", {message_of(29, 0xab)}, {}},
        SplitCase{"ByteByByte", {message_of(29, 0xab)}, ones(30)},
        SplitCase{"PrefixSplit", {message_of(300, 0x11)}, {1}},
        SplitCase{"BackToBack", {message_of(29, 1), message_of(40, 2), message_of(12, 3)}, {}},
        SplitCase{"SecondStartsInFirstChunk", {message_of(29, 1), message_of(40, 2)}, {33}},
        SplitCase{"EmptyMessage", {Bytes{}, message_of(12, 7)}, {}},
        SplitCase{"Largest", {message_of(65535, 0x5a)}, {2, 30000}}),
    [](const auto& info) { return info.param.label; });

TEST(TcpQueryStreamTest, FramesRepliesWithTheirLength) {
  TcpQueryStream tcp(accepted);
  // A query must be taken first so that there is one for the reply to answer.
  ASSERT_EQ(tcp.receive(framed(message_of(12, 0)), accepted).size(), 1u);
  // Three reply bytes get the prefix 0x00 0x03, and answering lowers the unanswered count from 1
  // to 0.
  EXPECT_EQ(tcp.frame_reply(Bytes{0xde, 0xad, 0xbe}, accepted + 1s),
            (Bytes{0x00, 0x03, 0xde, 0xad, 0xbe}));
  EXPECT_EQ(tcp.unanswered(), 0u);
}

TEST(TcpQueryStreamTest, ReplyTooLongForThePrefixClosesInstead) {
  TcpQueryStream tcp(accepted);
  ASSERT_EQ(tcp.receive(framed(message_of(12, 0)), accepted).size(), 1u);
  // 65536 bytes cannot be written in a 16-bit prefix, so nothing is framed and the connection is
  // marked to close.
  EXPECT_TRUE(tcp.frame_reply(Bytes(65536, 1), accepted).empty());
  EXPECT_TRUE(tcp.should_close());
}

// ---------------------------------------------------------------------------
// Time limits. Each case is a script of events at offsets from the accept.

struct Event {
  // bytes feeds the event's data, reply frames a 12-byte answer, skip ends a query with no answer,
  // and poll only lets the clock reach the event's time.
  enum Kind { bytes, reply, skip, poll } kind;
  std::chrono::milliseconds at;
  Bytes data = {};
};

struct LimitCase {
  std::string label;
  std::vector<Event> events;
  std::optional<std::chrono::milliseconds> poll_at; // after the events, from the accept
  // The expected should_close() after the whole script. Every closing case also expects no next
  // poll time.
  bool closes;
};

class TimeLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(TimeLimitTest, ClosesWhenALimitPasses) {
  const auto& c = GetParam();
  TcpQueryStream tcp(accepted);
  for (const Event& e : c.events) {
    // Each event's time is taken from the accept, not from the event before it.
    const Instant now = accepted + e.at;
    switch (e.kind) {
    case Event::bytes:
      (void)tcp.receive(e.data, now);
      break;
    case Event::reply:
      (void)tcp.frame_reply(Bytes(12, 0), now);
      break;
    case Event::skip:
      tcp.skip_reply(now);
      break;
    case Event::poll:
      tcp.poll(now);
      break;
    }
  }
  EXPECT_EQ(tcp.should_close(), c.closes);
  if (c.poll_at)
    EXPECT_EQ(tcp.poll_at(), accepted + *c.poll_at);
  else
    EXPECT_EQ(tcp.poll_at(), std::nullopt);
}

// A 12-byte message framed to 14 bytes; half_query is the 2-byte prefix plus 3 message bytes, and
// rest_of_query the remaining 9.
const Bytes query = framed(message_of(12, 0));
const Bytes half_query(query.begin(), query.begin() + 5);
const Bytes rest_of_query(query.begin() + 5, query.end());

// A limit is reached at its deadline exactly: the poll at 2000ms closes, and the one at 1999ms
// does not. An answer at 3000ms sets the next deadline to 3000 + 8000 = 11000ms. A skip at 1500ms
// sets it to 9500ms. In SecondQueryInTime the answer at 1000ms sets a 9000ms deadline, the query
// completes at 8999ms, and the answer at 9500ms moves the deadline to 17500ms. Completing at
// 9000ms is too late. While any query is unanswered, no limit runs.
INSTANTIATE_TEST_SUITE_P(
    Limits, TimeLimitTest,
    testing::Values(
        LimitCase{"FreshConnectionWaitsTwoSeconds", {}, 2000ms, false},
        LimitCase{"JustBeforeTwoSeconds", {{Event::poll, 1999ms}}, 2000ms, false},
        LimitCase{"IdleTwoSecondsCloses", {{Event::poll, 2000ms}}, std::nullopt, true},
        LimitCase{"PartialQueryDoesNotCount",
                  {{Event::bytes, 500ms, half_query}, {Event::poll, 2000ms}},
                  std::nullopt,
                  true},
        LimitCase{"QueryLateIsNotTaken", {{Event::bytes, 2000ms, query}}, std::nullopt, true},
        LimitCase{"NoLimitWhileAnswering",
                  {{Event::bytes, 1000ms, query}, {Event::poll, 60000ms}},
                  std::nullopt,
                  false},
        LimitCase{"EightSecondsFromTheAnswer",
                  {{Event::bytes, 1000ms, query}, {Event::reply, 3000ms}, {Event::poll, 10999ms}},
                  11000ms,
                  false},
        LimitCase{"IdleAfterAnswerCloses",
                  {{Event::bytes, 1000ms, query}, {Event::reply, 3000ms}, {Event::poll, 11000ms}},
                  std::nullopt,
                  true},
        LimitCase{"SkippedReplyStartsTheWaitToo",
                  {{Event::bytes, 1000ms, query}, {Event::skip, 1500ms}},
                  9500ms,
                  false},
        LimitCase{"SecondQueryInTime",
                  {{Event::bytes, 1000ms, query},
                   {Event::reply, 1000ms},
                   {Event::bytes, 8500ms, half_query},
                   {Event::bytes, 8999ms, rest_of_query},
                   {Event::reply, 9500ms}},
                  17500ms,
                  false},
        LimitCase{"SecondQueryCompletedTooLate",
                  {{Event::bytes, 1000ms, query},
                   {Event::reply, 1000ms},
                   {Event::bytes, 8500ms, half_query},
                   {Event::bytes, 9000ms, rest_of_query}},
                  std::nullopt,
                  true},
        LimitCase{"WaitsForEveryPipelinedAnswer",
                  {{Event::bytes, 1000ms,
                    [] {
                      // Two framed queries back to back in one chunk; a single reply then leaves
                      // one unanswered.
                      Bytes two = query;
                      two.insert(two.end(), query.begin(), query.end());
                      return two;
                    }()},
                   {Event::reply, 1500ms},
                   {Event::poll, 30000ms}},
                  std::nullopt,
                  false}),
    [](const auto& info) { return info.param.label; });

TEST(TcpQueryStreamTest, ClosesAfterThe128thAnswer) {
  TcpQueryStream tcp(accepted);
  Bytes many;
  // One query more than the cap, all in one chunk.
  for (std::size_t i = 0; i < TcpQueryStream::max_queries + 1; ++i)
    many.insert(many.end(), query.begin(), query.end());
  // All at once: the 129th is ignored.
  EXPECT_EQ(tcp.receive(many, accepted).size(), TcpQueryStream::max_queries);
  // Answers all but the last taken query, max_queries - 1 of them, checking after each that the
  // connection stays open.
  for (std::size_t i = 0; i + 1 < TcpQueryStream::max_queries; ++i) {
    EXPECT_FALSE(tcp.frame_reply(Bytes(12, 0), accepted).empty());
    EXPECT_FALSE(tcp.should_close()) << "after answer " << i + 1;
  }
  EXPECT_FALSE(tcp.frame_reply(Bytes(12, 0), accepted).empty()) << "the last answer still goes out";
  EXPECT_TRUE(tcp.should_close());
  // Once closed, there is no next deadline, and further bytes yield nothing.
  EXPECT_EQ(tcp.poll_at(), std::nullopt);
  EXPECT_TRUE(tcp.receive(query, accepted).empty());
}

TEST(TcpQueryStreamTest, NothingIsTakenAfterClosing) {
  TcpQueryStream tcp(accepted);
  // Polling at exactly two seconds with no query closes the connection; the query that follows is
  // neither returned nor counted.
  tcp.poll(accepted + 2s);
  ASSERT_TRUE(tcp.should_close());
  EXPECT_TRUE(tcp.receive(query, accepted + 2s).empty());
  EXPECT_EQ(tcp.queries(), 0u);
}

} // namespace
} // namespace vexlo::dns
