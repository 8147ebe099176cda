// DHCP server driven datagram by datagram, its replies caught by a fake IPv4
// sender: golden OFFER and ACK bytes, where replies go, the pool's address
// whatever was asked, and the error lines.
#include "virtualnet/services/dhcp/dhcp_server.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::dhcp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using wire::Ipv4Address;

// Drives a DHCP server one UDP datagram at a time through DhcpServerTest::deliver, which wraps a
// payload in a checksummed UDP header and a hand-built inbound IPv4 record before calling on_udp.
// Replies land in CapturingSender instead of a network, and only_reply checks that exactly one was
// sent from the gateway on port 67 before parsing it, while every line the server logs collects in
// lines_. The fixture reserves the gateway MAC and device_mac in the pool before creating the
// server, so every test starts with those two leases. Parameterized suites cover golden bytes,
// reply addressing, message types that get no reply, copied options, input size limits and failure
// logging.
const Ipv4Address gateway_ip(10, 13, 37, 1);
const Ipv4Address unspecified = Ipv4Address::unspecified();
const Ipv4Address everyone = Ipv4Address::broadcast();
const std::array<std::uint8_t, 6> device_mac = {0x24, 0x0a, 0xc4, 0x00, 0x01, 0x10};
// Reserved for gateway_ip, so a client with this MAC is offered the gateway's own address.
const std::array<std::uint8_t, 6> gateway_mac = {0x42, 0x13, 0x37, 0x55, 0xaa, 0x01};
const std::array<std::uint8_t, 6> new_mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};

// Reads two hex digits at a time with std::stoi in base 16; the i + 1 < size test drops a trailing
// odd digit instead of reading past the end.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The first bytes of the fixed part, zeros up to the cookie, the cookie, the
// options, and zeros up to 300 bytes.
Bytes message(std::string_view head_hex, std::string_view options_hex) {
  Bytes out = from_hex(head_hex);
  // Pads or cuts the head to DhcpRepr::fixed_len, so the cookie always starts at the same offset
  // however much of the head a caller gives.
  out.resize(DhcpRepr::fixed_len, 0);
  // The cookie is prepended here, so callers pass only the option bytes.
  const Bytes tail = from_hex("63825363" + std::string(options_hex));
  out.insert(out.end(), tail.begin(), tail.end());
  // Golden requests and replies are both built here, so they share this zero padding; longer
  // messages keep their length.
  if (out.size() < 300) out.resize(300, 0);
  return out;
}

// Stands in for the IPv4 layer: each send either returns the injected failure, or records the
// outbound IPv4 fields with a copy of the UDP bytes.
class CapturingSender : public stack::Ipv4Sender {
public:
  struct Sent {
    stack::OutboundIpv4 packet;
    Bytes udp;
  };

  Status send_ipv4(const stack::OutboundIpv4& packet, std::span<const std::uint8_t> payload,
                   stack::Instant) override {
    // The failure check comes first, so a failing send leaves sent empty and only the server's log
    // shows it.
    if (failure) return *failure;
    sent.push_back({packet, Bytes(payload.begin(), payload.end())});
    return {};
  }

  std::vector<Sent> sent;
  std::optional<Error> failure;
};

struct Endpoint {
  Ipv4Address address;
  std::uint16_t port;
};

class DhcpServerTest : public ::testing::Test {
protected:
  // Defaults give a /24 with no search domains; subclasses pass a smaller subnet or a search list.
  // pool_ is declared before server_, so it exists when make_server reserves into it and hands it
  // to the server.
  explicit DhcpServerTest(std::string subnet = "10.13.37.0/24",
                          std::vector<std::string> search = {})
      : pool_(wire::Ipv4Cidr::parse(subnet).value(), {gateway_ip, Ipv4Address(10, 13, 37, 254)}),
        server_(make_server(std::move(subnet), std::move(search))) {}

