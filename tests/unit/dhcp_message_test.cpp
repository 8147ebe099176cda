// DHCPv4 codec: messages captured from busybox udhcpc 1.35.0, malformed
// inputs, and the option layout of emitted messages.
#include "virtualnet/services/dhcp/dhcp_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::dhcp {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(std::string_view hex) {
  Bytes out;
  // Reads two hex digits at a time; a trailing odd digit is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The first 34 bytes of the fixed part, zeros up to the cookie, the cookie,
// the options, and zeros up to `total`.
Bytes message(std::string_view head_hex, std::string_view options_hex, std::size_t total = 300) {
  // resize zero-fills a short head up to the fixed part, and would cut off a longer one.
  Bytes out = from_hex(head_hex);
  out.resize(DhcpRepr::fixed_len, 0);
  // The DHCP magic cookie that must follow the fixed part.
  const Bytes cookie = {99, 130, 83, 99};
  out.insert(out.end(), cookie.begin(), cookie.end());
  const Bytes options = from_hex(options_hex);
  out.insert(out.end(), options.begin(), options.end());
  // A total of 0 adds no padding, so the options end exactly where the caller's bytes do.
  if (out.size() < total) out.resize(total, 0);
  return out;
}

// udhcpc's DISCOVER and REQUEST from 24:0a:c4:00:01:10, as captured on a veth.
const Bytes udhcpc_discover =
    message("01010600dc007e520000000000000000000000000000000000000000240ac4000110",
            "3501013902024037070103060c0f1c2a3c0c756468637020312e33352e303d0701240ac4000110ff");
const Bytes udhcpc_request =
    message("01010600dc007e520002000000000000000000000000000000000000240ac4000110",
            "350103"                       // REQUEST
            "32040a0d250b"                 // requested 10.13.37.11
            "36040a0d2501"                 // server 10.13.37.1
            "39020240"                     // maximum size 576
            "37070103060c0f1c2a"           // parameter request list
            "3c0c756468637020312e33352e30" // vendor class
            "3d0701240ac4000110ff");

TEST(DhcpMessage, ParsesUdhcpcDiscover) {
  // The capture is padded with zeros to 300 bytes, as the helper's default total gives.
  ASSERT_EQ(udhcpc_discover.size(), 300u);
  const auto m = DhcpRepr::parse(udhcpc_discover);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->op, 1);
  EXPECT_EQ(m->htype, 1);
  EXPECT_EQ(m->xid, 0xdc007e52u);
  EXPECT_EQ(m->flags, 0);
  EXPECT_EQ(m->message_type(), static_cast<std::uint8_t>(MessageType::discover));
  EXPECT_EQ(Bytes(m->client_hardware_address().begin(), m->client_hardware_address().end()),
            from_hex("240ac4000110"));
  ASSERT_NE(m->find(option::client_identifier), nullptr);
  EXPECT_EQ(*m->find(option::client_identifier), from_hex("01240ac4000110"));
  // Option 60 carries the client's vendor class text.
  EXPECT_EQ(*m->find(60), Bytes(std::string_view("udhcp 1.35.0").begin(),
                                std::string_view("udhcp 1.35.0").end()));
  EXPECT_EQ(m->options.size(), 5u); // 53, 57, 55, 60, 61
}

TEST(DhcpMessage, ParsesUdhcpcRequest) {
  const auto m = DhcpRepr::parse(udhcpc_request);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->secs, 2);
  EXPECT_EQ(m->message_type(), static_cast<std::uint8_t>(MessageType::request));
  EXPECT_EQ(*m->find(option::requested_address), from_hex("0a0d250b"));
  EXPECT_EQ(*m->find(option::server_identifier), from_hex("0a0d2501"));
  EXPECT_EQ(m->options.size(), 7u);
}

// Every fixed field gets a distinct value, so a field read from the wrong offset shows up as a
// mismatch.
TEST(DhcpMessage, ParsedFieldsSitAtTheirOffsets) {
  const Bytes bytes = message("0201101101020304050680000a0000010a0000020a0000030a000004"
                              "000102030405060708090a0b0c0d0e0f",
                              "ff");
  const auto m = DhcpRepr::parse(bytes);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->op, 2);
  EXPECT_EQ(m->hlen, 0x10);
  EXPECT_EQ(m->hops, 0x11);
  EXPECT_EQ(m->xid, 0x01020304u);
  EXPECT_EQ(m->secs, 0x0506);
  EXPECT_EQ(m->flags, 0x8000);
  EXPECT_EQ(m->ciaddr, wire::Ipv4Address(10, 0, 0, 1));
  EXPECT_EQ(m->yiaddr, wire::Ipv4Address(10, 0, 0, 2));
  EXPECT_EQ(m->siaddr, wire::Ipv4Address(10, 0, 0, 3));
  EXPECT_EQ(m->giaddr, wire::Ipv4Address(10, 0, 0, 4));
  EXPECT_EQ(m->chaddr[15], 0x0f);
  // The hardware address view is 16 bytes long here, matching hlen.
  EXPECT_EQ(m->client_hardware_address().size(), 16u);
  EXPECT_EQ(m->message_type(), 0);
  // Re-emitting a message without options changes no byte.
  EXPECT_EQ(m->emit().value(), bytes);
}

struct OptionsCase {
  const char* name;
  std::string options_hex;
  bool well_formed;
  std::uint8_t message_type = 0;
};

std::ostream& operator<<(std::ostream& os, const OptionsCase& c) {
  return os << c.name;
}

