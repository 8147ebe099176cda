// DNS messages: real queries as dig sends them, replies byte for byte, names
// with hostile compression pointers, truncation to the client's limit, and
// the acceptance rules.
#include "virtualnet/services/dns/dns_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds bytes from a hex string in which spaces are only visual breaks: the spaces are stripped
// first, then each pair of digits becomes one byte, so a trailing odd digit is never read.
Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (const char c : text)
    if (c != ' ') digits += c;
  // The bound i + 1 < size makes sure two digits remain before substr takes a pair; std::stoi with
  // base 16 converts the pair.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// dig 9.18, "gateway.vexlo.internal A": RD and AD set; without EDNS0, with an
// OPT of 1232 bytes, and with an OPT carrying a client cookie (RFC 7873).
const std::string dig_plain = "9a5a01200001000000000000"
                              "0767617465776179057665786c6f08696e7465726e616c0000010001";
// Same query as dig_plain with one additional record, an OPT whose UDP size is 1232 and which
// carries no options.
const std::string dig_edns = "3aa501200001000000000001"
                             "0767617465776179057665786c6f08696e7465726e616c0000010001"
                             "00002904d0000000000000";
// The cookie variant differs from dig_edns only in its OPT, which carries option bytes; the
// parameter table expects 12 of them.
const std::string dig_cookie = "412201200001000000000001"
                               "0767617465776179057665786c6f08696e7465726e616c0000010001"
                               "00002904d000000000000c000a0008b81009378a4acdc7";

// Parses presentation text that a test knows to be valid and unwraps it, so test data can be
// written as plain strings.
Name name(std::string_view text) {
  return Name::parse(text).value();
}

// Builds a recursive query with the fixed ID 0x1234 and one IN question. Passing a size adds an
// OPT record with the root name, the size in the class field as EDNS0 defines, TTL 0 and no
// options.
Message query_for(std::string_view qname, RecordType type, std::optional<std::uint16_t> edns) {
  Message q;
  q.header.id = 0x1234;
  q.header.rd = true;
  q.questions.push_back({name(qname), type, class_in});
  if (edns) q.additionals.push_back({Name(), RecordType::OPT, *edns, 0, OptData{}});
  return q;
}

// The raw query bytes, the ID and EDNS size the decoder must report, and the number of raw option
// bytes kept in the OPT data.
struct DigCase {
  std::string bytes;
  std::uint16_t id;
  std::optional<std::uint16_t> edns;
  std::size_t option_bytes;
};

class DigQueryTest : public testing::TestWithParam<DigCase> {};

// Decoding must report the header bits dig set. Encoding the decoded message must give back the
// same bytes, so nothing the decoder reads may be lost or reordered.
TEST_P(DigQueryTest, ParsesAndReencodesExactly) {
  const Bytes wire = hex(GetParam().bytes);
  const auto m = decode(wire);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->header.id, GetParam().id);
  EXPECT_FALSE(m->header.qr);
  EXPECT_TRUE(m->header.rd);
  EXPECT_TRUE(m->header.ad);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name.text(), "gateway.vexlo.internal.");
  EXPECT_EQ(m->questions[0].type, RecordType::A);
  // edns_udp_size is empty when the query has no OPT record, and otherwise holds the size from the
  // OPT class field.
  EXPECT_EQ(m->edns_udp_size(), GetParam().edns);
  if (GetParam().edns) {
    // The options are kept as raw bytes and not split into options, so the count is a byte count:
    // 0 for the bare OPT and 12 for the cookie.
    EXPECT_EQ(std::get<OptData>(m->additionals.at(0).data).options.size(), GetParam().option_bytes);
  }
  EXPECT_EQ(encode(*m), wire);
}

INSTANTIATE_TEST_SUITE_P(Dig, DigQueryTest,
                         testing::Values(DigCase{dig_plain, 0x9a5a, std::nullopt, 0},
                                         DigCase{dig_edns, 0x3aa5, 1232, 0},
                                         DigCase{dig_cookie, 0x4122, 1232, 12}));