  // Both reservations are made before create, so the server starts with them in its pool. The log
  // callback appends each line to lines_, which tests compare whole.
  DhcpServer make_server(std::string subnet, std::vector<std::string> search) {
    pool_.reserve(gateway_ip, "42:13:37:55:aa:01");
    pool_.reserve(Ipv4Address(10, 13, 37, 2), "24:0a:c4:00:01:10");
    DhcpServerConfig config{wire::Ipv4Cidr::parse(subnet).value(), gateway_ip, 1500,
                            std::move(search)};
    return DhcpServer::create(std::move(config), pool_,
                              [this](std::string_view line) { lines_.emplace_back(line); })
        .value();
  }

  // Builds a real UDP datagram with its checksum over the given addresses, then a minimal
  // InboundIpv4 with source, destination, protocol and length. It is flagged as broadcast only
  // when the destination is the all-ones address. The bytes are re-read through UdpView::checked,
  // so on_udp gets the same kind of view a received packet would give it.
  void deliver(Endpoint from, Endpoint to, std::span<const std::uint8_t> payload) {
    Bytes udp(wire::UdpRepr::buffer_len(payload.size()));
    wire::UdpRepr{from.port, to.port}.emit(udp, from.address, to.address, payload);
    stack::InboundIpv4 ip;
    ip.header.source = from.address;
    ip.header.destination = to.address;
    ip.header.protocol = wire::IpProtocol::udp;
    ip.header.payload_len = udp.size();
    ip.broadcast = to.address.is_broadcast();
    server_.on_udp(ip, *wire::UdpView::checked(udp), stack::Instant{}, sender_);
  }

  void deliver(Endpoint from, const DhcpRepr& request) {
    // Shorthand for a client broadcast to server port 67; the reply's source port is still checked
    // separately in only_reply.
    deliver(from, {everyone, 67}, request.emit().value());
  }

  // The one reply sent: its IPv4 fields and UDP header checked, its message parsed.
  DhcpRepr only_reply(Endpoint to) {
    EXPECT_EQ(sender_.sent.size(), 1u);
    // Returning early keeps front() from running on an empty list once the count check has already
    // failed.
    if (sender_.sent.size() != 1) return {};
    const auto& sent = sender_.sent.front();
    EXPECT_EQ(sent.packet.source, gateway_ip);
    EXPECT_EQ(sent.packet.destination, to.address);
    EXPECT_EQ(sent.packet.protocol, wire::IpProtocol::udp);
    const auto udp = wire::UdpView::checked(sent.udp);
    // The checksum is verified over the gateway source and the expected destination, so a reply
    // addressed elsewhere fails here as well.
    EXPECT_TRUE(udp && udp->verify_checksum(gateway_ip, to.address));
    if (!udp) return {};
    EXPECT_EQ(udp->source_port(), 67);
    EXPECT_EQ(udp->destination_port(), to.port);
    // Raw payload kept for the byte comparisons of the golden and option-order tests.
    reply_bytes_.assign(udp->payload().begin(), udp->payload().end());
    const auto reply = DhcpRepr::parse(udp->payload());
    EXPECT_TRUE(reply.has_value());
    // An empty DhcpRepr on a parse failure lets the test go on after the failure is recorded.
    return reply.value_or(DhcpRepr{});
  }

  AddressPool pool_;
  DhcpServer server_;
  CapturingSender sender_;
  std::vector<std::string> lines_;
  Bytes reply_bytes_;
};

// Builds a client request (op 1, htype 1) with a fixed xid and secs of 9, so tests can check that
// xid is echoed and secs zeroed. A type of 0 leaves out the message-type option entirely, which is
// the "missing" case of the unhandled suite.
DhcpRepr request(std::uint8_t type, std::span<const std::uint8_t> mac = device_mac) {
  DhcpRepr r;
  r.op = 1;
  r.htype = 1;
  r.hlen = static_cast<std::uint8_t>(mac.size());
  r.xid = 0x12345678;
  r.secs = 9;
  std::copy(mac.begin(), mac.end(), r.chaddr.begin());
  if (type != 0) r.options[option::message_type] = {type};
  return r;
}

// --- Golden exchange with busybox udhcpc 1.35.0, as captured on a veth ---

struct GoldenCase {
  const char* name;
  Bytes request;
  Bytes reply;
};

