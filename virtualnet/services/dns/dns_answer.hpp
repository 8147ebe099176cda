// What the DNS server does with one received message, free of I/O.
//
// A message takes at most two steps. `first_step` applies the acceptance
// rules (dns_message.hpp) and asks the zones: the outcome is nothing to send,
// a reply ready to send, or a question for the computer's resolver. The
// resolver's look-up blocks, so the server runs it elsewhere and comes back
// with its outcome to `reply_from_lookup`, which turns the records into the
// reply. Types the resolver is not asked about (AAAA, PTR and the rest) get
// an empty answer in the first step already.
//
// Both steps write the reply within the client's size limit for the
// transport the query came over, so the UDP server and the TCP connections
// share them.
#pragma once

#include "pkg/platform/resolver.hpp"
#include "virtualnet/services/dns/dns_message.hpp"
#include "virtualnet/services/dns/zones.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexlo::dns {

/// A question for the computer's resolver.
struct ResolverQuestion {
  std::string name;                                    ///< absolute presentation text
  platform::LookupType type = platform::LookupType::a; ///< what to ask for
  friend bool operator==(const ResolverQuestion&, const ResolverQuestion&) = default;
};

/// The first step's decision on one received message.
struct FirstStep {
  /// The three outcomes.
  enum class Kind {
    drop,    ///< send nothing
    reply,   ///< send `reply`
    resolve, ///< ask the resolver `question`, then call `reply_from_lookup` with `query`
  };
  Kind kind = Kind::drop;          ///< the outcome
  std::vector<std::uint8_t> reply; ///< for `reply`: the encoded reply
  Message query;                   ///< for `resolve`: the decoded query
  ResolverQuestion question;       ///< for `resolve`: what to ask
};

/// The resolver's type for a question type, or nothing for types that get an
/// empty answer without asking.
[[nodiscard]] std::optional<platform::LookupType> lookup_type_for(RecordType type) noexcept;

/// Screens `message`, which came over `transport`, and answers it from
/// `zones` when they own its question.
[[nodiscard]] FirstStep first_step(std::span<const std::uint8_t> message, Transport transport,
                                   const Zones& zones);

/// The encoded reply to `query` from the resolver's `outcome`: one record per
/// resolved record (one TXT record holding every text), the name as asked,
/// TTL 0; NXDOMAIN with no records when the look-up failed. A resolved name
/// that cannot be a DNS name is left out.
[[nodiscard]] std::vector<std::uint8_t> reply_from_lookup(const Message& query, Transport transport,
                                                          const platform::LookupOutcome& outcome);

} // namespace vexlo::dns