// Both queries must produce the same reply bytes apart from the ID, so the OPT in dig_edns must
// not appear in the reply; the expected additional count is zero.
TEST(DnsReplyTest, AnswerToDigIsExact) {
  // RD copied, AD not, RA set; the answer's name points at the question.
  const Bytes expected = hex("9a5a81800001000100000000"
                             "0767617465776179057665786c6f08696e7465726e616c0000010001"
                             "c00c000100010000000000040a0d2501");
  for (const auto& query_hex : {dig_plain, dig_edns}) {
    const auto query = decode(hex(query_hex)).value();
    Message reply = make_reply(query);
    reply.answers.push_back(
        answer_record(query.questions[0], AData{wire::Ipv4Address(10, 13, 37, 1)}));
    // Encodes within the limit the query allows over UDP; one A record is far below it, so nothing
    // is dropped.
    Bytes got = encode(reply, reply_size_limit(query, Transport::Udp));
    got[0] = 0x9a; // the EDNS0 query has its own ID; the rest must not differ
    got[1] = 0x5a;
    EXPECT_EQ(got, expected);
  }
}

// Checks where the encoder may compress: inside MX data the target becomes a pointer to the
// question name, while the SRV target is always written out in full, as the inline comments show.
TEST(DnsReplyTest, CompressesNamesInsideRdata) {
  Message m;
  m.header.id = 1;
  m.header.qr = true;
  const Question q{name("example.com."), RecordType::MX, class_in};
  m.questions.push_back(q);
  m.answers.push_back(answer_record(q, MxData{10, name("mail.example.com.")}));
  m.answers.push_back(answer_record(q, SrvData{1, 2, 80, name("mail.example.com.")}));
  const Bytes expected = hex("000180000001000200000000"
                             "076578616d706c6503636f6d00000f0001"
                             // MX 10 mail + pointer to example.com.
                             "c00c000f0001000000000009000a046d61696cc00c"
                             // SRV target written out whole (RFC 2782)
                             "c00c00210001000000000018000100020050"
                             "046d61696c076578616d706c6503636f6d00");
  // Exact bytes pin down both the pointer and the absence of one, so compressing the SRV target
  // would make this comparison fail.
  EXPECT_EQ(encode(m), expected);
  // Decoding must expand the pointer inside the MX data back into the full name, or the records
  // would not compare equal.
  EXPECT_EQ(decode(expected).value().answers, m.answers);
}

// Every field of the header, every data variant and all four sections must survive an encode and
// decode unchanged.
TEST(DnsReplyTest, EveryRecordKindRoundTrips) {
  Message m;
  // Uncommon header values (opcode 4, rcode 3, CD set) are used so that any bit the encoder drops
  // or moves shows up as a difference.
  m.header = {.id = 7, .qr = true, .opcode = 4, .rd = true, .cd = true, .rcode = 3};
  // The mixed-case label checks that names keep their case through the wire format.
  const Question q{name("svc.Example.org."), RecordType::TXT, class_in};
  m.questions.push_back(q);
  // The TXT record holds an empty string and a string of three NUL bytes, and the AAAA record goes
  // through as RawData, so unparsed data must round-trip untouched.
  m.answers = {answer_record(q, AData{wire::Ipv4Address(1, 2, 3, 4)}),
               answer_record(q, NsData{name("ns1.example.org.")}),
               answer_record(q, CnameData{name("svc.Example.org.")}),
               answer_record(q, TxtData{{"v=1", "", std::string(3, '\0')}}),
               ResourceRecord{q.name, RecordType::AAAA, class_in, 60, RawData{Bytes(16, 0xfe)}}};
  // An SRV target of the root name checks the zero-length name inside record data.
  m.authorities = {answer_record(q, SrvData{5, 6, 7, name(".")})};
  // An OPT with UDP size 4096, TTL 0x8000 (the DO bit in the EDNS0 flags) and four option bytes.
  m.additionals = {ResourceRecord{Name(), RecordType::OPT, 4096, 0x8000, OptData{{0, 10, 0, 0}}}};
  // Nothing is truncated here, since encode is given no limit.
  const auto back = decode(encode(m));
  ASSERT_TRUE(back) << back.error().text();
  // The hand-built message leaves the section counts at zero. Encoding takes them from the vector
  // sizes and decoding keeps them, so the expected message needs 1, 5, 1 and 1 filled in.
  Message expected = m;
  expected.header.qdcount = 1;
  expected.header.ancount = 5;
  expected.header.nscount = 1;
  expected.header.arcount = 1;
  EXPECT_EQ(*back, expected);
}

