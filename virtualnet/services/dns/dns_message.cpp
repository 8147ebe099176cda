/*
 * Turns DNS messages between bytes and the structures of dns_message.hpp, and applies the
 * acceptance rules. Decoding walks the message by one byte offset: the header, each question, then
 * the three record sections through `read_records`, with each record's RDATA read by type in
 * `read_rdata`. Encoding goes the other way through `Writer`, which appends bytes and records
 * where each name suffix landed so later names can point at it. `write_record` writes one record
 * tentatively and rolls it back when it passes the limit, so `encode` can stop at the first record
 * that does not fit and set TC. `screen` takes received bytes and builds header-only refusals with
 * `header_only`.
 */
#include "virtualnet/services/dns/dns_message.hpp"

#include "virtualnet/wire/bytes.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace vexlo::dns {
namespace {

using wire::detail::read_u16;
using wire::detail::read_u32;

// Compression pointers carry a 14-bit offset (RFC 1035, section 4.1.4).
constexpr std::size_t max_pointer_target = 0x3FFF;
// TYPE, CLASS, TTL and RDLENGTH after a record's name.
constexpr std::size_t record_fixed_len = 10;
// QTYPE and QCLASS after a question's name.
constexpr std::size_t question_fixed_len = 4;
// A TXT character-string has a one-byte length, so a longer string is written in pieces of at most
// this many bytes.
constexpr std::size_t max_character_string = 255;

// Writes a message front to back, remembering where each name suffix went
// so later names can point at it.
class Writer {
public:
  // Direct access to the buffer, used to reserve and emit the header in place and to patch
  // RDLENGTH; bytes added this way are never recorded as suffixes.
  std::vector<std::uint8_t>& bytes() { return out_; }

  void u8(std::uint8_t v) { out_.push_back(v); }
  // Network byte order: 0x1234 goes out as 0x12 and then 0x34.
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void raw(std::span<const std::uint8_t> v) { out_.insert(out_.end(), v.begin(), v.end()); }

  void name(const Name& name, bool compress) {
    const auto& labels = name.labels();
    std::size_t shared = labels.size();
    std::optional<std::uint16_t> pointer;
    if (compress) {
      // Suffixes are tried from the whole name downward, so the first match saves the most bytes.
      for (std::size_t i = 0; i < labels.size() && !pointer; ++i) {
        pointer = find(suffix_key(labels, i));
        if (pointer) shared = i;
      }
    }
    for (std::size_t i = 0; i < shared; ++i) {
      // Only offsets that fit a pointer's 14 bits are remembered; a label starting past 0x3FFF is
      // written but can never be pointed at. With `compress` false nothing is recorded, so SRV
      // targets never become pointer targets either.
      if (compress && out_.size() <= max_pointer_target)
        suffixes_.push_back({suffix_key(labels, i), static_cast<std::uint16_t>(out_.size())});
      u8(static_cast<std::uint8_t>(labels[i].size()));
      out_.insert(out_.end(), labels[i].begin(), labels[i].end());
    }
    if (pointer) {
      // The two top bits mark a pointer; the stored offset, at most 0x3FFF, fills the low 14 bits.
      u16(static_cast<std::uint16_t>(0xC000u | *pointer));
    } else {
      u8(0);
    }
  }

  // Undoes everything written from `mark` on, remembered suffixes included.
  void rollback(std::size_t mark) {
    // Suffixes are appended in offset order, so those at or past `mark` all sit at the back;
    // dropping them keeps later names from pointing into bytes that are gone.
    out_.resize(mark);
    while (!suffixes_.empty() && suffixes_.back().offset >= mark)
      suffixes_.pop_back();
  }

private:
  struct Suffix {
    std::string key; // uncompressed wire form, case as written
    std::uint16_t offset;
  };

  // The wire form of labels `from` onward without the closing zero: for ["www", "example", "com"]
  // from 1 it is "\7example\3com". Keys compare byte for byte, so matching is case-sensitive and
  // "A.com" does not reuse "a.com".
  static std::string suffix_key(const std::vector<std::string>& labels, std::size_t from) {
    std::string key;
    for (std::size_t i = from; i < labels.size(); ++i) {
      key += static_cast<char>(labels[i].size());
      key += labels[i];
    }
    return key;
  }

