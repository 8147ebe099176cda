// The DNS server over UDP with a fake resolver and a capturing sender: zone
// answers go out inside the hook, look-ups come back on the network thread,
// queries are cut at 512 bytes, look-ups in flight are bounded, and a reply
// that cannot be sent writes the failure's text.
#include "pkg/config/configuration.hpp"
#include "virtualnet/services/dns/dns_server.hpp"
#include "virtualnet/services/dns/zone_config.hpp"
#include "virtualnet/wire/udp.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vexlo::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::LookupOutcome;
using platform::LookupType;
using wire::Ipv4Address;

// The server's own address, from which every reply must come.
const Ipv4Address gateway_ip(10, 13, 37, 1);
const Ipv4Address device_ip(10, 13, 37, 2);
// Source port of the test datagrams; replies must go back to it.
constexpr std::uint16_t device_port = 40000;

// A recursive IN query with one question. Tests that send several queries give each a different ID
// to tell the replies apart.
Message query_for(const std::string& name, RecordType type, std::uint16_t id = 0x4242) {
  Message query;
  query.header.id = id;
  query.header.rd = true;
  query.questions.push_back({Name::parse(name).value(), type, class_in});
  return query;
}

// Records each packet and copy of its payload that the server sends. Once failure is set, each
// send returns that error and records nothing.
class CapturingSender : public stack::Ipv4Sender {
public:
  struct Sent {
    stack::OutboundIpv4 packet;
    Bytes udp;
  };
  Status send_ipv4(const stack::OutboundIpv4& packet, std::span<const std::uint8_t> payload,
                   stack::Instant) override {
    // A set failure is returned before anything is recorded, so sent stays empty in the failure
    // test.
    if (failure) return *failure;
    sent.push_back({packet, Bytes(payload.begin(), payload.end())});
    return {};
  }
  std::vector<Sent> sent;
  std::optional<Error> failure;
};

// A resolver that answers every address question with 192.0.2.7 and records
// what it was asked; while `held`, look-ups wait until released.
class FakeResolver {
public:
  // Records the question, counts it as started and wakes wait_started, then blocks while held.
  // After 10 seconds it goes on even if still held, so a test that never releases is slowed down
  // rather than hung.
  LookupOutcome lookup(const std::string& name, LookupType type) {
    std::unique_lock lock(mutex_);
    asked_.push_back({name, type});
    ++started_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !held_; });
    // This name alone gets no addresses and an error text, which the server turns into NXDOMAIN.
    if (name == "nowhere.example.")
      return LookupOutcome{{}, "lookup nowhere.example.: no such host"};
    return LookupOutcome{{platform::ResolvedAddress{{192, 0, 2, 7}}}, ""};
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until at least count look-ups have started; false after 10 seconds without that.
  bool wait_started(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ >= count; });
  }
  // Returns a copy taken under the lock, since look-ups add to the list on other threads.
  std::vector<ResolverQuestion> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ResolverQuestion> asked_;
  std::size_t started_ = 0;
  bool held_ = false;
};

class DnsServerTest : public testing::Test {
protected:
  // The server gets the test's executor, a send hook, the fake resolver and a collector for error
  // lines. The zones come from the default configuration, and the bound of 3 look-ups in flight is
  // what BusyServerDropsBeyondItsBound relies on.
  DnsServerTest()
      : server_(
            DnsServerConfig{gateway_ip, zones_from_config(defaultConfig().DNS), 2, 3},
            io_.get_executor(),
            [this](const SendJob& job) {
              // Deferred replies go through this hook, which counts them and sends at once with
              // the capturing sender. Replies sent from inside on_udp use the sender passed to it
              // and are not counted.
              ++deferred_sends_;
              job(sender_, stack::Instant{});
            },
            [this](const std::string& name, LookupType type) {
              return resolver_.lookup(name, type);
            },
            [this](std::string_view line) { errors_.emplace_back(line); }) {}

  // One datagram from the device to `port` at `to`.
  void receive(const Bytes& payload, std::uint16_t port = DnsServer::server_port,
               Ipv4Address to = gateway_ip) {
    // Builds a UDP datagram with the checksum over the device and destination addresses, then
    // reads it back through the checked view, as the network stack would pass it on.
    Bytes udp(wire::UdpRepr::buffer_len(payload.size()));
    wire::UdpRepr{device_port, port}.emit(udp, device_ip, to, payload);
    const auto view = wire::UdpView::checked(udp);
    ASSERT_TRUE(view);
    stack::InboundIpv4 ip;
    ip.header.source = device_ip;
    ip.header.destination = to;
    ip.header.protocol = wire::IpProtocol::udp;
    // The fake IP header carries only the addresses and protocol; on_udp may send a reply through
    // sender_ before it returns.
    server_.on_udp(ip, *view, stack::Instant{}, sender_);
  }

  // Runs the network thread's handlers until `count` replies went out, within a bound.
  void run_until_sent(std::size_t count) {
    // Look-ups finish on other threads and post their results later; the work guard keeps run_for
    // waiting for them instead of returning when no handler is queued yet. 1000 rounds of 10 ms
    // give up after about 10 seconds.
    auto guard = boost::asio::make_work_guard(io_);
    for (int i = 0; i < 1000 && sender_.sent.size() < count; ++i)
      io_.run_for(std::chrono::milliseconds(10));
  }