// A TXT character-string holds at most 255 bytes, so the encoder must split longer text. 300 bytes
// become one string of 255 and one of 300 - 255 = 45.
TEST(DnsReplyTest, SplitsLongTextIntoCharacterStrings) {
  Message m;
  const Question q{name("t.example."), RecordType::TXT, class_in};
  m.questions.push_back(q);
  // One string of 300 bytes, too long for a single length byte.
  m.answers.push_back(answer_record(q, TxtData{{std::string(300, 'y')}}));
  const auto back = decode(encode(m)).value();
  ASSERT_EQ(back.answers.size(), 1u);
  EXPECT_EQ(std::get<TxtData>(back.answers[0].data).strings,
            (std::vector<std::string>{std::string(255, 'y'), std::string(45, 'y')}));
}

// The reply copies the ID, RD and CD and the question. It drops the query's AA, sets QR and RA,
// and leaves the rcode at zero.
TEST(DnsReplyTest, ReplyHeaderFollowsQuery) {
  Message query = query_for("a.example.", RecordType::A, std::nullopt);
  query.header.cd = true;
  query.header.aa = true;
  const Message reply = make_reply(query);
  // Only the listed fields may be set; comparing the whole header also proves that AA was not
  // copied.
  EXPECT_EQ(reply.header, (Header{.id = 0x1234, .qr = true, .rd = true, .ra = true, .cd = true}));
  EXPECT_EQ(reply.questions, query.questions);

  // With the opcode set to NOTIFY (4), the expected header keeps the opcode, sets QR and RA, and
  // copies neither RD nor CD, even though the query still has both.
  query.header.opcode = static_cast<std::uint8_t>(Opcode::Notify);
  EXPECT_EQ(make_reply(query).header, (Header{.id = 0x1234, .qr = true, .opcode = 4, .ra = true}));
}

// Names, each at offset 12 of a message whose first 12 bytes are a header.
struct NameCase {
  // Also used as the generated test name.
  std::string label;
  std::string bytes; // after the header
  // Absolute offset where decoding starts, counted from the start of the message including the
  // header, so it matches pointer targets directly.
  std::size_t offset;
  std::optional<std::string> text; // nothing: refused
  // Offset just past the name's own bytes at its starting point. For a name that ends in a pointer
  // this is after the two pointer bytes, not at the end of the target.
  std::size_t end;
};

class NameDecodeTest : public testing::TestWithParam<NameCase> {};

TEST_P(NameDecodeTest, FollowsOnlyBackwardPointers) {
  // The 12 zero header bytes make offset 12 the first body byte, which is where a pointer of c00c
  // lands.
  Bytes message(12, 0);
  const Bytes body = hex(GetParam().bytes);
  message.insert(message.end(), body.begin(), body.end());
  // Decodes the name at the given offset and returns the name with its end offset, or an error.
  const auto got = decode_name(message, GetParam().offset);
  // For refused cases only failure is checked, not which error was given.
  if (!GetParam().text) {
    EXPECT_FALSE(got);
    return;
  }
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->name.text(), *GetParam().text);
  // Plain: 12 + 4 (www) + 8 (example) + 1 root byte = 25. PointerBack: the name starts at 21 after
  // the 9-byte example name, and 21 + 4 + 2 pointer bytes = 27.
  EXPECT_EQ(got->end, GetParam().end);
}

// A 63-byte label of one repeated byte, as hex.
std::string label63(std::string_view byte_hex) {
  // 3f is the length byte 63, followed by 63 copies of the given byte, so each label takes 64
  // bytes on the wire.
  std::string out = "3f";
  for (int i = 0; i < 63; ++i)
    out += byte_hex;
  return out;
}

// The offsets follow from the 64-byte labels: 12 + 64 + 1 root byte = 77, 77 + 64 + 2 pointer
// bytes = 143, and 143 + 64 + 2 = 209.
const std::string long_labels = label63("61") + "00" +   // 12: a...a.
                                label63("62") + "c00c" + // 77: b...b -> 12
                                label63("63") + "c04d" + // 143: c...c -> 77
                                label63("64") + "c08f";  // 209: d...d -> 143
