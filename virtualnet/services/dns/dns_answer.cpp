/*
 * Turns a DNS query into either an immediate reply or a question for the platform resolver, and
 * turns the resolver's outcome into the reply. first_step screens the message, tries the local
 * zones, and only then asks for a lookup of a supported record type. It keeps the query so
 * reply_from_lookup can build the answer from it later. Both steps cap the reply size by the query
 * and its transport.
 */
#include "virtualnet/services/dns/dns_answer.hpp"

#include <utility>

namespace vexlo::dns {
namespace {

using platform::LookupType;

// Keeps the parsed name and discards the parse error, so a name that cannot be parsed simply
// leaves its record out.
std::optional<Name> name_of(const std::string& text) {
  auto name = Name::parse(text);
  if (!name) return std::nullopt;
  return std::move(*name);
}

// One resolved record as RDATA of the asked type, or nothing when it does not fit that type.
std::optional<RData> rdata_of(const platform::ResolvedRecord& record, LookupType type) {
  // An address record answers only an A question.
  if (const auto* address = std::get_if<platform::ResolvedAddress>(&record)) {
    if (type != LookupType::a) return std::nullopt;
    const auto& o = address->octets;
    return AData{wire::Ipv4Address(o[0], o[1], o[2], o[3])};
  }
  // A bare name answers NS or CNAME and nothing else.
  if (const auto* named = std::get_if<platform::ResolvedName>(&record)) {
    auto name = name_of(named->name);
    if (!name) return std::nullopt;
    if (type == LookupType::ns) return NsData{std::move(*name)};
    if (type == LookupType::cname) return CnameData{std::move(*name)};
    return std::nullopt;
  }
  if (const auto* mx = std::get_if<platform::ResolvedMx>(&record)) {
    auto name = name_of(mx->exchange);
    // The name is parsed before the type is checked, but either failure drops the record.
    if (!name || type != LookupType::mx) return std::nullopt;
    return MxData{mx->preference, std::move(*name)};
  }
  if (const auto* srv = std::get_if<platform::ResolvedSrv>(&record)) {
    auto name = name_of(srv->target);
    if (!name || type != LookupType::srv) return std::nullopt;
    return SrvData{srv->priority, srv->weight, srv->port, std::move(*name)};
  }
  return std::nullopt;
}

} // namespace

// Maps the six record types the resolver can look up. Any other type gives nothing, and callers
// then answer locally.
std::optional<LookupType> lookup_type_for(RecordType type) noexcept {
  switch (type) {
  case RecordType::A:
    return LookupType::a;
  case RecordType::NS:
    return LookupType::ns;
  case RecordType::CNAME:
    return LookupType::cname;
  case RecordType::MX:
    return LookupType::mx;
  case RecordType::TXT:
    return LookupType::txt;
  case RecordType::SRV:
    return LookupType::srv;
  default:
    return std::nullopt;
  }
}

FirstStep first_step(std::span<const std::uint8_t> message, Transport transport,
                     const Zones& zones) {
  FirstStep step;
  Screened screened = screen(message);
  switch (screened.action) {
  // A dropped message leaves the step as default-constructed.
  case Screened::Action::Drop:
    return step;
  case Screened::Action::Refuse:
    step.kind = FirstStep::Kind::reply;
    step.reply = std::move(screened.reply);
    return step;
  case Screened::Action::Answer:
    break;
  }
  const Message& query = screened.query;
  const std::size_t limit = reply_size_limit(query, transport);
  // Zone data takes precedence over the platform resolver.
  if (auto zone_reply = zones.answer(query)) {
    step.kind = FirstStep::Kind::reply;
    step.reply = encode(*zone_reply, limit);
    return step;
  }
  const Question& question = query.questions.front();
  const auto type = lookup_type_for(question.type);
  if (!type) {
    step.kind = FirstStep::Kind::reply;
    // An unsupported type gets the plain reply from make_reply, with no answers.
    step.reply = encode(make_reply(query), limit);
    return step;
  }
  step.kind = FirstStep::Kind::resolve;
  step.question = ResolverQuestion{question.name.text(), *type};
  // The query is moved only after the question text has been copied out, because question refers
  // into screened.query.
  step.query = std::move(screened.query);
  return step;
}

std::vector<std::uint8_t> reply_from_lookup(const Message& query, Transport transport,
                                            const platform::LookupOutcome& outcome) {
  Message reply = make_reply(query);
  const std::size_t limit = reply_size_limit(query, transport);
  // A failed lookup, or a query with no question, becomes NXDOMAIN.
  if (!outcome.ok() || query.questions.empty()) {
    reply.header.rcode = static_cast<std::uint8_t>(Rcode::NxDomain);
    return encode(reply, limit);
  }
  const Question& question = query.questions.front();
  const auto type = lookup_type_for(question.type);
  if (!type) return encode(reply, limit);

  if (*type == LookupType::txt) {
    TxtData texts;
    for (const auto& record : outcome.records) {
      if (const auto* text = std::get_if<platform::ResolvedText>(&record))
        texts.strings.push_back(text->text);
    }
    // Every TXT string is gathered into one answer record, and no record is added when there are
    // none.
    if (!texts.strings.empty()) reply.answers.push_back(answer_record(question, std::move(texts)));
    return encode(reply, limit);
  }
  for (const auto& record : outcome.records) {
    // Each record of the matching kind becomes its own answer. Other kinds, and names that cannot
    // be parsed, are skipped.
    if (auto data = rdata_of(record, *type))
      reply.answers.push_back(answer_record(question, std::move(*data)));
  }
  return encode(reply, limit);
}

} // namespace vexlo::dns