  // The DNS message of the `index`th reply, after checking its addressing.
  Message reply(std::size_t index) {
    // at() makes a missing reply throw in the test rather than read past the end.
    const auto& sent = sender_.sent.at(index);
    EXPECT_EQ(sent.packet.source, gateway_ip);
    EXPECT_EQ(sent.packet.destination, device_ip);
    EXPECT_EQ(sent.packet.protocol, wire::IpProtocol::udp);
    const auto view = wire::UdpView::checked(sent.udp);
    EXPECT_TRUE(view);
    // Failures return an empty Message so the caller's later checks fail instead of reading a bad
    // view.
    if (!view) return {};
    EXPECT_EQ(view->source_port(), DnsServer::server_port);
    EXPECT_EQ(view->destination_port(), device_port);
    auto message = decode(view->payload());
    EXPECT_TRUE(message);
    return message ? *message : Message{};
  }

  boost::asio::io_context io_;
  CapturingSender sender_;
  FakeResolver resolver_;
  std::vector<std::string> errors_;
  int deferred_sends_ = 0;
  // Declared last, so it is built after the members its callbacks use and destroyed before them.
  // Its destructor waits for running look-ups, which still call resolver_.
  DnsServer server_;
};

// A name in the zone is answered inside on_udp with the gateway's address. The answer uses neither
// the deferred hook nor the resolver.
TEST_F(DnsServerTest, ZoneAnswerLeavesInsideTheHook) {
  receive(encode(query_for("gateway.vexlo.internal.", RecordType::A)));
  ASSERT_EQ(sender_.sent.size(), 1u);
  const Message m = reply(0);
  EXPECT_EQ(m.header.id, 0x4242);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(std::get<AData>(m.answers[0].data).address, gateway_ip);
  EXPECT_EQ(deferred_sends_, 0);
  EXPECT_TRUE(resolver_.asked().empty());
}