// Read from offset 143, the name is c, then b through the pointer to 77, then a through the
// pointer to 12. It takes 3 × 64 + 1 = 193 bytes, within 255.
const std::string three_long =
    std::string(63, 'c') + '.' + std::string(63, 'b') + '.' + std::string(63, 'a') + '.';

// Besides pointers that point at themselves or forward, the refused cases include a pointer that
// points back onto bytes the same name already read (LoopThroughLabel) and cuts within a label,
// within a pointer or before the root byte.
INSTANTIATE_TEST_SUITE_P(
    Pointers, NameDecodeTest,
    testing::Values(
        NameCase{"Plain", "03 777777 07 6578616d706c65 00", 12, "www.example.", 25},
        NameCase{"Root", "00", 12, ".", 13},
        NameCase{"PointerBack", "07 6578616d706c65 00  03 777777 c00c", 21, "www.example.", 27},
        // www -> a -> example., each hop landing further back.
        NameCase{"ChainBack", "07 6578616d706c65 00  01 61 c00c  03 777777 c015", 25,
                 "www.a.example.", 31},
        NameCase{"PointsAtItself", "c00c", 12, std::nullopt, 0},
        NameCase{"LoopThroughLabel", "01 61 c00c", 12, std::nullopt, 0},
        NameCase{"LoopOfTwoPointers", "01 61 c010  01 62 c00c", 16, std::nullopt, 0},
        NameCase{"ForwardPointer", "c00e 01 61 00", 12, std::nullopt, 0},
        NameCase{"PointerPastTheEnd", "c0ff", 12, std::nullopt, 0},
        NameCase{"PointerCut", "01 61 c0", 12, std::nullopt, 0},
        NameCase{"LabelCut", "05 61 62", 12, std::nullopt, 0},
        NameCase{"NoRootByte", "01 61 01 62", 12, std::nullopt, 0},
        NameCase{"ExtendedLabelType", "41 61", 12, std::nullopt, 0},
        NameCase{"Escapes", "03 612e62 01 5c 01 20 01 0a 00", 12, "a\\.b.\\\\.\\032.\\010.", 23},
        NameCase{"ThreeLongLabels", long_labels, 143, three_long, 209},
        // Four 63-byte labels come to 257 bytes on the wire (RFC 1035: at most 255).
        NameCase{"FourLongLabels", long_labels, 209, std::nullopt, 0}),
    [](const auto& info) { return info.param.label; });

// Replies to a query for gateway.vexlo.internal. with `a_records` A records
// and one TXT record of `txt_len` bytes (in strings of 250), written within the client's limit.
struct TruncationCase {
  // Also used as the generated test name.
  std::string label;
  Transport transport;
  std::optional<std::uint16_t> edns;
  // Distinct A records, each 16 bytes once its owner name is compressed.
  std::size_t a_records;
  // TXT length in bytes, sent as txt_len / 250 strings of 250; 1000 gives four strings and 4 × 251
  // = 1004 bytes of data, more than 512 on its own.
  std::size_t txt_len;
  // Number of answers expected to survive, always a leading run of the answers added.
  std::size_t kept;
  bool tc;
};

class TruncationTest : public testing::TestWithParam<TruncationCase> {};