// gtest prints a parameter with this on failure, so a failing case shows its name.
std::ostream& operator<<(std::ostream& os, const GoldenCase& c) {
  return os << c.name;
}

// The captured request head; message() pads it to the fixed length.
const std::string_view udhcpc_head =
    "01010600dc007e520000000000000000000000000000000000000000240ac4000110";
// Options shared by both captured requests, ending with End; each case puts its own leading
// options in front of them.
const std::string_view udhcpc_tail =
    "3902024037070103060c0f1c2a3c0c756468637020312e33352e303d0701240ac4000110ff";
// op 2, secs 0, yiaddr 10.13.37.2, siaddr and ciaddr 0.
const std::string_view reply_head = "02010600dc007e52" // op, htype, hlen, hops, xid
                                    "00000000"         // secs, flags
                                    "00000000"         // ciaddr
                                    "0a0d2502"         // yiaddr
                                    "0000000000000000" // siaddr, giaddr
                                    "240ac4000110";    // chaddr
// The server's option list, with only the message-type value differing between OFFER and ACK; the
// byte comparison fixes both the values and the order in which the server writes them.
std::string reply_options(std::string_view type) {
  return "0104ffffff00"
         "03040a0d2501"
         "06040a0d2501"
         "1a0205dc"
         "330400000e10"
         "3501" +
         std::string(type) +
         "36040a0d2501"
         "3d0701240ac4000110"
         "7700"
         "ff";
}

class DhcpServerGolden : public DhcpServerTest, public ::testing::WithParamInterface<GoldenCase> {};

// The captured bytes are sent as they are rather than re-emitted, so the server must parse a real
// client's layout. The reply must go to broadcast port 68, match the golden bytes exactly and log
// nothing.
TEST_P(DhcpServerGolden, RepliesByteForByte) {
  deliver({unspecified, 68}, {everyone, 67}, GetParam().request);
  (void)only_reply({everyone, 68});
  EXPECT_EQ(reply_bytes_, GetParam().reply);
  EXPECT_TRUE(lines_.empty());
}