  // A linear scan over the suffixes of this one message; the first match wins.
  std::optional<std::uint16_t> find(const std::string& key) const {
    for (const auto& s : suffixes_)
      if (s.key == key) return s.offset;
    return std::nullopt;
  }

  std::vector<std::uint8_t> out_;
  std::vector<Suffix> suffixes_;
};

// Appends only the RDATA of `data`; `write_record` fills in RDLENGTH afterwards. NS, CNAME and MX
// names are compressed and can become pointer targets themselves.
void write_rdata(Writer& w, const RData& data) {
  std::visit(
      [&w](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, AData>) {
          const auto octets = d.address.octets();
          w.raw(octets);
        } else if constexpr (std::is_same_v<T, NsData>) {
          w.name(d.host, true);
        } else if constexpr (std::is_same_v<T, CnameData>) {
          w.name(d.target, true);
        } else if constexpr (std::is_same_v<T, MxData>) {
          w.u16(d.preference);
          w.name(d.exchange, true);
        } else if constexpr (std::is_same_v<T, TxtData>) {
          for (const auto& s : d.strings) {
            std::size_t at = 0;
            // The do-while writes at least one piece, so an empty string becomes a single zero
            // length byte; a 600-byte string becomes pieces of 255, 255 and 90. A TxtData with no
            // strings writes no RDATA.
            do {
              const std::size_t n = std::min(max_character_string, s.size() - at);
              w.u8(static_cast<std::uint8_t>(n));
              w.bytes().insert(w.bytes().end(), s.begin() + static_cast<std::ptrdiff_t>(at),
                               s.begin() + static_cast<std::ptrdiff_t>(at + n));
              at += n;
            } while (at < s.size());
          }
        } else if constexpr (std::is_same_v<T, SrvData>) {
          // RFC 2782: the target is not compressed.
          w.u16(d.priority);
          w.u16(d.weight);
          w.u16(d.port);
          w.name(d.target, false);
        } else if constexpr (std::is_same_v<T, OptData>) {
          w.raw(d.options);
        } else {
          // Only RawData reaches here, and it goes out as it was received.
          w.raw(d.bytes);
        }
      },
      data);
}

// Writes one record; false (and nothing written) when the result would pass
// `limit` or its RDATA would not fit RDLENGTH.
bool write_record(Writer& w, const ResourceRecord& rr, std::size_t limit) {
  // The mark lets a record that does not fit be undone whole, including the suffixes its names
  // registered.
  const std::size_t mark = w.bytes().size();
  w.name(rr.name, true);
  w.u16(static_cast<std::uint16_t>(rr.type));
  w.u16(rr.rclass);
  w.u32(rr.ttl);
  const std::size_t length_at = w.bytes().size();
  // A placeholder, patched once the length of the RDATA is known.
  w.u16(0);
  write_rdata(w, rr.data);
  const std::size_t rdlength = w.bytes().size() - length_at - 2;
  // Checked after writing, because compression makes the size unknown until the names are written.
  if (rdlength > 0xFFFF || w.bytes().size() > limit) {
    w.rollback(mark);
    return false;
  }
  wire::detail::write_u16(w.bytes(), length_at, static_cast<std::uint16_t>(rdlength));
  return true;
}

// A name inside RDATA must end exactly where the RDATA does.
Result<Name> rdata_name(std::span<const std::uint8_t> message, std::size_t at,
                        std::size_t rdata_end) {
  // An empty remainder would otherwise let the name be read from the bytes after this RDATA.
  if (at >= rdata_end) return Error("RDATA too short");
  auto decoded = decode_name(message, at);
  if (!decoded) return decoded.error();
  if (decoded->end != rdata_end) return Error("name does not fill RDATA");
  return std::move(decoded->name);
}