TEST_F(DnsServerTest, LookupAnswersLaterOnTheNetworkThread) {
  receive(encode(query_for("example.com.", RecordType::A)));
  receive(encode(query_for("nowhere.example.", RecordType::A, 0x4343)));
  // Neither reply may exist before the executor runs, so the hook must have handed both look-ups
  // off.
  EXPECT_TRUE(sender_.sent.empty()) << "the hook must not wait for the resolver";
  run_until_sent(2);
  ASSERT_EQ(sender_.sent.size(), 2u);
  // Both replies went through the deferred hook, and the count of look-ups in flight is back to
  // zero once they are sent.
  EXPECT_EQ(deferred_sends_, 2);
  EXPECT_EQ(server_.lookups_in_flight(), 0u);
  // The two look-ups may finish in either order.
  for (std::size_t i = 0; i < 2; ++i) {
    const Message m = reply(i);
    if (m.header.id == 0x4242) {
      EXPECT_EQ(m.header.rcode, 0);
      ASSERT_EQ(m.answers.size(), 1u);
      EXPECT_EQ(std::get<AData>(m.answers[0].data).address, Ipv4Address(192, 0, 2, 7));
    } else {
      EXPECT_EQ(m.header.id, 0x4343);
      EXPECT_EQ(m.header.rcode, static_cast<std::uint8_t>(Rcode::NxDomain));
      EXPECT_TRUE(m.answers.empty());
    }
  }
  // The look-ups run concurrently, so the questions are sorted by name before comparing.
  auto asked = resolver_.asked();
  std::sort(asked.begin(), asked.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(asked, (std::vector<ResolverQuestion>{{"example.com.", LookupType::a},
                                                  {"nowhere.example.", LookupType::a}}));
}

// A query whose OPT record lies past byte 512: whole it decodes, cut it does not.
Bytes long_query() {
  // 12 header bytes plus the question come to less than 512. The 600 option bytes then push the
  // OPT record past byte 512.
  Message query = query_for("example.com.", RecordType::A);
  // The first four option bytes are the option code and length: 0xfde9 = 65001 and 0x0254 = 596,
  // and 4 + 596 = 600 fills the OPT data exactly.
  query.additionals.push_back({Name(), RecordType::OPT, 4096, 0, OptData{Bytes(600, 0)}});
  // One option of code 65001 holding 596 bytes, so the OPT data is well formed.
  auto& options = std::get<OptData>(query.additionals[0].data).options;
  options[0] = 0xfd;
  options[1] = 0xe9;
  options[2] = 0x02;
  options[3] = 0x54;
  return encode(query);
}

// Over TCP the whole query is read and goes to the resolver. Over UDP only the first udp_read_len
// bytes are read, which cuts the OPT record, and that gets an immediate FORMERR that carries no
// question.
TEST_F(DnsServerTest, DatagramIsCutAt512Bytes) {
  const Bytes whole = long_query();
  ASSERT_GT(whole.size(), DnsServer::udp_read_len);
  std::optional<std::vector<std::uint8_t>> over_tcp;
  // The TCP result is posted to the executor, which this test never runs, so over_tcp is not
  // checked.
  server_.answer(whole, Transport::Tcp, [&](auto r) { over_tcp = std::move(r); });
  ASSERT_TRUE(resolver_.wait_started(1)) << "the whole query goes to the resolver";

  // The UDP reply leaves at once: a refused query never reaches the resolver.
  receive(whole);
  ASSERT_EQ(sender_.sent.size(), 1u);
  const Message m = reply(0);
  EXPECT_EQ(m.header.rcode, static_cast<std::uint8_t>(Rcode::FormErr));
  EXPECT_TRUE(m.questions.empty());
}

// A datagram for any port other than server_port gets no reply.
TEST_F(DnsServerTest, OtherPortsAreLeftAlone) {
  receive(encode(query_for("gateway.vexlo.internal.", RecordType::A)), 5353);
  EXPECT_TRUE(sender_.sent.empty());
}

// A message with QR set is dropped without a reply, so a response can never start another
// response.
TEST_F(DnsServerTest, ResponsesGetNothing) {
  Message response = query_for("gateway.vexlo.internal.", RecordType::A);
  response.header.qr = true;
  receive(encode(response));
  EXPECT_TRUE(sender_.sent.empty());
}

// While the resolver is held, three look-ups stay in flight. A fourth UDP query is dropped without
// a reply; a TCP caller gets an empty result at once.
TEST_F(DnsServerTest, BusyServerDropsBeyondItsBound) {
  resolver_.hold();
  for (std::uint16_t id = 1; id <= 4; ++id)
    receive(encode(query_for("example.com.", RecordType::A, id)));
  // The bound is 3: the fourth query is dropped, a TCP caller is told at once.
  EXPECT_EQ(server_.lookups_in_flight(), 3u);
  bool told = false;
  // The TCP callback receives an empty optional when the server refuses to start a look-up.
  server_.answer(encode(query_for("example.com.", RecordType::A)), Transport::Tcp,
                 [&](auto r) { told = !r.has_value(); });
  EXPECT_TRUE(told);
  // Zone answers do not need the look-up threads and still go out.
  receive(encode(query_for("host.vexlo.internal.", RecordType::A, 99)));
  // The zone reply is the only one sent so far, so it is at index 0.
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(reply(0).header.id, 99);

  resolver_.release();
  // After release the three held look-ups finish and reply, bringing the total to the zone reply
  // plus three.
  run_until_sent(4);
  ASSERT_EQ(sender_.sent.size(), 4u);
  std::vector<std::uint16_t> ids;
  for (std::size_t i = 1; i < 4; ++i)
    ids.push_back(reply(i).header.id);
  std::sort(ids.begin(), ids.end());
  // Index 0 is the zone reply. The look-up replies may come in any order, so their IDs are sorted;
  // ID 4, the dropped query, must be absent.
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(server_.lookups_in_flight(), 0u);
}

// A send that fails writes the error's own text as one line, with nothing added. That holds both
// for the zone reply sent inside the hook and for the look-up reply sent through the deferred
// hook.
TEST_F(DnsServerTest, ReplyThatCannotBeSentWritesTheFailureAlone) {
  sender_.failure = Error("no route to 10.13.37.2");
  receive(encode(query_for("gateway.vexlo.internal.", RecordType::A)));
  receive(encode(query_for("example.com.", RecordType::A)));
  // The look-up's failed send happens only when its posted handler runs, so the loop waits for two
  // error lines.
  auto guard = boost::asio::make_work_guard(io_);
  for (int i = 0; i < 1000 && errors_.size() < 2; ++i)
    io_.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(errors_,
            (std::vector<std::string>{"no route to 10.13.37.2", "no route to 10.13.37.2"}));
}

TEST(DnsServerLifetimeTest, ResultAfterTheServerIsGoneIsDiscarded) {
  boost::asio::io_context io;
  FakeResolver resolver;
  int sends = 0;
  {
    // No zones, so every query becomes a look-up. The send hook only counts jobs and never runs
    // them.
    DnsServer server(
        DnsServerConfig{gateway_ip, {}, 1, 4}, io.get_executor(), [&](const SendJob&) { ++sends; },
        [&](const std::string& n, LookupType t) { return resolver.lookup(n, t); },
        [](std::string_view) {});
    bool done = false;
    server.answer(encode(query_for("example.com.", RecordType::A)), Transport::Tcp,
                  [&](auto) { done = true; });
    // The destructor runs while this look-up is still inside the resolver.
    ASSERT_TRUE(resolver.wait_started(1));
    EXPECT_FALSE(done);
    // The destructor waits for the running look-up, whose result is then posted.
  }
  // Runs the handler the look-up posted after the server was destroyed. Its result must be
  // discarded without calling the send hook.
  io.run();
  // No send job reached the hook, and the resolver was asked only once.
  EXPECT_EQ(sends, 0);
  EXPECT_EQ(resolver.asked().size(), 1u);
}

} // namespace
} // namespace vexlo::dns
