// The computer's own resolver, asked by record type.
//
// One blocking call per question: it takes as long as the system's resolver
// takes and adds no time limit of its own, so callers run it off their event
// loop. Every way a look-up can fail (no such name, no data of that type, a
// time-out, no network, a malformed answer) comes back as an error text; the
// caller need not tell them apart.
//
// Linux asks `getaddrinfo` for addresses and canonical names, so the hosts
// file and the configured name service switch take part, and libresolv for
// the other types, with resolver state of its own on every call so that calls
// on several threads never share it. Windows asks the DNS client
// (`DnsQuery_W`), which answers from the hosts file as well.
//
// Names go in and come out as presentation text ("mail.example.com."), with
// the closing dot; names that come out are absolute whether or not the
// system wrote the dot.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexlo::platform {

/// The record types the resolver is asked for.
enum class LookupType : std::uint16_t {
  a = 1,     ///< IPv4 addresses
  ns = 2,    ///< name servers
  cname = 5, ///< the canonical name (the name itself when it has no alias)
  mx = 15,   ///< mail exchangers
  txt = 16,  ///< texts
  srv = 33,  ///< service targets
};

/// An IPv4 address, most significant byte first.
struct ResolvedAddress {
  std::array<std::uint8_t, 4> octets{}; ///< the address's bytes in network order
  friend bool operator==(const ResolvedAddress&, const ResolvedAddress&) = default;
};
/// A name server or a canonical name.
struct ResolvedName {
  std::string name; ///< absolute presentation text
  friend bool operator==(const ResolvedName&, const ResolvedName&) = default;
};
/// One mail exchanger.
struct ResolvedMx {
  std::uint16_t preference = 0; ///< lower is preferred
  std::string exchange;         ///< absolute presentation text
  friend bool operator==(const ResolvedMx&, const ResolvedMx&) = default;
};
/// One text record, its character-strings joined.
struct ResolvedText {
  std::string text; ///< the bytes of the record's strings, one after the other
  friend bool operator==(const ResolvedText&, const ResolvedText&) = default;
};
/// One service target.
struct ResolvedSrv {
  std::uint16_t priority = 0; ///< lower is tried first
  std::uint16_t weight = 0;   ///< share among equal priorities
  std::uint16_t port = 0;     ///< the service's port
  std::string target;         ///< absolute presentation text
  friend bool operator==(const ResolvedSrv&, const ResolvedSrv&) = default;
};

/// One record of an answer; its kind follows the type that was asked.
using ResolvedRecord =
    std::variant<ResolvedAddress, ResolvedName, ResolvedMx, ResolvedText, ResolvedSrv>;

/// What a look-up gave: records in the resolver's order, or why it failed.
struct LookupOutcome {
  std::vector<ResolvedRecord> records; ///< on success; may be empty
  std::string error;                   ///< on failure, never empty; empty on success

  /// True when the look-up succeeded.
  [[nodiscard]] bool ok() const noexcept { return error.empty(); }
};

/// Asks the computer's resolver for `name`'s records of `type`. Blocks.
/// `name` is absolute presentation text; its closing dot is optional.
[[nodiscard]] LookupOutcome lookup(std::string_view name, LookupType type);

} // namespace vexlo::platform
