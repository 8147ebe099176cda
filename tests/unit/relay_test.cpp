// The link relay between a page's WebSocket and a switch port's stream,
// driven through real loopback sockets.
#include "cmd/vexlogw/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using boost::asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

/// Two connected sockets on loopback.
std::pair<tcp::socket, tcp::socket> socket_pair(boost::asio::io_context& io) {
  // Binding to port 0 makes the system pick a free loopback port. The blocking connect can finish
  // before accept runs because the listening socket queues the finished handshake, and accept then
  // returns it.
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket dialled(io);
  dialled.connect(acceptor.local_endpoint());
  return {std::move(dialled), acceptor.accept()};
}

/// A masked client frame, FIN set.
Bytes client_frame(std::uint8_t opcode, const Bytes& payload) {
  // The first byte sets the FIN bit (0x80) and carries the opcode in its low bits.
  Bytes out{static_cast<std::uint8_t>(0x80 | opcode)};
  // A length under 126 fits in the 7-bit field, with 0x80 as the mask bit that client frames must
  // set. Longer payloads use the marker 126 followed by a 16-bit big-endian length, so this helper
  // covers payloads up to 65535 bytes.
  if (payload.size() < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
  } else {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  }
  // The four key bytes follow the length on the wire, and the payload is masked with them.
  const std::uint8_t key[4] = {0xa1, 0xb2, 0xc3, 0xd4};
  for (std::uint8_t b : key)
    out.push_back(b);
  // Each payload byte is XORed with the key byte at its index modulo 4, so byte 5 uses key[1]. The
  // relay has to unmask it to recover the original.
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(payload[i] ^ key[i % 4]);
  return out;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// SetUp makes two loopback pairs. In the first, page_ talks to a ws::Connection that the relay
// owns. In the second, relay_end_ goes to the relay and switch_end_ stays with the test. Each test
// therefore plays the page and the switch from the outer ends and watches what the relay forwards.
class RelayTest : public testing::Test {
protected:
  void SetUp() override {
    auto [page_side, gateway_side] = socket_pair(io_);
    page_ = std::move(page_side);
    // conn_ is optional because the Connection can only be built once the accepted socket exists
    // here. Its address string is the prefix expected in the printed text messages.
    conn_.emplace(std::move(gateway_side), "127.0.0.1:54321");
    auto [relay_end, switch_end] = socket_pair(io_);
    relay_end_ = std::move(relay_end);
    switch_end_ = std::move(switch_end);
    // co_spawn only queues the relay. Nothing runs until run_until drives io_. The completion
    // handler sets finished_ whatever the exception or Status, so the close tests only learn that
    // the coroutine ended.
    boost::asio::co_spawn(io_,
                          vexlo::handleWebSocketCommunication(ctx_, *conn_, relay_end_, remote_),
                          [this](std::exception_ptr, vexlo::Status) { finished_ = true; });
  }

  /// Reads exactly `n` bytes from `socket`, running the loop for at most 5 s.
  Bytes read_exactly(tcp::socket& socket, std::size_t n) {
    // The buffer starts at n bytes so that async_read completes only once all n have arrived.
    Bytes out(n);
    bool done = false;
    boost::asio::async_read(socket, boost::asio::buffer(out), [&](auto ec, std::size_t got) {
      // On an error such as end of stream, the buffer shrinks to what actually arrived. A peer
      // that closed without sending therefore yields an empty result, and the close tests depend
      // on that.
      if (ec) out.resize(got);
      done = true;
    });
    // The test's blocking writes only filled socket buffers. The relay itself moves data only
    // while this loop runs io_.
    run_until([&] { return done; });
    return out;
  }

  template <class Pred> void run_until(Pred pred) {
    // The 5-second deadline turns a hang into a failed comparison instead of a blocked test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      // The loop stops whenever it runs out of work, e.g. once the relay ended.
      if (io_.stopped()) io_.restart();
      // Running in 5 ms slices lets the predicate be checked between slices.
      io_.run_for(std::chrono::milliseconds(5));
    }
  }

  // io_ is declared first, so it is destroyed last, after the sockets and the connection that use
  // it.
  boost::asio::io_context io_;
  vexlo::Context ctx_{io_};
  std::string remote_ = "127.0.0.1:54321";
  tcp::socket page_{io_};
  std::optional<vexlo::ws::Connection> conn_;
  tcp::socket relay_end_{io_};
  tcp::socket switch_end_{io_};
  bool finished_ = false;
};