// The caller has checked that `len` bytes at `at` lie inside `message`. Known types must fill
// RDLENGTH exactly; OPT and unknown types keep their bytes unread. Names are decoded against the
// whole message so that pointers inside RDATA resolve.
Result<RData> read_rdata(std::span<const std::uint8_t> message, RecordType type, std::size_t at,
                         std::size_t len) {
  const std::size_t end = at + len;
  const auto bytes = message.subspan(at, len);
  switch (type) {
  case RecordType::A:
    if (len != wire::Ipv4Address::size) return Error("A RDATA is not 4 bytes");
    return RData(AData{wire::Ipv4Address::from_bytes(bytes)});
  case RecordType::NS: {
    auto name = rdata_name(message, at, end);
    if (!name) return name.error();
    return RData(NsData{std::move(*name)});
  }
  case RecordType::CNAME: {
    auto name = rdata_name(message, at, end);
    if (!name) return name.error();
    return RData(CnameData{std::move(*name)});
  }
  case RecordType::MX: {
    if (len < 2) return Error("MX RDATA too short");
    // The two preference bytes come before the exchange name.
    auto name = rdata_name(message, at + 2, end);
    if (!name) return name.error();
    return RData(MxData{read_u16(message, at), std::move(*name)});
  }
  case RecordType::TXT: {
    TxtData txt;
    // Each piece is a length byte and then that many bytes; `len - pos - 1` stays non-negative
    // because `pos < len`. Zero-length RDATA gives a TxtData with no strings.
    for (std::size_t pos = 0; pos < len;) {
      const std::size_t n = bytes[pos];
      if (len - pos - 1 < n) return Error("TXT string runs past RDATA");
      txt.strings.emplace_back(reinterpret_cast<const char*>(bytes.data() + pos + 1), n);
      pos += 1 + n;
    }
    return RData(std::move(txt));
  }
  case RecordType::SRV: {
    if (len < 6) return Error("SRV RDATA too short");
    // Priority, weight and port take six bytes before the target.
    auto name = rdata_name(message, at + 6, end);
    if (!name) return name.error();
    return RData(SrvData{read_u16(message, at), read_u16(message, at + 2),
                         read_u16(message, at + 4), std::move(*name)});
  }
  case RecordType::OPT:
    return RData(OptData{{bytes.begin(), bytes.end()}});
  default:
    return RData(RawData{{bytes.begin(), bytes.end()}});
  }
}

// Reads `count` records from `pos` and advances it past each one. On error, `out` keeps the
// records read so far. Nothing is reserved by `count`, so a large count costs work only as long as
// the bytes last.
Status read_records(std::span<const std::uint8_t> message, std::size_t& pos, std::uint16_t count,
                    std::vector<ResourceRecord>& out) {
  for (std::uint16_t i = 0; i < count; ++i) {
    auto name = decode_name(message, pos);
    if (!name) return name.error();
    pos = name->end;
    if (message.size() - pos < record_fixed_len) return Error("record runs past the message");
    ResourceRecord rr;
    rr.name = std::move(name->name);
    // Type values the enum does not name pass through the cast unchanged.
    rr.type = static_cast<RecordType>(read_u16(message, pos));
    rr.rclass = read_u16(message, pos + 2);
    rr.ttl = read_u32(message, pos + 4);
    const std::size_t rdlength = read_u16(message, pos + 8);
    pos += record_fixed_len;
    if (message.size() - pos < rdlength) return Error("RDATA runs past the message");
    auto data = read_rdata(message, rr.type, pos, rdlength);
    if (!data) return data.error();
    rr.data = std::move(*data);
    pos += rdlength;
    out.push_back(std::move(rr));
  }
  return {};
}

// A refusal header: only ID, RD and CD come from the query, QR is set and every count is zero, so
// the reply is exactly 12 bytes.
std::vector<std::uint8_t> header_only(const Header& query, Opcode opcode, Rcode rcode) {
  Header h;
  h.id = query.id;
  h.qr = true;
  h.opcode = static_cast<std::uint8_t>(opcode);
  h.rd = query.rd;
  h.cd = query.cd;
  h.rcode = static_cast<std::uint8_t>(rcode);
  std::vector<std::uint8_t> out(Header::size);
  h.emit(out);
  return out;
}

} // namespace

