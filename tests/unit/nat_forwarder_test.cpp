// Outbound forwarding: the flow decision, the TCP forwarder's held SYNs
// against real loopback sockets, and UDP associations with their expiry.
#include "virtualnet/nat/flow_policy.hpp"
#include "virtualnet/nat/port_forwards.hpp"
#include "virtualnet/nat/tcp_forwarder.hpp"
#include "virtualnet/nat/udp_forwarder.hpp"

#include "tcp_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexlo::nat {
namespace {

using namespace std::chrono_literals;
using stack::Instant;
using tcp::test::ACK;
using tcp::test::Bytes;
using tcp::test::CaptureSender;
using tcp::test::RST;
using tcp::test::SYN;
using wire::Ipv4Address;

// The device and the host sit on the virtual network. The host's address is the one the
// translation table maps to loopback in the tests below.
const Ipv4Address device_ip(10, 13, 37, 2);
const Ipv4Address host_ip(10, 13, 37, 254);

// --- The decision ---

TEST(FlowPolicyTest, DecidesByDestination) {
  auto table = AddressTranslation::parse({{"10.13.37.254", "127.0.0.1"}});
  ASSERT_TRUE(table.ok());
  using Action = FlowDecision::Action;
  struct Case {
    FlowProtocol protocol;
    Ipv4Address destination;
    FlowDecision expected;
  };
  const Ipv4Address loopback(127, 0, 0, 1);
  const Ipv4Address public_ip(93, 184, 216, 34);
  const std::vector<Case> cases = {
      {FlowProtocol::tcp, host_ip, {Action::forward, loopback}},
      {FlowProtocol::udp, host_ip, {Action::forward, loopback}},
      {FlowProtocol::tcp, public_ip, {Action::forward, public_ip}},
      {FlowProtocol::tcp,
       Ipv4Address(169, 254, 1, 1),
       {Action::reset, Ipv4Address(169, 254, 1, 1)}},
      {FlowProtocol::udp, Ipv4Address(169, 254, 9, 9), {Action::drop, Ipv4Address(169, 254, 9, 9)}},
      {FlowProtocol::udp, Ipv4Address::broadcast(), {Action::drop, Ipv4Address::broadcast()}},
      {FlowProtocol::tcp,
       Ipv4Address(169, 255, 0, 1),
       {Action::forward, Ipv4Address(169, 255, 0, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination.to_string());
    EXPECT_EQ(decide_flow(c.protocol, c.destination, *table), c.expected);
  }
}

TEST(FlowPolicyTest, TableEntriesMustBeAddresses) {
  // A hostname key is rejected, and so is an empty target. Only literal addresses parse.
  EXPECT_FALSE(AddressTranslation::parse({{"host.local", "127.0.0.1"}}).ok());
  EXPECT_FALSE(AddressTranslation::parse({{"10.13.37.254", ""}}).ok());
}

// --- TCP ---

class TcpForwarderTest : public ::testing::Test {
protected:
  // Members are built in declaration order, so layer exists before forwarder takes its address.
  // The lambdas capture this and read now and lines when they are called, not when they are built.
  // The parsed table is dereferenced without a check, which relies on the literal parsing.
  TcpForwarderTest()
      : layer(sender, {}, [] { return 1000u; }),
        forwarder({io.get_executor(), &layer, [this] { layer.flush(now); }, [this] { return now; },
                   [this](std::string_view line) { lines.emplace_back(line); }},
                  *AddressTranslation::parse({{"10.13.37.254", "127.0.0.1"}})) {
    // Segments the layer has no owner for go to the forwarder, which is how syn() reaches it.
    layer.set_unclaimed(&forwarder);
    acceptor.listen();
  }

  std::uint16_t open_port() const { return acceptor.local_endpoint().port(); }
  std::uint16_t closed_port() {
    // The OS picks a free port, and the probe releases it when the function returns. A connect to
    // it is then expected to be refused, unless something else claims it in between.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port(); // closed again when `probe` goes
  }

  void syn(std::uint16_t port, std::uint16_t device_port = 40000, Ipv4Address to = host_ip) {
    // Injects a SYN from the device's port to the given destination, with sequence 5000 and no
    // acknowledgement. Its replies land in sender.
    tcp::test::segment_to(layer, sender, now, {{to, port}, {device_ip, device_port}}, SYN, 5000, 0);
  }

  // Runs the event loop until `done` or a bound passes.
  template <class Done> void run_until(Done done) {
    // Bounded at 200 rounds of 10 ms, about 2 s, so a hung connect fails the test instead of
    // blocking it.
    for (int i = 0; i < 200 && !done(); ++i)
      io.run_for(10ms);
  }

  boost::asio::io_context io;
  CaptureSender sender;
  tcp::TcpLayer layer;
  Instant now = Instant{} + 1000s;
  std::vector<std::string> lines;
  TcpForwarder forwarder;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::address_v4::loopback(), 0}};
};

TEST_F(TcpForwarderTest, TheDeviceIsAnsweredAsTheComputersConnectGoes) {
  syn(open_port());
  syn(closed_port(), 40001);
  // The forwarder holds both SYNs and answers only after the real connect to the computer succeeds
  // or fails.
  EXPECT_TRUE(sender.sent.empty()); // both wait for the computer
  EXPECT_EQ(forwarder.pending(), 2u);
  run_until([&] { return forwarder.pending() == 0; });

  const auto sent = sender.take();
  ASSERT_EQ(sent.size(), 2u);
  for (const tcp::test::Packet& p : sent) {
    EXPECT_EQ(p.ip.source, host_ip); // from the address the device asked for
    // The open port's connect succeeded, so that device gets a SYN-ACK. The closed port was
    // refused, so the device's attempt is reset.
    if (p.tcp.destination_port == 40000) {
      EXPECT_EQ(p.tcp.flags, wire::TcpFlags(SYN | ACK));
    } else {
      EXPECT_EQ(p.tcp.flags, wire::TcpFlags(RST | ACK));
    }
  }
  // Only the completed connect becomes a relay, and a refused connect is not logged.
  EXPECT_EQ(forwarder.relays(), 1u);
  EXPECT_TRUE(lines.empty());
}

TEST_F(TcpForwarderTest, LinkLocalIsResetAtOnceAndAtMostTenAttemptsWait) {
  // Link-local TCP is decided at once, so its reset is already sent without running the event
  // loop.
  syn(80, 41000, Ipv4Address(169, 254, 1, 1));
  const auto sent = sender.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tcp.flags, wire::TcpFlags(RST | ACK));