class DhcpOptionsParse : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(DhcpOptionsParse, ChecksEveryLength) {
  const OptionsCase& c = GetParam();
  // No padding, so a cut-off option really runs off the buffer instead of reading a zero as its
  // length.
  const Bytes bytes = message("0101060000000001", c.options_hex, 0);
  const auto m = DhcpRepr::parse(bytes);
  ASSERT_EQ(m.has_value(), c.well_formed);
  if (m) {
    EXPECT_EQ(m->message_type(), c.message_type);
  }
}

// Bytes after the end option are ignored, and a missing end is accepted. A length that runs past
// the buffer refuses the whole message. message_type() gives 0 unless the type value is exactly
// one byte: too long, empty, or two one-byte pieces joined into two bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, DhcpOptionsParse,
    ::testing::Values(OptionsCase{"no_options", "", true}, OptionsCase{"end_only", "ff", true},
                      OptionsCase{"no_end", "350101", true, 1},
                      OptionsCase{"pads_before", "000000350103ff", true, 3},
                      OptionsCase{"junk_after_end", "350107ff3520", true, 7},
                      OptionsCase{"value_past_end", "350101370a0103", false},
                      OptionsCase{"length_byte_missing", "35", false},
                      OptionsCase{"type_too_long", "35020101ff", true, 0},
                      OptionsCase{"type_empty", "3500ff", true, 0},
                      OptionsCase{"type_split_in_two", "350101350101ff", true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DhcpMessage, RejectsShortOrWithoutCookie) {
  Bytes bytes = message("0101", "ff");
  // A buffer cut one byte before the options start is refused; one that ends exactly there parses
  // with no options.
  EXPECT_FALSE(DhcpRepr::parse(std::span(bytes).first(DhcpRepr::options_offset - 1)));
  EXPECT_TRUE(DhcpRepr::parse(std::span(bytes).first(DhcpRepr::options_offset)));
  // Changes the cookie's last byte from 99 to 0x64, which must refuse the message.
  bytes[DhcpRepr::fixed_len + 3] = 0x64;
  EXPECT_FALSE(DhcpRepr::parse(bytes));
}

TEST(DhcpMessage, JoinsRepeatedOptions) {
  // Two pieces of the relay agent option are concatenated in the order they appear.
  const auto m = DhcpRepr::parse(message("0101", "52020102520103ff"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m->find(option::relay_agent_information), from_hex("010203"));
}

TEST(DhcpMessage, EmitsOptionsAscendingWithRelayLastAndLongValuesSplit) {
  DhcpRepr m;
  m.op = 2;
  m.options[option::relay_agent_information] = {0xaa};
  // An empty value is still emitted, as the code followed by a zero length.
  m.options[option::domain_search] = {};
  m.options[option::message_type] = {5};
  m.options[43] = Bytes(300, 0x11);
  // Entries under the pad and end codes are not emitted as options; only the single closing end
  // byte appears.
  m.options[option::pad] = {1};
  m.options[option::end] = {1};
  const Bytes out = m.emit().value();

  // The 300-byte value splits into a 255-byte piece and a 45-byte piece (255 + 45 = 300). The
  // codes then follow in ascending order, relay 82 comes last, and end 255 closes the options.
  Bytes expected_options = {43, 255};
  expected_options.insert(expected_options.end(), 255, 0x11);
  expected_options.insert(expected_options.end(), {43, 45});
  expected_options.insert(expected_options.end(), 45, 0x11);
  expected_options.insert(expected_options.end(), {53, 1, 5, 119, 0, 82, 1, 0xaa, 255});
  ASSERT_EQ(out.size(), DhcpRepr::options_offset + expected_options.size());
  EXPECT_EQ(Bytes(out.begin() + DhcpRepr::options_offset, out.end()), expected_options);
  // buffer_len must predict the emitted size, here with no padding because the output already
  // exceeds 300 bytes.
  EXPECT_EQ(m.buffer_len(), out.size());

  // The split value comes back whole.
  const auto again = DhcpRepr::parse(out);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again->find(43), Bytes(300, 0x11));
}

TEST(DhcpMessage, PadsShortMessagesTo300Bytes) {
  DhcpRepr m;
  m.options[option::message_type] = {2};
  const Bytes out = m.emit().value();
  ASSERT_EQ(out.size(), 300u);
  // The message type option takes three bytes (code, length, value), so end sits at offset plus 3,
  // and zeros fill the rest up to 300.
  EXPECT_EQ(out[DhcpRepr::options_offset + 3], option::end);
  EXPECT_EQ(out.back(), 0);
}

TEST(DhcpMessage, RefusesToEmitBeyondOneDatagram) {
  DhcpRepr m;
  // 254 options of 300 bytes each are far beyond what one datagram can carry, so emit returns an
  // error rather than bytes.
  for (int code = 1; code < 255; ++code)
    m.options[static_cast<std::uint8_t>(code)] = Bytes(300);
  EXPECT_FALSE(m.emit().ok());
}

TEST(DhcpMessage, NamesMessageTypes) {
  // Only codes 1 to 8 have names; any other code prints as "unknown" with its number.
  const std::vector<std::pair<std::uint8_t, std::string>> names = {
      {0, "unknown (0)"}, {1, "DISCOVER"},       {2, "OFFER"},
      {3, "REQUEST"},     {4, "DECLINE"},        {5, "ACK"},
      {6, "NAK"},         {7, "RELEASE"},        {8, "INFORM"},
      {9, "unknown (9)"}, {255, "unknown (255)"}};
  for (const auto& [type, name] : names)
    EXPECT_EQ(message_type_name(type), name);
}

} // namespace
} // namespace vexlo::dhcp