// Byte 2 holds QR, opcode, AA, TC and RD; byte 3 holds RA, Z, AD, CD and RCODE. For example, byte
// 2 = 0x01 is a QUERY with RD set.
std::optional<Header> Header::parse(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < size) return std::nullopt;
  const std::uint8_t hi = bytes[2];
  const std::uint8_t lo = bytes[3];
  Header h;
  h.id = read_u16(bytes, 0);
  h.qr = (hi & 0x80) != 0;
  h.opcode = static_cast<std::uint8_t>((hi >> 3) & 0x0F);
  h.aa = (hi & 0x04) != 0;
  h.tc = (hi & 0x02) != 0;
  h.rd = (hi & 0x01) != 0;
  h.ra = (lo & 0x80) != 0;
  h.z = (lo & 0x40) != 0;
  h.ad = (lo & 0x20) != 0;
  h.cd = (lo & 0x10) != 0;
  h.rcode = static_cast<std::uint8_t>(lo & 0x0F);
  h.qdcount = read_u16(bytes, 4);
  h.ancount = read_u16(bytes, 6);
  h.nscount = read_u16(bytes, 8);
  h.arcount = read_u16(bytes, 10);
  return h;
}

void Header::emit(std::span<std::uint8_t> out) const noexcept {
  wire::detail::write_u16(out, 0, id);
  // Opcode and RCODE are masked to four bits, so out-of-range values cannot spill into the
  // neighbouring flags.
  out[2] = static_cast<std::uint8_t>((qr ? 0x80 : 0) | ((opcode & 0x0F) << 3) | (aa ? 0x04 : 0) |
                                     (tc ? 0x02 : 0) | (rd ? 0x01 : 0));
  out[3] = static_cast<std::uint8_t>((ra ? 0x80 : 0) | (z ? 0x40 : 0) | (ad ? 0x20 : 0) |
                                     (cd ? 0x10 : 0) | (rcode & 0x0F));
  wire::detail::write_u16(out, 4, qdcount);
  wire::detail::write_u16(out, 6, ancount);
  wire::detail::write_u16(out, 8, nscount);
  wire::detail::write_u16(out, 10, arcount);
}

std::optional<std::uint16_t> Message::edns_udp_size() const noexcept {
  // For OPT the CLASS field holds the payload size; only the first OPT record counts.
  for (const auto& rr : additionals)
    if (rr.type == RecordType::OPT) return rr.rclass;
  return std::nullopt;
}

// Reads the header, then `qdcount` questions, then answers, authorities and additionals in wire
// order, each starting where the last ended. The first failure is returned.
Result<Message> decode(std::span<const std::uint8_t> bytes) {
  const auto header = Header::parse(bytes);
  if (!header) return Error("message shorter than its header");
  Message m;
  m.header = *header;
  std::size_t pos = Header::size;
  for (std::uint16_t i = 0; i < header->qdcount; ++i) {
    auto name = decode_name(bytes, pos);
    if (!name) return name.error();
    pos = name->end;
    if (bytes.size() - pos < question_fixed_len) return Error("question runs past the message");
    m.questions.push_back(Question{std::move(name->name),
                                   static_cast<RecordType>(read_u16(bytes, pos)),
                                   read_u16(bytes, pos + 2)});
    pos += question_fixed_len;
  }
  if (auto s = read_records(bytes, pos, header->ancount, m.answers); !s) return s.error();
  if (auto s = read_records(bytes, pos, header->nscount, m.authorities); !s) return s.error();
  if (auto s = read_records(bytes, pos, header->arcount, m.additionals); !s) return s.error();
  return m;
}