  // 12 SYNs against a cap of max_pending: the forwarder holds up to the cap and drops the rest
  // without a reply. The layer's own count matches, so it keeps nothing for them either.
  for (std::uint16_t i = 0; i < 12; ++i)
    syn(open_port(), static_cast<std::uint16_t>(40000 + i));
  EXPECT_EQ(forwarder.pending(), TcpForwarder::max_pending);
  EXPECT_EQ(layer.pending_count(), TcpForwarder::max_pending); // the rest were dropped
  EXPECT_TRUE(sender.take().empty());
  // While ten wait, even a link-local attempt is dropped unanswered.
  syn(80, 41001, Ipv4Address(169, 254, 1, 1));
  EXPECT_TRUE(sender.take().empty());
}

TEST_F(TcpForwarderTest, ADeviceThatNeverCompletesItsSideIsReported) {
  syn(open_port());
  run_until([&] { return forwarder.pending() == 0; });
  ASSERT_EQ(sender.take().size(), 1u); // the SYN-ACK, never acknowledged
  // The fake clock jumps to the layer's next timer, or one second on if it has none, so the
  // device's unanswered handshake times out. Each round gives the event loop 5 ms, and 20 rounds
  // bound the wait.
  for (int i = 0; i < 20 && forwarder.relays() > 0; ++i) {
    now = layer.poll_at().value_or(now + 1s);
    layer.poll(now, sender);
    io.run_for(5ms);
  }
  ASSERT_EQ(lines.size(), 1u);
  // The timeout ends the relay and is reported by exactly one line.
  EXPECT_NE(lines[0].find("connection timed out"), std::string::npos) << lines[0];
  EXPECT_EQ(forwarder.relays(), 0u);
}

// --- UDP ---