// The encoder must keep whole records from the front, stop at the first one that does not fit, and
// set TC only when it dropped one.
TEST_P(TruncationTest, DropsWholeRecordsAndSetsTc) {
  const auto& c = GetParam();
  const Message query = query_for("gateway.vexlo.internal.", RecordType::A, c.edns);
  Message reply = make_reply(query);
  for (std::size_t i = 0; i < c.a_records; ++i) {
    // Building each address from the integer i makes the records distinct, so the check below
    // would notice any that were reordered or duplicated.
    reply.answers.push_back(
        answer_record(query.questions[0], AData{wire::Ipv4Address(static_cast<std::uint32_t>(i))}));
  }
  if (c.txt_len != 0)
    reply.answers.push_back(
        answer_record(query.questions[0],
                      TxtData{std::vector<std::string>(c.txt_len / 250, std::string(250, 'x'))}));

  // Without EDNS, UDP allows 512: 12 + 28 + 29 × 16 = 504 fits, and a 30th record would reach 520.
  // An EDNS size under 512 counts as 512, an EDNS size of 512 binds TCP too, and plain TCP takes
  // the 1004-byte TXT.
  const std::size_t limit = reply_size_limit(query, c.transport);
  const Bytes bytes = encode(reply, limit);
  // The size limit is a hard bound on the encoded bytes, including the header and the question.
  EXPECT_LE(bytes.size(), limit);
  const auto back = decode(bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->header.tc, c.tc);
  // ancount must match the records actually written, not the number in the reply before encoding.
  EXPECT_EQ(back->answers.size(), c.kept);
  EXPECT_EQ(back->header.ancount, c.kept);
  EXPECT_TRUE(back->additionals.empty()); // never an OPT in a reply
  ASSERT_EQ(back->questions.size(), 1u);
  // Kept records must equal the leading records of the reply, in order.
  for (std::size_t i = 0; i < back->answers.size(); ++i)
    EXPECT_EQ(back->answers[i], reply.answers[i]);
}

// 12 header + 28 question bytes, then 16 bytes per compressed A record:
// 29 fit in 512.
INSTANTIATE_TEST_SUITE_P(
    Limits, TruncationTest,
    testing::Values(TruncationCase{"TxtOverUdp", Transport::Udp, std::nullopt, 0, 1000, 0, true},
                    TruncationCase{"TxtWithEdns4096", Transport::Udp, 4096, 0, 1000, 1, false},
                    TruncationCase{"TxtOverTcp", Transport::Tcp, std::nullopt, 0, 1000, 1, false},
                    TruncationCase{"ManyAOverUdp", Transport::Udp, std::nullopt, 40, 0, 29, true},
                    TruncationCase{"ExactlyFull", Transport::Udp, std::nullopt, 29, 0, 29, false},
                    TruncationCase{"SmallEdnsRaisedTo512", Transport::Udp, 100, 40, 0, 29, true},
                    TruncationCase{"EdnsOf1232", Transport::Udp, 1232, 40, 0, 40, false},
                    TruncationCase{"EdnsBindsTcpToo", Transport::Tcp, 512, 40, 0, 29, true},
                    TruncationCase{"ARecordsThenTxt", Transport::Udp, std::nullopt, 3, 1000, 3,
                                   true}),
    [](const auto& info) { return info.param.label; });

// One raw query, the action screen must choose, and the hex of the reply it must prepare.
struct ScreenCase {
  std::string label;
  std::string bytes;
  Screened::Action action;
  // Empty for Answer and Drop, because screen must then prepare no reply bytes.
  std::string reply; // for Refuse
};

class ScreenTest : public testing::TestWithParam<ScreenCase> {};

// screen decides from raw bytes whether to answer, drop without a word, or refuse with a prepared
// reply. Input too short to hold a header, or marked as a response, is dropped; any other
// rejection is refused with the query's ID echoed.
TEST_P(ScreenTest, AppliesAcceptanceRules) {
  const auto got = screen(hex(GetParam().bytes));
  EXPECT_EQ(got.action, GetParam().action);
  // Compared for every action, so Answer and Drop must leave the reply empty.
  EXPECT_EQ(got.reply, hex(GetParam().reply));
  // An accepted query always carries exactly one question. One additional, such as the cookie OPT,
  // is accepted, while three additionals or a promised additional with no bytes are refused.
  if (got.action == Screened::Action::Answer) {
    EXPECT_EQ(got.query.questions.size(), 1u);
  }
}

// The 28 question bytes of dig's query, reused to build the hand-made headers below.
const std::string question = "0767617465776179057665786c6f08696e7465726e616c0000010001";

