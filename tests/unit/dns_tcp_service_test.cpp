// DNS over TCP on the gateway host's TCP layer: framed replies, late replies
// flushed by the network, the idle limit, and closing after the device does.
#include "virtualnet/services/dns/dns_tcp_service.hpp"

#include "tcp_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vexlo::dns {
namespace {

using namespace std::chrono_literals;
using stack::Duration;
using stack::Instant;
using tcp::test::ACK;
using tcp::test::Bytes;
using tcp::test::CaptureSender;
using tcp::test::FIN;
using tcp::test::Packet;
using tcp::test::PSH;
using tcp::test::SYN;

const wire::Ipv4Address gateway_ip(10, 13, 37, 1);
const wire::Ipv4Address device_ip(10, 13, 37, 2);
// The gateway's side is port 53; the device connects from port 40000.
const tcp::FourTuple tuple{{gateway_ip, 53}, {device_ip, 40000}};
const Instant t0 = Instant{} + 1000s;

// Big-endian 16-bit length prefix; the mask keeps the low byte explicitly.
Bytes framed(const Bytes& message) {
  Bytes out{static_cast<std::uint8_t>(message.size() >> 8),
            static_cast<std::uint8_t>(message.size() & 0xff)};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

class DnsTcpServiceTest : public ::testing::Test {
protected:
  // The answer hook echoes the query with 0xaa appended. With defer set, it stores the reply call
  // to run later instead of replying inside the hook. The flush hook counts calls and flushes the
  // layer at the test's clock, which the third hook returns.
  DnsTcpServiceTest()
      : layer(sender, {}, [] { return 7000u; }),
        service(
            [this](std::span<const std::uint8_t> query, Transport transport,
                   DnsTcpService::Reply reply) {
              EXPECT_EQ(transport, Transport::Tcp);
              Bytes answer(query.begin(), query.end());
              answer.push_back(0xaa); // stands for the answering steps
              if (defer) {
                deferred.push_back([reply, answer] { reply(answer); });
              } else {
                reply(answer);
              }
            },
            [this] {
              ++flushes;
              layer.flush(now);
            },
            [this] { return now; }) {
    // Connections to port 53 at the gateway address are handed to the service.
    layer.listen(53, gateway_ip, service);
  }

  void from_device(std::uint8_t flags, std::uint32_t seq, const Bytes& payload = {}) {
    // The acknowledgement number is the gateway's next sequence number plus ack_offset, so a test
    // can acknowledge the reply or the FIN by raising ack_offset.
    tcp::test::segment_to(layer, sender, now, tuple, flags, seq, ours + ack_offset, payload);
  }

  // Connects and returns after the handshake.
  void connect() {
    // A SYN with sequence 4999 makes the device's first data byte 5000.
    from_device(SYN, 4999);
    const auto sent = sender.take();
    ASSERT_EQ(sent.size(), 1u);
    // The gateway's SYN-ACK carries its initial sequence number, and the next byte it sends is one
    // past it.
    ours = sent[0].tcp.seq_number + 1;
    from_device(ACK, 5000);
  }

  // Lets time pass, running the service's and the layer's timers as the network does.
  void run_for(Duration d) {
    const Instant end = now + d;
    // Repeatedly advances to whichever of the service's or the layer's deadlines comes first and
    // runs both pollers there; it stops at 100 rounds or at the first deadline beyond the end.
    for (int i = 0; i < 100; ++i) {
      auto due = layer.poll_at();
      if (const auto s = service.poll_at(); s && (!due || *s < *due)) due = s;
      if (!due || *due > end) break;
      // Keeps the clock from moving backward when a deadline is already past.
      now = std::max(now, *due);
      service.poll(now);
      layer.poll(now, sender);
    }
    now = end;
  }

  Bytes sent_bytes() {
    Bytes all;
    for (const Packet& p : sender.take()) {
      all.insert(all.end(), p.payload.begin(), p.payload.end());
      // Records whether any taken segment carried FIN.
      if (p.tcp.flags.has(FIN)) fin_seen = true;
    }
    return all;
  }

  CaptureSender sender;
  Instant now = t0;
  bool defer = false;
  std::vector<std::function<void()>> deferred;
  int flushes = 0;
  tcp::TcpLayer layer;
  DnsTcpService service;
  std::uint32_t ours = 0;
  std::uint32_t ack_offset = 0;
  bool fin_seen = false;
};

TEST_F(DnsTcpServiceTest, QueriesGetFramedRepliesEvenWhenSplitOrPipelined) {
  connect();
  const Bytes one = framed({1, 2, 3});
  const Bytes two = framed({4, 5});
  Bytes stream = one;
  stream.insert(stream.end(), two.begin(), two.end());
  // The first three bytes are the 2-byte prefix of the first message plus one of its three bytes,
  // so there is nothing to answer yet; the next segment starts at sequence 5003.
  from_device(ACK | PSH, 5000, Bytes(stream.begin(), stream.begin() + 3));
  EXPECT_TRUE(sent_bytes().empty()); // half a message: nothing to answer yet
  from_device(ACK | PSH, 5003, Bytes(stream.begin() + 3, stream.end()));
  const Bytes replies = sent_bytes();
  Bytes expected = framed({1, 2, 3, 0xaa});
  const Bytes second = framed({4, 5, 0xaa});
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(replies, expected);
  EXPECT_EQ(flushes, 0); // answered inside the hook: no extra flush
}

TEST_F(DnsTcpServiceTest, ALateReplyIsFlushedByTheNetwork) {
  defer = true;
  connect();
  from_device(ACK | PSH, 5000, framed({9}));
  sender.take();
  ASSERT_EQ(deferred.size(), 1u);
  // Running the stored reply outside the hook triggers exactly one flush, which sends it.
  deferred[0]();
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(sent_bytes(), framed({9, 0xaa}));
}

TEST_F(DnsTcpServiceTest, AConnectionWithoutAQueryIsClosedAfterTwoSeconds) {
  connect();
  // With nothing received, 1900ms passes without a FIN; at 2000ms the connection is closed.
  run_for(1900ms);
  sent_bytes();
  EXPECT_FALSE(fin_seen);
  run_for(100ms);
  sent_bytes();
  EXPECT_TRUE(fin_seen);
}

TEST_F(DnsTcpServiceTest, TheServerClosesAfterTheDeviceDoesAndTheSessionEnds) {
  connect();
  Bytes query = framed({7});
  from_device(ACK | PSH, 5000, query);
  EXPECT_EQ(sent_bytes(), framed({7, 0xaa}));
  EXPECT_FALSE(fin_seen);
  // The 4-byte reply, framed({7, 0xaa}), is acknowledged by ack_offset 4.
  ack_offset = 4; // the device acknowledges the reply
  // The 3-byte query ends at 5002, so the device's FIN takes sequence 5003.
  from_device(FIN | ACK, 5000 + static_cast<std::uint32_t>(query.size()));
  sent_bytes();
  EXPECT_TRUE(fin_seen);
  // The gateway's FIN uses one more sequence number, so ack_offset 5 acknowledges it. The device's
  // ACK follows its own FIN at 5004.
  ack_offset = 5; // and our FIN
  from_device(ACK, 5001 + static_cast<std::uint32_t>(query.size()));
  EXPECT_EQ(service.sessions(), 0u);
  EXPECT_EQ(layer.connection_count(), 0u);
}

} // namespace
} // namespace vexlo::dns