class UdpForwarderTest : public ::testing::Test {
protected:
  // The job runner calls each job at once with the capturing sender and the current fake time.
  // This makes replies visible synchronously once the event loop delivers them.
  UdpForwarderTest()
      : forwarder(
            io.get_executor(),
            [this](const std::function<void(stack::Ipv4Sender&, Instant)>& job) { job(out, now); },
            [this](std::string_view line) { lines.emplace_back(line); },
            *AddressTranslation::parse({{"10.13.37.254", "127.0.0.1"}})) {}

  // Builds a checksummed UDP datagram from device port 5353 to host_ip:port and hands it to the
  // forwarder as non-broadcast.
  void datagram(const Bytes& payload, std::uint16_t port) {
    wire::UdpRepr header;
    header.source_port = 5353;
    header.destination_port = port;
    Bytes bytes(wire::UdpRepr::buffer_len(payload.size()));
    header.emit(bytes, device_ip, host_ip, payload);
    wire::Ipv4Repr ip;
    ip.source = device_ip;
    ip.destination = host_ip;
    ip.protocol = wire::IpProtocol::udp;
    forwarder.on_udp({ip, false}, *wire::UdpView::checked(bytes), now, out);
  }

  // What the computer's server received, and from which port.
  std::pair<Bytes, std::uint16_t> server_receive() {
    // 70000 bytes is more than any UDP payload over IPv4 can carry, so a receive is never
    // truncated.
    Bytes buffer(70000);
    boost::asio::ip::udp::endpoint from;
    // Blocking mode makes receive_from wait for the forwarded datagram instead of failing when it
    // has not arrived yet.
    server.non_blocking(false);
    const std::size_t n = server.receive_from(boost::asio::buffer(buffer), from);
    buffer.resize(n);
    return {buffer, from.port()};
  }

  class Sender : public stack::Ipv4Sender {
  public:
    Status send_ipv4(const stack::OutboundIpv4& packet, std::span<const std::uint8_t> payload,
                     Instant) override {
      const auto view = wire::UdpView::checked(payload);
      // Every reply the forwarder emits toward the device must carry a valid UDP checksum over its
      // IPv4 addresses.
      EXPECT_TRUE(view && view->verify_checksum(packet.source, packet.destination));
      if (view)
        replies.push_back({packet, view->source_port(), view->destination_port(),
                           Bytes(view->payload().begin(), view->payload().end())});
      return {};
    }
    struct Reply {
      stack::OutboundIpv4 ip;
      std::uint16_t source_port;
      std::uint16_t destination_port;
      Bytes payload;
    };
    std::vector<Reply> replies;
  };

  boost::asio::io_context io;
  Sender out;
  Instant now = Instant{} + 1000s;
  std::vector<std::string> lines;
  UdpForwarder forwarder;
  boost::asio::ip::udp::socket server{io, {boost::asio::ip::address_v4::loopback(), 0}};
};

TEST_F(UdpForwarderTest, RepliesComeFromTheAddressTheDeviceUsedAndSilenceEndsTheAssociation) {
  const std::uint16_t port = server.local_endpoint().port();
  // A 60000-byte payload checks that a large datagram crosses whole. first_port is the port of the
  // forwarder's outgoing socket.
  datagram(tcp::test::pattern(60000), port);
  const auto [got, first_port] = server_receive();
  EXPECT_EQ(got, tcp::test::pattern(60000));
  server.send_to(boost::asio::buffer(Bytes{1, 2, 3}),
                 {boost::asio::ip::address_v4::loopback(), first_port});
  // Waits up to 200 rounds of 5 ms for the server's reply to come back through the forwarder.
  for (int i = 0; i < 200 && out.replies.empty(); ++i)
    io.run_for(5ms);
  ASSERT_EQ(out.replies.size(), 1u);
  const auto& reply = out.replies[0];
  // The reply appears to come from host_ip and the port the device used, not from loopback, so the
  // device sees one consistent peer.
  EXPECT_EQ(reply.ip.source, host_ip);
  EXPECT_EQ(reply.source_port, port);
  EXPECT_EQ(reply.ip.destination, device_ip);
  EXPECT_EQ(reply.destination_port, 5353);
  EXPECT_EQ(reply.payload, (Bytes{1, 2, 3}));

  // Traffic within 90 s keeps the association and its socket.
  now += 80s;
  // After 80 s the association is still alive. The datagram sent next resets its idle timer and
  // leaves from the same socket.
  forwarder.poll(now, out);
  datagram({4}, port);
  EXPECT_EQ(server_receive().second, first_port);
  // 89 s since the last datagram is still under 90, so polling keeps the association.
  now += 89s;
  forwarder.poll(now, out);
  EXPECT_EQ(forwarder.associations(), 1u);

  // Ninety silent seconds end it; the next datagram leaves from a new socket.
  now += 1s;
  ASSERT_TRUE(forwarder.poll_at().has_value());
  EXPECT_LE(*forwarder.poll_at(), now);
  forwarder.poll(now, out);
  EXPECT_EQ(forwarder.associations(), 0u);
  datagram({5}, port);
  // The new association opens a new socket, so the server sees a different source port.
  EXPECT_NE(server_receive().second, first_port);
  EXPECT_TRUE(lines.empty());
}