INSTANTIATE_TEST_SUITE_P(
    Rules, ScreenTest,
    testing::Values(
        ScreenCase{"DigQuery", dig_plain, Screened::Action::Answer, ""},
        ScreenCase{"DigQueryWithCookie", dig_cookie, Screened::Action::Answer, ""},
        ScreenCase{"Notify", "9a5a21000001000000000000" + question, Screened::Action::Answer, ""},
        ScreenCase{"ResponseBit", "9a5a81200001000000000000" + question, Screened::Action::Drop,
                   ""},
        ScreenCase{"ShortHeader", "9a5a012000010000000000", Screened::Action::Drop, ""},
        ScreenCase{"StatusOpcode", "9a5a11300001000000000000" + question, Screened::Action::Refuse,
                   "9a5a91140000000000000000"},
        ScreenCase{"UpdateOpcodeUndecodable", "9a5a28000001000000000000ff",
                   Screened::Action::Refuse, "9a5aa8040000000000000000"},
        ScreenCase{"TwoQuestions", "9a5a01300002000000000000" + question + question,
                   Screened::Action::Refuse, "9a5a81110000000000000000"},
        ScreenCase{"NoQuestion", "9a5a01000000000000000000", Screened::Action::Refuse,
                   "9a5a81010000000000000000"},
        ScreenCase{"TwoAnswers", "9a5a01000001000200000000" + question, Screened::Action::Refuse,
                   "9a5a81010000000000000000"},
        ScreenCase{"TwoAuthorities", "9a5a01000001000000020000" + question,
                   Screened::Action::Refuse, "9a5a81010000000000000000"},
        ScreenCase{"ThreeAdditionals", "9a5a01000001000000000003" + question,
                   Screened::Action::Refuse, "9a5a81010000000000000000"},
        ScreenCase{"NotifyWithTwoQuestions", "9a5a21000002000000000000" + question + question,
                   Screened::Action::Refuse, "9a5a81010000000000000000"},
        ScreenCase{"QuestionCut", dig_plain.substr(0, dig_plain.size() - 4),
                   Screened::Action::Refuse, "9a5a81010000000000000000"},
        ScreenCase{"AdditionalMissing", "9a5a01000001000000000001" + question,
                   Screened::Action::Refuse, "9a5a81010000000000000000"},
        ScreenCase{"PointerLoopInQuestion", "9a5a01000001000000000000c00c00010001",
                   Screened::Action::Refuse, "9a5a81010000000000000000"}),
    [](const auto& info) { return info.param.label; });

struct NameTextCase {
  std::string text;
  // The labels parse must produce, without escapes and with their case kept.
  std::optional<std::vector<std::string>> labels; // nothing: refused
};

class NameTextTest : public testing::TestWithParam<NameTextCase> {};

// Checks both the labels from parsing and that printing the name and parsing it again gives an
// equal name, so escapes such as \. and \065 must print in a form that parses back.
TEST_P(NameTextTest, ParsesPresentationText) {
  const auto got = Name::parse(GetParam().text);
  // Success must match exactly the cases that list labels; a refused text must fail, not produce
  // some other name.
  ASSERT_EQ(got.ok(), GetParam().labels.has_value());
  if (!got) return;
  EXPECT_EQ(got->labels(), *GetParam().labels);
  EXPECT_EQ(Name::parse(got->text()).value(), *got);
}

// The text must end with a dot, may not be empty or hold an empty label, and allows labels of at
// most 63 bytes. \DDD escapes above 255 are refused, and in a\. the final dot is escaped, so the
// name has no ending dot.
INSTANTIATE_TEST_SUITE_P(
    Texts, NameTextTest,
    testing::Values(NameTextCase{"Gateway.vexlo.internal.", {{"Gateway", "vexlo", "internal"}}},
                    NameTextCase{".", {{}}}, NameTextCase{"a\\.b.c.", {{"a.b", "c"}}},
                    NameTextCase{"\\065\\\\.", {{"A\\"}}}, NameTextCase{"", std::nullopt},
                    NameTextCase{"vexlo.internal", std::nullopt},
                    NameTextCase{"a..b.", std::nullopt}, NameTextCase{"a\\.", std::nullopt},
                    NameTextCase{"\\256.", std::nullopt},
                    NameTextCase{std::string(64, 'x') + ".", std::nullopt},
                    NameTextCase{std::string(63, 'x') + ".", {{std::string(63, 'x')}}}));

} // namespace
} // namespace vexlo::dns
