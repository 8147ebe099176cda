// The TCP layer: the door for new connections (listeners that accept, hold
// or refuse), RSTs for segments that belong to nothing, events to owners,
// active opens, and the timer index.
#include "virtualnet/tcp/tcp_layer.hpp"

#include "tcp_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vexlo::tcp::test {
namespace {

const wire::Ipv4Address gateway_ip(10, 13, 37, 1);
const wire::Ipv4Address device_ip(10, 13, 37, 2);
const wire::Ipv4Address outside_ip(93, 184, 216, 34);
// Every test's clock starts here. The poll test compares its deadlines against t0 + 1s, so `now`
// and t0 must start equal.
const Instant t0 = Instant{} + 1000s;

// Records events and can answer them.
class Owner : public ConnectionObserver {
public:
  void on_established(Connection&) override { log.push_back("established"); }
  // Sizes the buffer to readable() and trims it to what recv returned. It logs "eof" instead of
  // "readable" once the stream has ended. With echo set, the reply is sent from inside the
  // callback, so it leaves in the same packet as the ACK for the data. With close_on_eof set, the
  // FIN goes out with the ACK of the peer's FIN.
  void on_readable(Connection& c) override {
    Bytes chunk(c.readable());
    chunk.resize(c.recv(chunk));
    received.insert(received.end(), chunk.begin(), chunk.end());
    log.push_back(c.at_eof() ? "eof" : "readable");
    if (echo && !chunk.empty()) c.send(chunk);
    if (c.at_eof() && close_on_eof) c.close();
  }
  void on_writable(Connection&) override { log.push_back("writable"); }
  // Keeps only the latest reason; tests check it after the connection has gone.
  void on_closed(Connection&, CloseReason reason) override {
    closed = reason;
    log.push_back("closed");
  }
  std::vector<std::string> log;
  Bytes received;
  std::optional<CloseReason> closed;
  bool echo = false;
  bool close_on_eof = false;
};

// Records every tuple it is offered and returns the scripted verdict. With accept_now set, it
// accepts inside the hook. The default verdict, hold, leaves the SYN pending until the test calls
// accept or refuse.
class ScriptedListener : public Listener {
public:
  Verdict on_syn(TcpLayer& layer, const FourTuple& tuple, Instant now) override {
    offered.push_back(tuple);
    if (accept_now) layer.accept(tuple, *owner, now);
    return verdict;
  }
  std::vector<FourTuple> offered;
  Verdict verdict = Verdict::hold;
  bool accept_now = false;
  Owner* owner = nullptr;
};

class TcpLayerTest : public ::testing::Test {
protected:
  // The ISS generator hands out 100, 101, ..., so sequence numbers are predictable. The layer is
  // constructed after sender and next_iss because it is declared after them, and the lambda and
  // the reference need both to exist.
  TcpLayerTest()
      : layer(
            sender, config(), [this] { return next_iss++; }, limits()) {}

  static TcpConfig config() {
    TcpConfig c;
    c.mss = 1000;
    return c;
  }
  // With only two pending SYNs allowed, four SYNs in HeldSynsAreBounded are enough to reach the
  // limit.
  static LayerLimits limits() {
    LayerLimits l;
    l.max_pending = 2;
    return l;
  }

  // A segment from the device at `device_port` to `to`:`port`.
  void from_device(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, Bytes payload = {},
                   std::uint16_t port = 53, wire::Ipv4Address to = gateway_ip,
                   std::uint16_t device_port = 40000) {
    // The tuple is written from the layer's side: local is `to`:`port` and remote is the device.
    // segment_to therefore delivers a segment travelling from the device to the layer.
    segment_to(layer, sender, now, {{to, port}, {device_ip, device_port}}, flags, seq, ack,
               payload);
  }

  // Takes everything captured and expects exactly one packet. On a mismatch it still returns a
  // value (an empty Packet when nothing was sent), so the test records the failure and keeps
  // going.
  Packet only() {
    auto sent = sender.take();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Packet{} : sent.front();
  }

