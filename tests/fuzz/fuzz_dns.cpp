// Arbitrary bytes into the DNS codec and the reply path, as a device could send them.
//
// The bytes go through the acceptance rules; a query that passes is answered
// from zones like the defaults (plus a pattern and a default address), or,
// when it is not theirs, with records of every kind, as the resolver path
// would, and written for UDP and TCP. Beyond not crashing: a reply must fit
// its limit, decode again, keep the question and carry no OPT; anything that
// decodes must survive encode and decode unchanged, and every name must come
// back from its own text.
#include "virtualnet/services/dns/dns_message.hpp"
#include "virtualnet/services/dns/zones.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace vexlo;
using namespace vexlo::dns;

void require(bool condition) {
  if (!condition) std::abort();
}

const Zones& zones() {
  static const Zones z(std::vector<DnsZone>{
      DnsZone{"vexlo.internal.",
              {ZoneRecord{"gateway", wire::Ipv4Address(10, 13, 37, 1), std::nullopt},
               ZoneRecord{"host", wire::Ipv4Address(10, 13, 37, 254), std::nullopt}},
              std::nullopt},
      DnsZone{"lab.test.",
              {ZoneRecord{"", wire::Ipv4Address(10, 0, 0, 9), std::regex("dev-[0-9]+")}},
              wire::Ipv4Address(10, 0, 0, 1)}});
  return z;
}

void check_names(const std::vector<ResourceRecord>& records) {
  for (const auto& rr : records)
    require(Name::parse(rr.name.text()).value() == rr.name);
}

std::size_t record_count(const Message& m) {
  return m.answers.size() + m.authorities.size() + m.additionals.size();
}

void check_round_trip(const Message& m) {
  for (const auto& q : m.questions)
    require(Name::parse(q.name.text()).value() == q.name);
  check_names(m.answers);
  check_names(m.authorities);
  check_names(m.additionals);
  const auto bytes = encode(m);
  const auto back = decode(bytes);
  require(back.ok());
  if (record_count(*back) != record_count(m)) {
    // Pointers can make a message grow past 65535 bytes when written out.
    require(back->header.tc && record_count(*back) < record_count(m));
    return;
  }
  require(back->questions == m.questions && back->answers == m.answers &&
          back->authorities == m.authorities && back->additionals == m.additionals);
}

void check_reply(const Message& query, const Message& reply, Transport transport) {
  const std::size_t limit = reply_size_limit(query, transport);
  const auto bytes = encode(reply, limit);
  require(bytes.size() <= limit);
  const auto back = decode(bytes);
  require(back.ok());
  require(back->header.id == query.header.id && back->header.qr && back->header.ra);
  require(back->questions == query.questions);
  require(!back->edns_udp_size());
  require(back->answers.size() <= reply.answers.size());
  require(back->header.tc == (back->answers.size() < reply.answers.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  if (const auto m = decode(bytes); m.ok()) check_round_trip(*m);

  const Screened screened = screen(bytes);
  switch (screened.action) {
  case Screened::Action::Drop:
    require(screened.reply.empty());
    return 0;
  case Screened::Action::Refuse: {
    require(screened.reply.size() == Header::size);
    const auto h = Header::parse(screened.reply);
    require(h && h->qr && h->qdcount == 0 && (h->rcode == 1 || h->rcode == 4));
    return 0;
  }
  case Screened::Action::Answer:
    break;
  }
  const Message& query = screened.query;
  require(query.questions.size() == 1);
  auto reply = zones().answer(query);
  if (!reply) {
    // What the resolver path would send, sized by the input.
    reply = make_reply(query);
    const Question& q = query.questions[0];
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (std::size_t i = 0; i < size % 64; ++i) {
      reply->answers.push_back(
          answer_record(q, AData{wire::Ipv4Address(static_cast<std::uint32_t>(i))}));
    }
    reply->answers.push_back(answer_record(q, TxtData{{text, text}}));
    reply->answers.push_back(answer_record(q, MxData{10, q.name}));
    reply->answers.push_back(answer_record(q, CnameData{q.name}));
    reply->answers.push_back(answer_record(q, NsData{q.name}));
    reply->answers.push_back(answer_record(q, SrvData{1, 2, 3, q.name}));
  }
  check_reply(query, *reply, Transport::Udp);
  check_reply(query, *reply, Transport::Tcp);
  return 0;
}
