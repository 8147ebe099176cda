/*
 * Answers A questions for names strictly below a configured zone, before the resolver is asked.
 * The constructor parses zone names once, skipping those that fail to parse or are the root.
 * answer takes the first question and the first zone containing it. It then takes the first record
 * whose exact name or pattern matches the part left of the zone, falls back to the zone's default
 * address, and otherwise answers NXDOMAIN. When no zone matches or the type is not A, nothing is
 * returned.
 */
#include "virtualnet/services/dns/zones.hpp"

#include <algorithm>

namespace vexlo::dns {
namespace {

// A pattern that gives up on an input (std::regex throws on runaway
// backtracking) counts as no match: the asked name is the device's, and no
// exception may leave the server.
bool pattern_matches(const std::regex& pattern, const std::string& text) {
  try {
    return std::regex_search(text, pattern);
  } catch (const std::regex_error&) {
    return false;
  }
}

// True when `name` lies strictly below `zone`.
bool is_below(const Name& name, const Name& zone) {
  const auto& n = name.labels();
  const auto& z = zone.labels();
  // a.b.example. is below example.: 3 labels outnumber 1 and the trailing label matches; example.
  // itself is not below.
  return n.size() > z.size() &&
         std::equal(z.begin(), z.end(), n.end() - static_cast<std::ptrdiff_t>(z.size()));
}

} // namespace

Zones::Zones(const std::vector<DnsZone>& zones) {
  for (const auto& zone : zones) {
    auto name = Name::parse(zone.name);
    if (!name || name->labels().empty()) continue;
    zones_.push_back(Entry{std::move(*name), zone.records, zone.default_ip});
  }
}

std::optional<Message> Zones::answer(const Message& query) const {
  if (query.questions.empty()) return std::nullopt;
  const Question& question = query.questions.front();
  const auto zone = std::find_if(zones_.begin(), zones_.end(), [&question](const Entry& z) {
    return is_below(question.name, z.name);
  });
  if (zone == zones_.end() || question.type != RecordType::A) return std::nullopt;

  const auto& labels = question.name.labels();
  const std::string relative = labels_text(
      std::span<const std::string>(labels.data(), labels.size() - zone->name.labels().size()));
  Message reply = make_reply(query);
  const auto record =
      std::find_if(zone->records.begin(), zone->records.end(), [&relative](const ZoneRecord& r) {
        return (!r.name.empty() && r.name == relative) ||
               (r.regexp && pattern_matches(*r.regexp, relative));
      });
  std::optional<wire::Ipv4Address> address;
  if (record != zone->records.end()) {
    address = record->ip;
  } else if (zone->default_ip) {
    address = zone->default_ip;
  } else {
    reply.header.rcode = static_cast<std::uint8_t>(Rcode::NxDomain);
    return reply;
  }
  // A matched record without an address gives a reply with no answers and no error code.
  if (address) reply.answers.push_back(answer_record(question, AData{*address}));
  return reply;
}

} // namespace vexlo::dns