  // Same orientation as from_device, for naming a held SYN or a connection in accept, refuse and
  // find.
  FourTuple tuple_to(std::uint16_t port, wire::Ipv4Address to = gateway_ip,
                     std::uint16_t device_port = 40000) {
    return {{to, port}, {device_ip, device_port}};
  }

  CaptureSender sender;
  std::uint32_t next_iss = 100;
  TcpLayer layer;
  Instant now = t0;
  Owner owner;
  ScriptedListener dns;
};

TEST_F(TcpLayerTest, SegmentsThatBelongToNothingAreReset) {
  struct Case {
    std::string name;
    std::uint8_t flags;
    std::size_t payload;
    std::optional<wire::TcpFlags> reply; // none: no reply
    std::uint32_t reply_seq;
    std::uint32_t reply_ack;
  };
  // Every case uses seq 5000, ack 900 and port 8080. A segment carrying ACK is reset at its own
  // ack (seq 900, no ACK). Any other segment is answered with RST|ACK at seq 0, acking seq plus
  // its length: a SYN or FIN counts one (5001) and 10 data bytes count ten (5010).
  const std::vector<Case> cases = {
      {"SynWithoutListener", SYN, 0, TcpFlags(RST | ACK), 0, 5001},
      {"AckGetsResetAtItsAck", ACK, 10, TcpFlags(RST), 900, 0},
      {"DataWithoutAck", PSH, 10, TcpFlags(RST | ACK), 0, 5010},
      {"FinWithoutAck", FIN, 0, TcpFlags(RST | ACK), 0, 5001},
      {"ResetIsNeverAnswered", RST, 0, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    // Labels failures with the case name, since all cases share one test body.
    SCOPED_TRACE(c.name);
    from_device(c.flags, 5000, 900, pattern(c.payload), 8080);
    const auto sent = sender.take();
    if (!c.reply) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tcp.flags, *c.reply);
    EXPECT_EQ(sent[0].tcp.seq_number, c.reply_seq);
    EXPECT_EQ(sent[0].tcp.ack_number, c.reply_ack);
    // The reset is sent from the address and port the stray segment was addressed to.
    EXPECT_EQ(sent[0].ip.source, gateway_ip);
    EXPECT_EQ(sent[0].tcp.source_port, 8080);
  }
}

TEST_F(TcpLayerTest, AHeldSynWaitsForItsListenerAndRepeatsAreIgnored) {
  dns.owner = &owner;
  layer.set_unclaimed(&dns);
  from_device(SYN, 5000, 0, {}, 443, outside_ip);
  // A retransmitted SYN for a tuple already held is neither offered again nor answered.
  from_device(SYN, 5000, 0, {}, 443, outside_ip);
  EXPECT_TRUE(sender.take().empty());
  EXPECT_EQ(dns.offered.size(), 1u);
  EXPECT_EQ(layer.pending_count(), 1u);

  // A held SYN is still pending after 3s; nothing in the layer expires it before the listener
  // decides.
  now += 3s; // the listener's own decision takes as long as it takes
  Connection* c = layer.accept(tuple_to(443, outside_ip), owner, now);
  ASSERT_NE(c, nullptr);
  // Outside the hook, accept only queues the SYN-ACK; flush is what sends it.
  layer.flush(now);
  const Packet syn_ack = only();
  EXPECT_EQ(syn_ack.tcp.flags, TcpFlags(SYN | ACK));
  EXPECT_EQ(syn_ack.ip.source, outside_ip); // from the address the device asked for
  // 5001 is the device's SYN at 5000 plus one for the SYN itself.
  EXPECT_EQ(syn_ack.tcp.ack_number, 5001u);
  EXPECT_EQ(layer.pending_count(), 0u);

  // The owner hears "established" only when the final handshake ACK acknowledges our ISS + 1.
  from_device(ACK, 5001, syn_ack.tcp.seq_number + 1, {}, 443, outside_ip);
  EXPECT_EQ(owner.log, (std::vector<std::string>{"established"}));
}

TEST_F(TcpLayerTest, ARefusedSynIsReset) {
  layer.set_unclaimed(&dns);
  from_device(SYN, 5000, 0, {}, 443, outside_ip);
  // Refusing a held SYN resets it at once and removes it from the pending set.
  layer.refuse(tuple_to(443, outside_ip), now);
  const Packet rst = only();
  EXPECT_EQ(rst.tcp.flags, TcpFlags(RST | ACK));
  EXPECT_EQ(rst.tcp.ack_number, 5001u);

  dns.verdict = Listener::Verdict::refuse;
  // A new device port makes this a fresh tuple. With the refuse verdict, on_syn's return value
  // alone produces the RST.
  from_device(SYN, 6000, 0, {}, 443, outside_ip, 40001);
  EXPECT_EQ(only().tcp.ack_number, 6001u);
  EXPECT_EQ(layer.pending_count(), 0u);

  // A dropped SYN is forgotten unanswered, so its retransmission is offered again.
  dns.verdict = Listener::Verdict::drop;
  from_device(SYN, 7000, 0, {}, 443, outside_ip, 40002);
  from_device(SYN, 7000, 0, {}, 443, outside_ip, 40002);
  EXPECT_TRUE(sender.take().empty());
  EXPECT_EQ(layer.pending_count(), 0u);
  // Four offers: the held SYN at 5000, the refused one at 6000, and both copies of the dropped one
  // at 7000.
  EXPECT_EQ(dns.offered.size(), 4u);
}

TEST_F(TcpLayerTest, HeldSynsAreBounded) {
  layer.set_unclaimed(&dns);
  // Ports 40000 to 40003 make four distinct SYNs. The first two fill max_pending, and the other
  // two are never offered.
  for (std::uint16_t port = 40000; port < 40004; ++port)
    from_device(SYN, 5000, 0, {}, 443, outside_ip, port);
  EXPECT_EQ(layer.pending_count(), 2u);
  EXPECT_EQ(dns.offered.size(), 2u);
  EXPECT_TRUE(sender.take().empty()); // the rest are dropped; the devices retry
}

TEST_F(TcpLayerTest, BoundPortsGoToTheirListenerOnTheirAddressOnly) {
  ScriptedListener forwarder;
  // The binding is for port 53 on gateway_ip only. Port 53 on outside_ip falls through to the
  // unclaimed listener.
  layer.listen(53, gateway_ip, dns);
  layer.set_unclaimed(&forwarder);
  from_device(SYN, 5000, 0, {}, 53, gateway_ip);
  from_device(SYN, 5000, 0, {}, 53, outside_ip);
  EXPECT_EQ(dns.offered.size(), 1u);
  ASSERT_EQ(forwarder.offered.size(), 1u);
  EXPECT_EQ(forwarder.offered[0].local.address, outside_ip);
}

TEST_F(TcpLayerTest, OwnersHearEventsAndTheConnectionLeavesAfterClosing) {
  dns.owner = &owner;
  dns.accept_now = true;
  owner.echo = true;
  owner.close_on_eof = true;
  layer.listen(53, gateway_ip, dns);

  from_device(SYN, 5000, 0);
  const Packet syn_ack = only(); // accepted inside the hook: answered at once
  // ours is the layer's ISS + 1, the first sequence number after its SYN.
  const std::uint32_t ours = syn_ack.tcp.seq_number + 1;
  from_device(ACK, 5001, ours);
  from_device(ACK | PSH, 5001, ours, pattern(10));
  const Packet echo = only(); // the owner's answer carries the ACK
  EXPECT_EQ(echo.payload, pattern(10));
  EXPECT_EQ(echo.tcp.ack_number, 5011u);

  // The FIN at 5011 follows the 10 data bytes. Its ACK covers ours + 10, the echoed data.
  from_device(FIN | ACK, 5011, ours + 10);
  const Packet fin = only();
  EXPECT_TRUE(fin.tcp.flags.has(FIN));
  EXPECT_EQ(fin.tcp.ack_number, 5012u);
  // ours + 11 acknowledges the 10 echoed bytes plus our FIN, which completes the close. The layer
  // then drops the connection (connection_count is 0).
  from_device(ACK, 5012, ours + 11);
  EXPECT_EQ(owner.log,
            (std::vector<std::string>{"established", "readable", "eof", "writable", "closed"}));
  EXPECT_EQ(owner.closed, CloseReason::closed);
  EXPECT_EQ(layer.connection_count(), 0u);
}

TEST_F(TcpLayerTest, ASynForAPairInTimeWaitStartsAfresh) {
  dns.owner = &owner;
  dns.accept_now = true;
  layer.listen(53, gateway_ip, dns);
  from_device(SYN, 5000, 0);
  const std::uint32_t ours = only().tcp.seq_number + 1;
  from_device(ACK, 5001, ours);
  Connection* c = layer.find(tuple_to(53));
  ASSERT_NE(c, nullptr);
  // The layer closes first, so its FIN leaves on flush. The device's FIN|ACK acking ours + 1 then
  // moves the connection into TimeWait.
  c->close();
  layer.flush(now);
  sender.take();
  from_device(FIN | ACK, 5001, ours + 1);
  sender.take();
  ASSERT_EQ(c->state(), State::TimeWait);

  Owner second;
  dns.owner = &second;
  // A SYN for the same pair while it is in TimeWait is offered to the listener and accepted as a
  // new connection, here with a different owner.
  from_device(SYN, 9000, 0);
  const Packet syn_ack = only();
  EXPECT_EQ(syn_ack.tcp.flags, TcpFlags(SYN | ACK));
  EXPECT_EQ(syn_ack.tcp.ack_number, 9001u);
}

TEST_F(TcpLayerTest, ActiveOpenSendsSynAndReportsRefusal) {
  const FourTuple tuple{{gateway_ip, 50000}, {device_ip, 80}};
  Connection* c = layer.connect(tuple, owner, now, 10s);
  ASSERT_NE(c, nullptr);
  // connect returns nullptr when the four-tuple already has a connection.
  EXPECT_EQ(layer.connect(tuple, owner, now, 10s), nullptr); // the pair is taken
  layer.flush(now);
  const Packet syn = only();
  EXPECT_EQ(syn.tcp.flags, TcpFlags(SYN));
  EXPECT_EQ(syn.ip.destination, device_ip);
  EXPECT_EQ(syn.tcp.destination_port, 80);

  // The device answers from port 80 to our 50000 with RST|ACK acking our SYN. The connection
  // reports refused and leaves the layer.
  from_device(RST | ACK, 0, syn.tcp.seq_number + 1, {}, 50000, gateway_ip, 80);
  EXPECT_EQ(owner.closed, CloseReason::refused);
  EXPECT_EQ(layer.connection_count(), 0u);
}

TEST_F(TcpLayerTest, PollAtFollowsTheEarliestConnectionDeadline) {
  // With no connections there is no deadline to wake for.
  EXPECT_FALSE(layer.poll_at().has_value());
  Owner slow;
  layer.connect({{gateway_ip, 50000}, {device_ip, 80}}, owner, now, 10s);
  layer.connect({{gateway_ip, 50001}, {device_ip, 80}}, slow, now, 500ms);
  layer.flush(now);
  sender.take();
  // poll_at is the minimum over all connections: 500ms beats the 10s open limit and the first SYN
  // retransmission at t0 + 1s.
  EXPECT_EQ(layer.poll_at(), now + 500ms); // the second open's limit comes first

  now += 500ms;
  layer.poll(now, sender);
  EXPECT_EQ(slow.closed, CloseReason::timed_out);
  EXPECT_FALSE(owner.closed.has_value());
  // Once the slow open has timed out and left, the earliest deadline is the first open's SYN
  // retransmission at t0 + 1s.
  EXPECT_EQ(layer.poll_at(), t0 + 1s); // the first open's SYN retransmission
  now += 500ms;
  layer.poll(now, sender);
  EXPECT_EQ(only().tcp.flags, TcpFlags(SYN));
}

} // namespace
} // namespace vexlo::tcp::test