// The name generator makes each case's name the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Udhcpc, DhcpServerGolden,
    ::testing::Values(
        GoldenCase{"offer", message(udhcpc_head, "350101" + std::string(udhcpc_tail)),
                   message(reply_head, reply_options("02"))},
        GoldenCase{"ack",
                   message("01010600dc007e520002000000000000000000000000000000000000240ac4000110",
                           "350103"
                           "32040a0d250b"
                           "36040a0d2501" +
                               std::string(udhcpc_tail)),
                   message(reply_head, reply_options("05"))}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Where replies go and which address they carry ---

struct RouteCase {
  const char* name;
  Endpoint from;
  std::uint8_t type;
  std::array<std::uint8_t, 6> mac;
  std::optional<Ipv4Address> asked; // option 50 and ciaddr
  // Where the reply must be addressed, port included.
  Endpoint to;
  std::uint8_t reply_type;
  Ipv4Address yiaddr;
};

std::ostream& operator<<(std::ostream& os, const RouteCase& c) {
  return os << c.name;
}

class DhcpServerRoutes : public DhcpServerTest, public ::testing::WithParamInterface<RouteCase> {};

// Every case sets the broadcast flag and checks the reply's type, yiaddr, cleared ciaddr, echoed
// xid and flags, zeroed secs and a six-byte hardware address.
TEST_P(DhcpServerRoutes, AnswersWithThePoolsAddress) {
  const RouteCase& c = GetParam();
  DhcpRepr r = request(c.type, c.mac);
  r.flags = 0x8000;
  if (c.asked) {
    // The asked-for address goes both in ciaddr and in the requested-address option, yet yiaddr
    // must still be the pool's address.
    r.ciaddr = *c.asked;
    const auto octets = c.asked->octets();
    r.options[option::requested_address] = Bytes(octets.begin(), octets.end());
  }
  deliver(c.from, r);
  const DhcpRepr reply = only_reply(c.to);
  EXPECT_EQ(reply.message_type(), c.reply_type);
  EXPECT_EQ(reply.yiaddr, c.yiaddr);
  EXPECT_EQ(reply.ciaddr, unspecified);
  EXPECT_EQ(reply.xid, r.xid);
  // The request sends secs 9, so a zero here shows the server does not copy it.
  EXPECT_EQ(reply.secs, 0);
  EXPECT_EQ(reply.flags, 0x8000);
  EXPECT_EQ(reply.client_hardware_address().size(), 6u);
  EXPECT_TRUE(lines_.empty());
}

// A reserved MAC gets .2 and an unreserved one .3. A client on port 1068 is answered on 1068. A
// unicast renewal from .3 is answered to .3. A REQUEST naming .50 is ACKed with .3, and the
// gateway's MAC gets the gateway address.
INSTANTIATE_TEST_SUITE_P(Cases, DhcpServerRoutes,
                         ::testing::Values(RouteCase{"discover_broadcast",
                                                     {unspecified, 68},
                                                     1,
                                                     device_mac,
                                                     {},
                                                     {everyone, 68},
                                                     2,
                                                     Ipv4Address(10, 13, 37, 2)},
                                           RouteCase{"new_device_gets_next",
                                                     {unspecified, 68},
                                                     1,
                                                     new_mac,
                                                     {},
                                                     {everyone, 68},
                                                     2,
                                                     Ipv4Address(10, 13, 37, 3)},
                                           RouteCase{"odd_source_port",
                                                     {unspecified, 1068},
                                                     1,
                                                     new_mac,
                                                     {},
                                                     {everyone, 1068},
                                                     2,
                                                     Ipv4Address(10, 13, 37, 3)},
                                           RouteCase{"renewal_unicast",
                                                     {Ipv4Address(10, 13, 37, 3), 68},
                                                     3,
                                                     new_mac,
                                                     Ipv4Address(10, 13, 37, 3),
                                                     {Ipv4Address(10, 13, 37, 3), 68},
                                                     5,
                                                     Ipv4Address(10, 13, 37, 3)},
                                           RouteCase{"request_for_other_address_acked_with_own",
                                                     {unspecified, 68},
                                                     3,
                                                     new_mac,
                                                     Ipv4Address(10, 13, 37, 50),
                                                     {everyone, 68},
                                                     5,
                                                     Ipv4Address(10, 13, 37, 3)},
                                           RouteCase{"gateway_mac_gets_gateway_address",
                                                     {unspecified, 68},
                                                     1,
                                                     gateway_mac,
                                                     {},
                                                     {everyone, 68},
                                                     2,
                                                     gateway_ip}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Message types without a reply ---

struct UnhandledCase {
  const char* name;
  std::uint8_t type;
  std::string line;
};

std::ostream& operator<<(std::ostream& os, const UnhandledCase& c) {
  return os << c.name;
}

class DhcpServerUnhandled : public DhcpServerTest,
                            public ::testing::WithParamInterface<UnhandledCase> {};

// Types other than DISCOVER and REQUEST must give one log line and no reply. The pool must still
// bind .3 to new_mac afterwards: the address is taken even though nothing is sent, and a RELEASE
// or DECLINE does not give it back.
TEST_P(DhcpServerUnhandled, LogsAndKeepsTheLease) {
  deliver({unspecified, 68}, request(GetParam().type, new_mac));
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_EQ(lines_, std::vector<std::string>{GetParam().line});
  EXPECT_EQ(pool_.holder_of(Ipv4Address(10, 13, 37, 3)), "02:00:00:00:00:0a");
}

// Type 0 means no message-type option at all (see request()); a type without a name is printed as
// unknown with its number.
INSTANTIATE_TEST_SUITE_P(
    Cases, DhcpServerUnhandled,
    ::testing::Values(UnhandledCase{"release", 7, "dhcp: unhandled message type: RELEASE"},
                      UnhandledCase{"decline", 4, "dhcp: unhandled message type: DECLINE"},
                      UnhandledCase{"inform", 8, "dhcp: unhandled message type: INFORM"},
                      UnhandledCase{"offer", 2, "dhcp: unhandled message type: OFFER"},
                      UnhandledCase{"missing", 0, "dhcp: unhandled message type: unknown (0)"},
                      UnhandledCase{"unknown", 42, "dhcp: unhandled message type: unknown (42)"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Options copied from the request ---

TEST_F(DhcpServerTest, CopiesClientIdentifierAndRelayInformationLast) {
  DhcpRepr r = request(1);
  r.giaddr = Ipv4Address(10, 13, 37, 200);
  r.options[option::client_identifier] = {1, 2, 3};
  // 300 bytes are more than the 255 one option can carry, so the server must split them into two
  // options with the same code.
  r.options[option::relay_agent_information] = Bytes(300, 0x52);
  deliver({unspecified, 68}, r);
  const DhcpRepr reply = only_reply({everyone, 68});
  EXPECT_EQ(reply.giaddr, Ipv4Address(10, 13, 37, 200));
  ASSERT_NE(reply.find(option::client_identifier), nullptr);
  EXPECT_EQ(*reply.find(option::client_identifier), (Bytes{1, 2, 3}));
  ASSERT_NE(reply.find(option::relay_agent_information), nullptr);
  EXPECT_EQ(*reply.find(option::relay_agent_information), Bytes(300, 0x52));
  // 82 comes after 119, split 255 + 45, then End.
  const std::size_t end = reply_bytes_.size() - 1;
  // 240 bytes up to and including the cookie, then the 49 option bytes of the golden reply with
  // its 9-byte client identifier replaced by this 5-byte one, then the two relay pieces of 2 + 255
  // and 2 + 45 bytes.
  ASSERT_EQ(reply_bytes_.size(), 240u + 49u - 9u + 5u + 2u + 255u + 2u + 45u);
  EXPECT_EQ(reply_bytes_[end], option::end);
  EXPECT_EQ(reply_bytes_[end - 45 - 2], option::relay_agent_information);
  EXPECT_EQ(reply_bytes_[end - 45 - 2 - 255 - 2], option::relay_agent_information);
  // Two bytes before the first relay piece is the empty domain-search option, so relay information
  // follows it directly.
  EXPECT_EQ(reply_bytes_[end - 45 - 2 - 255 - 2 - 2], option::domain_search);
}

TEST_F(DhcpServerTest, IgnoresOtherPortsAndMalformedMessages) {
  Bytes good = request(1).emit().value();
  // Sent to port 68 rather than 67, so it must be ignored.
  deliver({unspecified, 68}, {everyone, 68}, good);
  Bytes bad_cookie = good;
  // Zeroing the first cookie byte makes the message unreadable as DHCP.
  bad_cookie[DhcpRepr::fixed_len] = 0;
  deliver({unspecified, 68}, {everyone, 67}, bad_cookie);
  // One byte short of the options offset, so not even the cookie is complete.
  deliver({unspecified, 68}, {everyone, 67}, std::span(good).first(DhcpRepr::options_offset - 1));
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_TRUE(lines_.empty());
  // Only the two fixture reservations remain, so none of the three datagrams reached address
  // assignment.
  EXPECT_EQ(pool_.lease_count(), 2u);
}

// The datagram is read into 4096 bytes: an option that ends there is whole,
// one byte further it runs past the end and the message is malformed.
TEST_F(DhcpServerTest, ReadsTheFirst4096Bytes) {
  for (const std::size_t total : {std::size_t{4096}, std::size_t{4097}}) {
    DhcpRepr r = request(1);
    Bytes bytes = r.emit().value();
    bytes.resize(DhcpRepr::options_offset + 3); // keep 53 1 1, drop End and padding
    // Appends whole 257-byte options (code 43, length 255) while one more still fits within total.
    while (bytes.size() + 2 + 255 <= total) {
      bytes.insert(bytes.end(), {43, 255});
      bytes.resize(bytes.size() + 255, 0x43);
    }
    // The loop stops once size + 257 exceeds total, so rest is below 255 and fits the length byte;
    // the last option then ends exactly at total.
    const std::size_t rest = total - bytes.size() - 2;
    bytes.insert(bytes.end(), {43, static_cast<std::uint8_t>(rest)});
    bytes.resize(total, 0x43);
    deliver({unspecified, 68}, {everyone, 67}, bytes);
    // One OFFER when the datagram is 4096 bytes, none at 4097.
    EXPECT_EQ(sender_.sent.size(), total == 4096 ? 1u : 0u) << total;
    // Cleared so the second round counts only its own reply.
    sender_.sent.clear();
  }
}

// --- Failures ---

TEST_F(DhcpServerTest, SendFailureIsLogged) {
  // With the failure injected, send_ipv4 records nothing; the server must log the error text under
  // its own prefix.
  sender_.failure = Error("no route to 255.255.255.255");
  deliver({unspecified, 68}, request(1));
  EXPECT_EQ(lines_,
            std::vector<std::string>{"dhcp: cannot reply to client: no route to 255.255.255.255"});
}

class DhcpServerSmallPool : public DhcpServerTest {
protected:
  // A /30 leaves no free address once .1 and .2 are taken.
  DhcpServerSmallPool() : DhcpServerTest("10.13.37.0/30") {}
};

TEST_F(DhcpServerSmallPool, FullPoolIsLoggedWithoutReply) {
  // The /30 holds .1 (gateway) and .2 (reserved); .3 is its broadcast address.
  deliver({unspecified, 68}, request(1, new_mac));
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_EQ(lines_, std::vector<std::string>{"dhcp: cannot assign ip: cannot find available IP"});
  // device_mac still gets its reserved .2, so a full pool fails only clients with no reservation.
  deliver({unspecified, 68}, request(1, device_mac));
  EXPECT_EQ(only_reply({everyone, 68}).yiaddr, Ipv4Address(10, 13, 37, 2));
}

class DhcpServerSearch : public DhcpServerTest {
protected:
  DhcpServerSearch() : DhcpServerTest("10.13.37.0/24", {"vexlo.internal", "Example.com."}) {}
};

TEST_F(DhcpServerSearch, SendsSearchDomainsInWireForm) {
  deliver({unspecified, 68}, request(1));
  const DhcpRepr reply = only_reply({everyone, 68});
  ASSERT_NE(reply.find(option::domain_search), nullptr);
  // Both configured names are expected in one option, in the order they were configured.
  EXPECT_EQ(*reply.find(option::domain_search),
            from_hex("057665786c6f08696e7465726e616c00074578616d706c6503636f6d00"));
}

struct SearchCase {
  const char* name;
  std::vector<std::string> domains;
  bool ok;
};

std::ostream& operator<<(std::ostream& os, const SearchCase& c) {
  return os << c.name;
}

class SearchDomainEncoding : public ::testing::TestWithParam<SearchCase> {};

// encode_search_domains and DhcpServer::create must agree, so a list the encoder rejects also
// stops the server from being created.
TEST_P(SearchDomainEncoding, AcceptsOnlyDnsNames) {
  EXPECT_EQ(encode_search_domains(GetParam().domains).ok(), GetParam().ok);
  AddressPool pool(wire::Ipv4Cidr::parse("10.13.37.0/24").value(), {});
  DhcpServerConfig config{wire::Ipv4Cidr::parse("10.13.37.0/24").value(), gateway_ip, 1500,
                          GetParam().domains};
  EXPECT_EQ(DhcpServer::create(config, pool, [](std::string_view) {}).ok(), GetParam().ok);
}

// Labels of up to 63 bytes pass and 64 fail; an empty label, a leading dot or a second trailing
// dot fail, while the root "." alone passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SearchDomainEncoding,
    ::testing::Values(SearchCase{"none", {}, true}, SearchCase{"root", {"."}, true},
                      SearchCase{"label_of_63", {std::string(63, 'a') + ".b"}, true},
                      SearchCase{"label_of_64", {std::string(64, 'a') + ".b"}, false},
                      SearchCase{"empty_label", {"a..b"}, false},
                      SearchCase{"two_trailing_dots", {"a.b.."}, false},
                      SearchCase{"leading_dot", {".a"}, false},
                      // 4 labels of 63 and the root: 4 * 64 + 1 = 257 bytes.
                      SearchCase{"name_too_long",
                                 {std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                  std::string(63, 'c') + "." + std::string(63, 'd')},
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vexlo::dhcp