std::vector<std::uint8_t> encode(const Message& message, std::size_t limit) {
  // A larger limit is held to what a TCP length prefix can carry.
  limit = std::min(limit, tcp_size_limit);
  Writer w;
  // Reserving the header first makes name offsets count from the start of the message; the header
  // is emitted last, once the counts are known. Questions are written even if they alone pass the
  // limit.
  w.bytes().resize(Header::size);
  for (const auto& q : message.questions) {
    w.name(q.name, true);
    w.u16(static_cast<std::uint16_t>(q.type));
    w.u16(q.qclass);
  }
  Header header = message.header;
  header.qdcount = static_cast<std::uint16_t>(message.questions.size());
  // The message's own counts are ignored and rebuilt from what is actually written.
  header.ancount = header.nscount = header.arcount = 0;
  const std::pair<const std::vector<ResourceRecord>*, std::uint16_t*> sections[] = {
      {&message.answers, &header.ancount},
      {&message.authorities, &header.nscount},
      {&message.additionals, &header.arcount},
  };
  // After one record fails, every later record in every section is skipped, so records are dropped
  // whole and only from the end. With a 512-byte limit, 500 bytes of header and question plus a
  // 20-byte answer gives no records, ANCOUNT 0 and TC set.
  bool full = false;
  for (const auto& [records, count] : sections) {
    for (const auto& rr : *records) {
      if (full || !write_record(w, rr, limit)) {
        full = true;
        break;
      }
      ++*count;
    }
  }
  if (full) header.tc = true;
  header.emit(w.bytes());
  return std::move(w.bytes());
}

std::size_t reply_size_limit(const Message& query, Transport transport) noexcept {
  // An OPT record sets the limit on either transport, raised to at least 512: a client that
  // advertises 100 gets 512, and one that advertises 4096 gets 4096 even over TCP.
  if (const auto size = query.edns_udp_size()) return std::max<std::size_t>(*size, udp_size_limit);
  return transport == Transport::Udp ? udp_size_limit : tcp_size_limit;
}

Message make_reply(const Message& query) {
  Message reply;
  reply.header.id = query.header.id;
  reply.header.qr = true;
  reply.header.opcode = query.header.opcode;
  // RD and CD are copied only for standard queries; for NOTIFY they stay clear.
  if (query.header.opcode == static_cast<std::uint8_t>(Opcode::Query)) {
    reply.header.rd = query.header.rd;
    reply.header.cd = query.header.cd;
  }
  reply.header.ra = true;
  reply.questions = query.questions;
  return reply;
}

ResourceRecord answer_record(const Question& question, RData data) {
  const RecordType type = std::visit(
      [&question](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        // RawData carries no type of its own, so it takes the question's type: raw bytes answering
        // an AAAA question go out as type 28.
        if constexpr (std::is_same_v<T, AData>)
          return RecordType::A;
        else if constexpr (std::is_same_v<T, NsData>)
          return RecordType::NS;
        else if constexpr (std::is_same_v<T, CnameData>)
          return RecordType::CNAME;
        else if constexpr (std::is_same_v<T, MxData>)
          return RecordType::MX;
        else if constexpr (std::is_same_v<T, TxtData>)
          return RecordType::TXT;
        else if constexpr (std::is_same_v<T, SrvData>)
          return RecordType::SRV;
        else if constexpr (std::is_same_v<T, OptData>)
          return RecordType::OPT;
        else
          return question.type;
      },
      data);
  return ResourceRecord{question.name, type, class_in, 0, std::move(data)};
}

Screened screen(std::span<const std::uint8_t> bytes) {
  Screened out;
  const auto header = Header::parse(bytes);
  // A message too short for a header, or one with QR set, gives Drop with no reply, so a response
  // is never answered.
  if (!header || header->qr) return out;
  const auto opcode = static_cast<Opcode>(header->opcode);
  // Opcodes other than QUERY and NOTIFY are refused with NOTIMP, which echoes the query's opcode,
  // before the body is decoded.
  if (opcode != Opcode::Query && opcode != Opcode::Notify) {
    out.action = Screened::Action::Refuse;
    out.reply = header_only(*header, opcode, Rcode::NotImp);
    return out;
  }
  // Counts are checked before decoding, so a message that claims thousands of records is refused
  // without reading them.
  const bool counts_ok =
      header->qdcount == 1 && header->ancount <= 1 && header->nscount <= 1 && header->arcount <= 2;
  auto message = counts_ok ? decode(bytes) : Result<Message>(Error("bad section counts"));
  if (!message) {
    out.action = Screened::Action::Refuse;
    // FORMERR carries opcode QUERY whatever the query's opcode was, NOTIFY included.
    out.reply = header_only(*header, Opcode::Query, Rcode::FormErr);
    return out;
  }
  out.action = Screened::Action::Answer;
  out.query = std::move(*message);
  return out;
}

} // namespace vexlo::dns
