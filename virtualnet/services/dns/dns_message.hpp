// DNS messages (RFC 1035, section 4) for the gateway host's DNS server.
//
// Theory of Operation
//
// The server is split in two: this pure core, which turns received bytes into
// a decision and a reply into bytes, and a shell (sockets, the computer's
// resolver) around it. For each received message the shell calls `screen`,
// which applies the acceptance rules: no header, no reply; the response bit
// set, no reply; an opcode other than QUERY or NOTIFY, a header-only NOTIMP;
// wrong section counts or bytes that do not decode, a header-only FORMERR.
// A message that passes comes back decoded. The shell asks the configured
// zones first (zones.hpp); a name they do not own goes to the resolver, whose
// results become records through `answer_record`. `make_reply` starts every
// reply from its query (ID, opcode, RD and CD, the question; RA set, AA clear),
// and `encode` writes it within the client's size limit (`reply_size_limit`):
// records that do not fit are dropped whole, from the end, and TC is set.
// Replies never carry an OPT record: the client's EDNS0 size is only read.
//
// Every input is untrusted. Decoding works by byte offset, checks every
// length against the buffer and never allocates by a count taken from the
// message; names follow the loop-free pointer rule of name.hpp.
//
//    0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15
//   +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//   |                      ID                       |
//   +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//   |QR|  Opcode   |AA|TC|RD|RA| Z|AD|CD|   RCODE   |
//   +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
//   |          QDCOUNT, ANCOUNT, NSCOUNT, ARCOUNT    |  four 16-bit counts
//   +--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+--+
#pragma once

#include "pkg/base/error.hpp"
#include "virtualnet/services/dns/name.hpp"
#include "virtualnet/wire/ipv4_address.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vexlo::dns {

/// Record and question types this server knows by name; any other value
/// travels as itself.
enum class RecordType : std::uint16_t {
  A = 1,     ///< IPv4 address
  NS = 2,    ///< name server
  CNAME = 5, ///< canonical name
  MX = 15,   ///< mail exchanger
  TXT = 16,  ///< text strings
  AAAA = 28, ///< IPv6 address (RFC 3596)
  SRV = 33,  ///< service location (RFC 2782)
  OPT = 41,  ///< EDNS0 pseudo-record (RFC 6891)
};

/// Opcodes the server tells apart.
enum class Opcode : std::uint8_t {
  Query = 0,  ///< standard query
  Status = 2, ///< server status request
  Notify = 4, ///< zone change notification (RFC 1996)
};

/// Response codes the server sends.
enum class Rcode : std::uint8_t {
  NoError = 0,  ///< no error
  FormErr = 1,  ///< format error
  ServFail = 2, ///< server failure
  NxDomain = 3, ///< name does not exist
  NotImp = 4,   ///< not implemented
};

/// Class IN, the only one answered.
inline constexpr std::uint16_t class_in = 1;
/// Reply size limit over UDP without EDNS0 (RFC 1035, section 4.2.1).
inline constexpr std::size_t udp_size_limit = 512;
/// Reply size limit over TCP: what the 2-byte length prefix can carry.
inline constexpr std::size_t tcp_size_limit = 65535;

/// The fixed 12-byte header.
struct Header {
  /// Length of the header on the wire.
  static constexpr std::size_t size = 12;

  std::uint16_t id = 0;      ///< ID
  bool qr = false;           ///< QR: this is a response
  std::uint8_t opcode = 0;   ///< Opcode, 4 bits
  bool aa = false;           ///< AA: authoritative answer
  bool tc = false;           ///< TC: truncated
  bool rd = false;           ///< RD: recursion desired
  bool ra = false;           ///< RA: recursion available
  bool z = false;            ///< Z: reserved
  bool ad = false;           ///< AD: authentic data (RFC 4035)
  bool cd = false;           ///< CD: checking disabled (RFC 4035)
  std::uint8_t rcode = 0;    ///< RCODE, 4 bits
  std::uint16_t qdcount = 0; ///< QDCOUNT; `encode` writes the real count instead
  std::uint16_t ancount = 0; ///< ANCOUNT; `encode` writes the real count instead
  std::uint16_t nscount = 0; ///< NSCOUNT; `encode` writes the real count instead
  std::uint16_t arcount = 0; ///< ARCOUNT; `encode` writes the real count instead

  /// The header at the front of `bytes`, or nothing when there are fewer than 12.
  static std::optional<Header> parse(std::span<const std::uint8_t> bytes) noexcept;
  /// Writes the header at the front of `out`, which must hold 12 bytes.
  void emit(std::span<std::uint8_t> out) const noexcept;

  friend bool operator==(const Header&, const Header&) = default;
};

/// One entry of the question section.
struct Question {
  Name name;                       ///< QNAME, as asked
  RecordType type = RecordType::A; ///< QTYPE
  std::uint16_t qclass = class_in; ///< QCLASS
  friend bool operator==(const Question&, const Question&) = default;
};

