// The DNS server's decisions without I/O: what a device sees with the default
// zones, which questions go to the resolver, how the resolver's records
// become a reply, and the size limits of each transport.
#include "pkg/config/configuration.hpp"
#include "virtualnet/services/dns/dns_answer.hpp"
#include "virtualnet/services/dns/zone_config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexlo::dns {
namespace {

using platform::LookupOutcome;
using platform::LookupType;
using Bytes = std::vector<std::uint8_t>;

// Tests the DNS server's decision functions without I/O: first_step classifies raw query bytes
// against zones built from the default configuration into a reply, a resolver look-up or a drop,
// and reply_from_lookup turns a platform lookup outcome into reply bytes for a transport. Queries
// are built as Message values by query_for and encoded with encode; replies are read back with
// decode, so assertions compare structures rather than bytes. The default zones are built once and
// shared by every case. Suites cover what a device sees, refusals, each kind of resolved record
// and the size limits of UDP and TCP.
Message query_for(const std::string& name, RecordType type,
                  std::optional<std::uint16_t> edns_size = std::nullopt) {
  Message query;
  // Refusals are checked for this id, so it must come back unchanged.
  query.header.id = 0x1234;
  query.header.rd = true;
  // rd and cd are set so zone replies can be checked for echoing them.
  query.header.cd = true;
  query.questions.push_back({Name::parse(name).value(), type, class_in});
  // The OPT pseudo-record carries the advertised UDP size in its class field, as EDNS defines.
  if (edns_size) query.additionals.push_back({Name(), RecordType::OPT, *edns_size, 0, OptData{}});
  return query;
}

Bytes bytes_for(const std::string& name, RecordType type,
                std::optional<std::uint16_t> edns_size = std::nullopt) {
  return encode(query_for(name, type, edns_size));
}

// A function-local static: built on first use from the default DNS config and shared by every test
// that follows.
const Zones& default_zones() {
  static const Zones zones(zones_from_config(defaultConfig().DNS));
  return zones;
}

// The error text is streamed only when the check fails; an empty Message is returned then so the
// test can go on.
Message decoded(const Bytes& bytes) {
  auto message = decode(bytes);
  EXPECT_TRUE(message) << message.error().text();
  return message ? *message : Message{};
}

// ---------------------------------------------------------------------------
// What a device sees with the defaults.

struct DeviceCase {
  std::string label;
  std::string name;
  RecordType type;
  FirstStep::Kind kind;
  Rcode rcode = Rcode::NoError;                            // for replies
  std::optional<wire::Ipv4Address> address = std::nullopt; // the one A record of a reply
  std::optional<LookupType> asked = std::nullopt;          // for look-ups
};

class DeviceViewTest : public testing::TestWithParam<DeviceCase> {};

// Every query goes over UDP to the default zones; resolve steps are checked for what they pass on,
// reply steps for the decoded reply.
TEST_P(DeviceViewTest, AnswersFromZonesOrAsksResolver) {
  const auto& c = GetParam();
  const FirstStep step = first_step(bytes_for(c.name, c.type), Transport::Udp, default_zones());
  ASSERT_EQ(step.kind, c.kind);
  if (c.kind == FirstStep::Kind::resolve) {
    // The resolver gets the name text as written and a lookup type matching the record type,
    // together with the decoded original query.
    EXPECT_EQ(step.question, (ResolverQuestion{c.name, *c.asked}));
    EXPECT_EQ(step.query, decoded(bytes_for(c.name, c.type)));
    return;
  }
  const Message reply = decoded(step.reply);
  // Zone replies echo id, rd and cd, set qr and ra, and carry the one question and at most one
  // answer; every other header field must equal Header's defaults.
  EXPECT_EQ(reply.header, (Header{.id = 0x1234,
                                  .qr = true,
                                  .rd = true,
                                  .ra = true,
                                  .cd = true,
                                  .rcode = static_cast<std::uint8_t>(c.rcode),
                                  .qdcount = 1,
                                  .ancount = c.address ? std::uint16_t{1} : std::uint16_t{0}}));
  EXPECT_EQ(reply.questions, query_for(c.name, c.type).questions);
  if (c.address) {
    ASSERT_EQ(reply.answers.size(), 1u);
    // Zone answers use class IN and a TTL of 0.
    EXPECT_EQ(reply.answers[0], (ResourceRecord{Name::parse(c.name).value(), RecordType::A,
                                                class_in, 0, AData{*c.address}}));
  }
}

using K = FirstStep::Kind;
// Zone names match case-sensitively, so GATEWAY gives NXDOMAIN. AAAA and PTR questions for zone
// names get an empty NOERROR reply, but MX for a zone name, the zone apex itself and any outside
// name go to the resolver.
INSTANTIATE_TEST_SUITE_P(
    Defaults, DeviceViewTest,
    testing::Values(
        DeviceCase{"Gateway", "gateway.vexlo.internal.", RecordType::A, K::reply, Rcode::NoError,
                   wire::Ipv4Address(10, 13, 37, 1)},
        DeviceCase{"Host", "host.vexlo.internal.", RecordType::A, K::reply, Rcode::NoError,
                   wire::Ipv4Address(10, 13, 37, 254)},
        DeviceCase{"OtherName", "other.vexlo.internal.", RecordType::A, K::reply, Rcode::NxDomain},
        DeviceCase{"CaseMatters", "GATEWAY.vexlo.internal.", RecordType::A, K::reply,
                   Rcode::NxDomain},
        DeviceCase{"AaaaIsEmpty", "gateway.vexlo.internal.", RecordType::AAAA, K::reply},
        DeviceCase{"PtrIsEmpty", "1.37.13.10.in-addr.arpa.", static_cast<RecordType>(12), K::reply},
        DeviceCase{"ZoneMxGoesOut", "gateway.vexlo.internal.", RecordType::MX, K::resolve,
                   Rcode::NoError, std::nullopt, LookupType::mx},
        DeviceCase{"ZoneApexGoesOut", "vexlo.internal.", RecordType::A, K::resolve, Rcode::NoError,
                   std::nullopt, LookupType::a},
        DeviceCase{"OutsideName", "example.com.", RecordType::A, K::resolve, Rcode::NoError,
                   std::nullopt, LookupType::a},
        DeviceCase{"Srv", "_http._tcp.example.com.", RecordType::SRV, K::resolve, Rcode::NoError,
                   std::nullopt, LookupType::srv}),
    [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// Acceptance before anything is answered.

struct RefusalCase {
  std::string label;
  Bytes message;
  // Empty means the message must be dropped without a reply.
  std::optional<Rcode> rcode; // nothing: dropped
};

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

// A refusal is header-only: exactly Header::size bytes with qr set, the expected rcode and the
// query's id.
TEST_P(RefusalTest, RefusesOrDrops) {
  const auto& c = GetParam();
  const FirstStep step = first_step(c.message, Transport::Udp, default_zones());
  if (!c.rcode) {
    EXPECT_EQ(step.kind, K::drop);
    return;
  }
  ASSERT_EQ(step.kind, K::reply);
  ASSERT_EQ(step.reply.size(), Header::size);
  const auto header = Header::parse(step.reply);
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->qr);
  EXPECT_EQ(header->rcode, static_cast<std::uint8_t>(*c.rcode));
  EXPECT_EQ(header->id, 0x1234);
}

Bytes with_two_questions() {
  Message query = query_for("gateway.vexlo.internal.", RecordType::A);
  query.questions.push_back(query.questions.front());
  return encode(query);
}

// 20 bytes keep the header but end inside the question, which gives FORMERR rather than a drop.
Bytes cut_to(Bytes bytes, std::size_t len) {
  bytes.resize(len);
  return bytes;
}

Bytes with_header(void (*change)(Header&)) {
  Message query = query_for("gateway.vexlo.internal.", RecordType::A);
  change(query.header);
  return encode(query);
}

// Responses and datagrams too short for a header are dropped silently; a readable header with a
// bad body gets FORMERR and an unsupported opcode NOTIMP.
INSTANTIATE_TEST_SUITE_P(
    Acceptance, RefusalTest,
    testing::Values(
        RefusalCase{"TwoQuestions", with_two_questions(), Rcode::FormErr},
        RefusalCase{"StatusOpcode", with_header([](Header& h) { h.opcode = 2; }), Rcode::NotImp},
        RefusalCase{"ResponseBit", with_header([](Header& h) { h.qr = true; }), std::nullopt},
        RefusalCase{"NoHeader", Bytes{0x12, 0x34, 0x01}, std::nullopt},
        RefusalCase{"CutQuestion", cut_to(bytes_for("gateway.vexlo.internal.", RecordType::A), 20),
                    Rcode::FormErr}),
    [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// The resolver's records as a reply.

LookupOutcome records(std::vector<platform::ResolvedRecord> list) {
  // A successful outcome: the records with an empty error text, unlike the Failure case below.
  return LookupOutcome{std::move(list), ""};
}

struct LookupCase {
  std::string label;
  RecordType type;
  LookupOutcome outcome;
  Rcode rcode;
  std::vector<RData> answers;
};

class LookupReplyTest : public testing::TestWithParam<LookupCase> {};

// Expected answers come from answer_record on the query's question, so the test fixes which data
// appear and in what order. Each answer must have TTL 0 and no additional records are sent.
TEST_P(LookupReplyTest, BuildsOneRecordPerResolvedRecord) {
  const auto& c = GetParam();
  const Message query = query_for("example.com.", c.type);
  const Message reply = decoded(reply_from_lookup(query, Transport::Udp, c.outcome));
  EXPECT_EQ(reply.header.rcode, static_cast<std::uint8_t>(c.rcode));
  EXPECT_TRUE(reply.header.ra);
  EXPECT_FALSE(reply.header.aa);
  EXPECT_FALSE(reply.header.tc);
  EXPECT_EQ(reply.questions, query.questions);
  std::vector<ResourceRecord> expected;
  for (const auto& data : c.answers)
    expected.push_back(answer_record(query.questions[0], data));
  EXPECT_EQ(reply.answers, expected);
  for (const auto& answer : reply.answers)
    EXPECT_EQ(answer.ttl, 0u);
  EXPECT_TRUE(reply.additionals.empty());
}

Name name(const char* text) {
  return Name::parse(text).value();
}

// A non-empty error text becomes NXDOMAIN with no answers, while an empty record list is NOERROR
// with none. TXT texts from several records are merged into one record. A name with a 70-byte
// label cannot be written and is left out, as is a record whose kind differs from the question's,
// while the rest are kept.
INSTANTIATE_TEST_SUITE_P(
    Types, LookupReplyTest,
    testing::Values(
        LookupCase{
            "TwoAddresses",
            RecordType::A,
            records({platform::ResolvedAddress{{93, 184, 216, 34}},
                     platform::ResolvedAddress{{10, 0, 0, 1}}}),
            Rcode::NoError,
            {AData{wire::Ipv4Address(93, 184, 216, 34)}, AData{wire::Ipv4Address(10, 0, 0, 1)}}},
        LookupCase{"NoAddresses", RecordType::A, records({}), Rcode::NoError, {}},
        LookupCase{"Failure",
                   RecordType::A,
                   LookupOutcome{{}, "lookup example.com.: no such host"},
                   Rcode::NxDomain,
                   {}},
        LookupCase{"NameServers",
                   RecordType::NS,
                   records({platform::ResolvedName{"a.iana-servers.net."},
                            platform::ResolvedName{"b.iana-servers.net."}}),
                   Rcode::NoError,
                   {NsData{name("a.iana-servers.net.")}, NsData{name("b.iana-servers.net.")}}},
        LookupCase{"CanonicalName",
                   RecordType::CNAME,
                   records({platform::ResolvedName{"www.example.net."}}),
                   Rcode::NoError,
                   {CnameData{name("www.example.net.")}}},
        LookupCase{"MailExchangers",
                   RecordType::MX,
                   records({platform::ResolvedMx{10, "mx1.example.com."},
                            platform::ResolvedMx{20, "mx2.example.com."}}),
                   Rcode::NoError,
                   {MxData{10, name("mx1.example.com.")}, MxData{20, name("mx2.example.com.")}}},
        LookupCase{
            "TextsInOneRecord",
            RecordType::TXT,
            records({platform::ResolvedText{"v=spf1 -all"}, platform::ResolvedText{"hello"}}),
            Rcode::NoError,
            {TxtData{{"v=spf1 -all", "hello"}}}},
        LookupCase{"NoTexts", RecordType::TXT, records({}), Rcode::NoError, {}},
        LookupCase{"ServiceTargets",
                   RecordType::SRV,
                   records({platform::ResolvedSrv{1, 5, 8080, "svc.example.com."}}),
                   Rcode::NoError,
                   {SrvData{1, 5, 8080, name("svc.example.com.")}}},
        LookupCase{"UnwritableNameLeftOut",
                   RecordType::NS,
                   records({platform::ResolvedName{std::string(70, 'x') + ".example."},
                            platform::ResolvedName{"ok.example."}}),
                   Rcode::NoError,
                   {NsData{name("ok.example.")}}},
        LookupCase{"RecordOfAnotherKindLeftOut",
                   RecordType::MX,
                   records({platform::ResolvedAddress{{1, 2, 3, 4}},
                            platform::ResolvedMx{5, "mx.example.com."}}),
                   Rcode::NoError,
                   {MxData{5, name("mx.example.com.")}}}),
    [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// Size limits: a 1000-byte text.

struct LimitCase {
  std::string label;
  Transport transport;
  std::optional<std::uint16_t> edns_size;
  bool truncated;
};

class TruncationLimitTest : public testing::TestWithParam<LimitCase> {};

// A truncated reply must fit udp_size_limit and carry no answers. Otherwise the one TXT record's
// strings, joined, must give back the 1000 characters, since the text may be split into several
// strings.
TEST_P(TruncationLimitTest, KeepsWholeAnswerOrSetsTc) {
  const auto& c = GetParam();
  const Message query = query_for("example.com.", RecordType::TXT, c.edns_size);
  const Bytes bytes = reply_from_lookup(query, c.transport,
                                        records({platform::ResolvedText{std::string(1000, 't')}}));
  const Message reply = decoded(bytes);
  EXPECT_EQ(reply.header.tc, c.truncated);
  EXPECT_TRUE(reply.additionals.empty()) << "no OPT in replies";
  if (c.truncated) {
    EXPECT_LE(bytes.size(), udp_size_limit);
    EXPECT_TRUE(reply.answers.empty());
  } else {
    ASSERT_EQ(reply.answers.size(), 1u);
    std::string joined;
    for (const auto& s : std::get<TxtData>(reply.answers[0].data).strings)
      joined += s;
    EXPECT_EQ(joined, std::string(1000, 't'));
  }
}

// Over UDP the 1000-byte text arrives whole only with an EDNS size of 4096. TCP without EDNS gets
// it whole, but TCP with EDNS 512 is truncated, so an advertised EDNS size limits TCP replies too.
INSTANTIATE_TEST_SUITE_P(Txt1000, TruncationLimitTest,
                         testing::Values(LimitCase{"UdpPlain", Transport::Udp, std::nullopt, true},
                                         LimitCase{"UdpEdns4096", Transport::Udp, 4096, false},
                                         LimitCase{"UdpEdnsBelow512", Transport::Udp, 100, true},
                                         LimitCase{"TcpPlain", Transport::Tcp, std::nullopt, false},
                                         LimitCase{"TcpEdns512", Transport::Tcp, 512, true}),
                         [](const auto& info) { return info.param.label; });

} // namespace
} // namespace vexlo::dns