TEST_F(UdpForwarderTest, LinkLocalAndBroadcastDestinationsAreDropped) {
  for (const Ipv4Address to : {Ipv4Address(169, 254, 0, 1), Ipv4Address::broadcast()}) {
    wire::UdpRepr header;
    header.source_port = 5353;
    header.destination_port = 9;
    Bytes bytes(wire::UdpRepr::buffer_len(1));
    header.emit(bytes, device_ip, to, Bytes{1});
    wire::Ipv4Repr ip;
    ip.source = device_ip;
    ip.destination = to;
    ip.protocol = wire::IpProtocol::udp;
    // The second argument marks the datagram as broadcast. Both destinations are dropped before
    // any association is made and without a log line.
    forwarder.on_udp({ip, to.is_broadcast()}, *wire::UdpView::checked(bytes), now, out);
  }
  EXPECT_EQ(forwarder.associations(), 0u);
  EXPECT_TRUE(lines.empty());
}

} // namespace
} // namespace vexlo::nat

namespace vexlo::nat {
namespace {

TEST(PortForwardTest, ParsesEntries) {
  struct Case {
    std::string key;
    std::string value;
    std::string error; // empty: parses
    bool udp = false;
    std::string listen;
  };
  // The key is a listen address, and a udp: prefix selects UDP and is stripped from it. The remote
  // must be an IPv4 address and a numeric port in range. Each kind of failure has its own exact
  // error text.
  const std::vector<Case> cases = {
      {":9080", "10.13.37.2:80", "", false, ":9080"},
      {"udp::5000", "10.13.37.2:5000", "", true, ":5000"},
      {":8080", "device.local:80", "invalid remote addr", false, ""},
      {":8080", ":80", "invalid remote addr", false, ""},
      {":8080", "[::1]:80", "invalid remote addr", false, ""},
      {":8080", "10.13.37.2", "invalid remote addr", false, ""},
      {":8080", "10.13.37.2:80:1", "invalid remote addr", false, ""},
      {":8080", "10.13.37.2:http", "parsing \"http\": invalid syntax", false, ""},
      {":8080", "10.13.37.2:70000", "parsing \"70000\": value out of range", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " -> " + c.value);
    const auto spec = parse_forward(c.key, c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(spec.ok());
      EXPECT_EQ(spec.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(spec.ok()) << spec.error().text();
    EXPECT_EQ(spec->udp, c.udp);
    EXPECT_EQ(spec->listen, c.listen);
    // On success the remote is kept exactly as written.
    EXPECT_EQ(spec->remote, c.value);
  }
}

TEST(PortForwardTest, DialFailureLineQuotesTheRemote) {
  EXPECT_EQ(dial_failure_text("127.0.0.1:50000", "10.13.37.2:80", "connection timed out"),
            "for incoming conn 127.0.0.1:50000, error dialing \"10.13.37.2:80\": connection timed "
            "out");
  // The remote is always quoted, with quotes and newlines escaped, so an odd value cannot break
  // the line.
  EXPECT_EQ(dial_failure_text("c", "a\"b\n", "r"),
            "for incoming conn c, error dialing \"a\\\"b\\n\": r");
}

} // namespace
} // namespace vexlo::nat