/// RDATA of an A record.
struct AData {
  wire::Ipv4Address address; ///< ADDRESS
  friend bool operator==(const AData&, const AData&) = default;
};
/// RDATA of an NS record.
struct NsData {
  Name host; ///< NSDNAME
  friend bool operator==(const NsData&, const NsData&) = default;
};
/// RDATA of a CNAME record.
struct CnameData {
  Name target; ///< CNAME
  friend bool operator==(const CnameData&, const CnameData&) = default;
};
/// RDATA of an MX record.
struct MxData {
  std::uint16_t preference = 0; ///< PREFERENCE
  Name exchange;                ///< EXCHANGE
  friend bool operator==(const MxData&, const MxData&) = default;
};
/// RDATA of a TXT record: its character-strings. When written, a string
/// longer than 255 bytes is split into several of 255 and the rest.
struct TxtData {
  std::vector<std::string> strings; ///< TXT-DATA
  friend bool operator==(const TxtData&, const TxtData&) = default;
};
/// RDATA of an SRV record (RFC 2782); its target is never compressed.
struct SrvData {
  std::uint16_t priority = 0; ///< Priority
  std::uint16_t weight = 0;   ///< Weight
  std::uint16_t port = 0;     ///< Port
  Name target;                ///< Target
  friend bool operator==(const SrvData&, const SrvData&) = default;
};
/// RDATA of an OPT pseudo-record: its options, unread.
struct OptData {
  std::vector<std::uint8_t> options; ///< {attribute, value} pairs (RFC 6891, section 6.1.2)
  friend bool operator==(const OptData&, const OptData&) = default;
};
/// RDATA of any other type, as bytes.
struct RawData {
  std::vector<std::uint8_t> bytes; ///< RDATA as received
  friend bool operator==(const RawData&, const RawData&) = default;
};

/// RDATA by kind. Which alternative a record holds follows its type.
using RData = std::variant<AData, NsData, CnameData, MxData, TxtData, SrvData, OptData, RawData>;

/// One resource record. For OPT, `rclass` is the requestor's UDP payload
/// size and `ttl` the extended RCODE, version and flags (RFC 6891, section 6.1.3).
struct ResourceRecord {
  Name name;                       ///< NAME
  RecordType type = RecordType::A; ///< TYPE
  std::uint16_t rclass = class_in; ///< CLASS
  std::uint32_t ttl = 0;           ///< TTL
  RData data;                      ///< RDATA
  friend bool operator==(const ResourceRecord&, const ResourceRecord&) = default;
};

/// A whole message.
struct Message {
  Header header;                           ///< Header; counts follow the sections
  std::vector<Question> questions;         ///< Question section
  std::vector<ResourceRecord> answers;     ///< Answer section
  std::vector<ResourceRecord> authorities; ///< Authority section
  std::vector<ResourceRecord> additionals; ///< Additional section

  /// The UDP payload size of the first OPT record, if there is one.
  [[nodiscard]] std::optional<std::uint16_t> edns_udp_size() const noexcept;

  friend bool operator==(const Message&, const Message&) = default;
};

/// Decodes a message. Bytes after the last record are ignored; anything
/// missing, a bad name, or RDATA of a known type that does not fill its
/// RDLENGTH exactly is an error.
Result<Message> decode(std::span<const std::uint8_t> bytes);

/// Encodes `message` in at most `limit` bytes (held to 65535). Header and
/// questions are always written; records follow in section order until one
/// does not fit, and that one and all after it are dropped and TC is set.
/// Names are compressed against earlier names, except in SRV RDATA.
[[nodiscard]] std::vector<std::uint8_t> encode(const Message& message,
                                               std::size_t limit = tcp_size_limit);

/// The transport a query came over.
enum class Transport {
  Udp, ///< one datagram
  Tcp, ///< length-prefixed on a connection
};

/// The most bytes a reply to `query` may take: the EDNS0 payload size when the
/// query has an OPT record (at least 512, on either transport), else 512 over
/// UDP and 65535 over TCP.
[[nodiscard]] std::size_t reply_size_limit(const Message& query, Transport transport) noexcept;

/// A reply to `query` with no records yet: its ID, opcode and question, RD and
/// CD copied when the opcode is QUERY, QR and RA set, AA clear, RCODE 0.
[[nodiscard]] Message make_reply(const Message& query);

/// An answer record for `question`: the name as asked, class IN, TTL 0, and
/// the type that goes with `data` (A for `AData`; a `RawData` takes the
/// question's type).
[[nodiscard]] ResourceRecord answer_record(const Question& question, RData data);

/// What to do with one received message.
struct Screened {
  /// The three outcomes of the acceptance rules.
  enum class Action {
    Drop,   ///< send nothing
    Refuse, ///< send `reply` as it is
    Answer, ///< answer `query`
  };
  Action action = Action::Drop;    ///< the outcome
  std::vector<std::uint8_t> reply; ///< for Refuse: the header-only reply
  Message query;                   ///< for Answer: the decoded query, one question
};

/// Applies the acceptance rules to one received message. A refusal is a
/// header alone: the query's ID, RD and CD, QR set, every other bit clear,
/// no sections, and NOTIMP with the query's opcode when that opcode is
/// neither QUERY nor NOTIFY, or FORMERR with opcode QUERY when the counts are
/// not one question, at most one answer, one authority and two additional
/// records, or when the message does not decode.
[[nodiscard]] Screened screen(std::span<const std::uint8_t> bytes);

} // namespace vexlo::dns