// A 60-byte message becomes the big-endian length 0x0000003c followed by the bytes. The empty
// message that follows must still produce a four-zero-byte record.
TEST_F(RelayTest, BinaryMessagesBecomeRecords) {
  const Bytes frame(60, 0x5a);
  boost::asio::write(page_, boost::asio::buffer(client_frame(2, frame)));
  boost::asio::write(page_, boost::asio::buffer(client_frame(2, {})));
  Bytes expected{0x00, 0x00, 0x00, 0x3c};
  expected.insert(expected.end(), frame.begin(), frame.end());
  expected.insert(expected.end(), {0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(read_exactly(switch_end_, expected.size()), expected);
}

// Each frame goes out as a 4-byte big-endian length record. Filling big with i, which wraps at
// 256, makes any shifted or dropped byte show up.
TEST_F(RelayTest, RecordsBecomeBinaryFramesWithTheShortestLength) {
  Bytes big(1514), small(100);
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<std::uint8_t>(i);
  for (const Bytes* frame : {&big, &small}) {
    const auto n = static_cast<std::uint32_t>(frame->size());
    Bytes record{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    record.insert(record.end(), frame->begin(), frame->end());
    boost::asio::write(switch_end_, boost::asio::buffer(record));
  }
  // 0x82 is FIN plus the binary opcode. 1514 does not fit in 7 bits, so 0x7e (126) announces a
  // 16-bit length, and 0x05ea is 1514. The second byte has no mask bit because server frames are
  // unmasked.
  Bytes expected{0x82, 0x7e, 0x05, 0xea};
  expected.insert(expected.end(), big.begin(), big.end());
  // A 100-byte payload fits straight into the 7-bit length field.
  expected.insert(expected.end(), {0x82, 100});
  expected.insert(expected.end(), small.begin(), small.end());
  EXPECT_EQ(read_exactly(page_, expected.size()), expected);
}

TEST_F(RelayTest, EmptyRecordReachesThePageAsEmptyMessage) {
  // A zero-length record must still produce a frame, with 0x82 and length 0.
  boost::asio::write(switch_end_, boost::asio::buffer(Bytes{0, 0, 0, 0}));
  EXPECT_EQ(read_exactly(page_, 2), (Bytes{0x82, 0x00}));
}

TEST_F(RelayTest, TextMessagesArePrinted) {
  testing::internal::CaptureStdout();
  // The text frame is only printed and produces no record, so the 5 bytes read below are the
  // 4-byte length of "x" plus the byte itself.
  boost::asio::write(page_, boost::asio::buffer(client_frame(1, text("hello"))));
  // A record behind it proves the text was handled before the pump went on.
  boost::asio::write(page_, boost::asio::buffer(client_frame(2, text("x"))));
  read_exactly(switch_end_, 5);
  // The prefix is the address string the connection was given in SetUp.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[127.0.0.1:54321] Incoming message: hello\n");
}

// Many messages in one write are relayed together; a text message and a ping
// among them are handled in their places, and nothing is lost or reordered.
TEST_F(RelayTest, ABurstFromThePageKeepsItsOrder) {
  testing::internal::CaptureStdout();
  Bytes burst;
  Bytes expected;
  // Frame i has 60 + i bytes of value i, so sizes run from 60 to 139. That fits the lowest byte of
  // the length prefix, which lets expected fill the upper three bytes with zero.
  for (std::size_t i = 0; i < 80; ++i) {
    const Bytes frame(60 + i, static_cast<std::uint8_t>(i));
    const Bytes message = client_frame(2, frame);
    burst.insert(burst.end(), message.begin(), message.end());
    expected.insert(expected.end(), {0x00, 0x00, 0x00, static_cast<std::uint8_t>(frame.size())});
    expected.insert(expected.end(), frame.begin(), frame.end());
    // The text message goes in after frame 20 and the ping after frame 50. Neither adds anything
    // to expected, so any record made from them would break the comparison.
    if (i == 20) {
      const Bytes hello = client_frame(1, text("hello"));
      burst.insert(burst.end(), hello.begin(), hello.end());
    }
    if (i == 50) {
      const Bytes ping = client_frame(9, text("pp"));
      burst.insert(burst.end(), ping.begin(), ping.end());
    }
  }
  boost::asio::write(page_, boost::asio::buffer(burst));
  EXPECT_EQ(read_exactly(switch_end_, expected.size()), expected);
  // 0x8a is FIN plus the pong opcode, and the pong echoes the ping's two bytes unmasked.
  EXPECT_EQ(read_exactly(page_, 4), (Bytes{0x8a, 0x02, 'p', 'p'}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[127.0.0.1:54321] Incoming message: hello\n");
}

TEST_F(RelayTest, ABurstFromTheSwitchKeepsItsOrder) {
  Bytes burst;
  Bytes expected;
  // Record i carries i bytes, from 0 to 99, so every frame uses the short form 0x82 followed by
  // the length. The first record is empty.
  for (std::size_t i = 0; i < 100; ++i) {
    const Bytes frame(i, static_cast<std::uint8_t>(i));
    burst.insert(burst.end(), {0x00, 0x00, 0x00, static_cast<std::uint8_t>(i)});
    burst.insert(burst.end(), frame.begin(), frame.end());
    expected.insert(expected.end(), {0x82, static_cast<std::uint8_t>(i)});
    expected.insert(expected.end(), frame.begin(), frame.end());
  }
  boost::asio::write(switch_end_, boost::asio::buffer(burst));
  EXPECT_EQ(read_exactly(page_, expected.size()), expected);
}

TEST_F(RelayTest, PageGoingAwayClosesTheLink) {
  // The relay reads end of stream from the page and shuts the link. The one-byte read then comes
  // back empty, and run_until waits until the coroutine reports completion.
  page_.close();
  Bytes rest = read_exactly(switch_end_, 1);
  EXPECT_TRUE(rest.empty()); // end of stream, nothing relayed
  run_until([&] { return finished_; });
  EXPECT_TRUE(finished_);
}

TEST_F(RelayTest, LinkEndingClosesThePageWithoutACloseFrame) {
  // Reading one byte from the page returns nothing, which shows that no close frame bytes were
  // written before the socket closed.
  switch_end_.close();
  Bytes rest = read_exactly(page_, 1);
  EXPECT_TRUE(rest.empty());
  run_until([&] { return finished_; });
  EXPECT_TRUE(finished_);
}

TEST_F(RelayTest, OversizedRecordEndsTheRelay) {
  // Only the 4-byte header is sent. A length one past max_link_record must end the relay without
  // waiting for a body that never comes.
  const auto n = static_cast<std::uint32_t>(vexlo::max_link_record + 1);
  boost::asio::write(switch_end_, boost::asio::buffer(Bytes{static_cast<std::uint8_t>(n >> 24),
                                                            static_cast<std::uint8_t>(n >> 16),
                                                            static_cast<std::uint8_t>(n >> 8),
                                                            static_cast<std::uint8_t>(n)}));
  run_until([&] { return finished_; });
  EXPECT_TRUE(finished_);
  EXPECT_TRUE(read_exactly(page_, 1).empty());
}

} // namespace
