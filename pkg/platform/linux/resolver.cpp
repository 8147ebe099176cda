/*
 * Answers look-ups by record type: A and CNAME go through getaddrinfo, and NS, MX, TXT and SRV go
 * through libresolv with a resolver state made for that one call, parsed with the ns_* helpers.
 * Every failure is turned into one error text, "lookup NAME: REASON", by failure. Names lose their
 * closing dot before getaddrinfo, and gain one before libresolv queries and on every name
 * returned.
 */
#include "pkg/platform/resolver.hpp"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace vexlo::platform {
namespace {

/// The largest answer a DNS message can hold.
constexpr int max_answer_len = 65535;

// Gives records empty and a non-empty error for each reason passed here, which is the state ok()
// reads as failure.
LookupOutcome failure(std::string_view name, std::string_view reason) {
  LookupOutcome out;
  out.error = "lookup ";
  out.error += name;
  out.error += ": ";
  out.error += reason;
  return out;
}

// Adds a closing dot only when one is missing, so "example.com" becomes "example.com." and an
// empty name becomes ".".
std::string absolute(std::string name) {
  if (name.empty() || name.back() != '.') name += '.';
  return name;
}

// getaddrinfo's files backend does not know "localhost." with the closing
// dot, only "localhost", so the dot goes before asking.
std::string relative(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

// unique_ptr calls this only for a non-null list, so a failed getaddrinfo that leaves raw null
// frees nothing.
struct AddrinfoFree {
  void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};

LookupOutcome lookup_with_getaddrinfo(std::string_view name, LookupType type) {
  const std::string host = relative(name);
  // A name of only "." is empty after relative and is refused before getaddrinfo.
  if (host.empty()) return failure(name, "empty name");
  addrinfo hints{};
  // Both families, so a name with IPv6 addresses only succeeds with no IPv4 ones.
  hints.ai_family = AF_UNSPEC;
  // One socket type, or each address comes back once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = type == LookupType::cname ? AI_CANONNAME : 0;
  addrinfo* raw = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  // Owned before rc is checked, so the list is freed on every return path.
  std::unique_ptr<addrinfo, AddrinfoFree> list(raw);
  if (rc != 0) return failure(name, ::gai_strerror(rc));

  LookupOutcome out;
  if (type == LookupType::cname) {
    // With no canonical name reported, the name that was asked for stands as its own canonical
    // name, made absolute.
    const char* canonical = list && list->ai_canonname ? list->ai_canonname : host.c_str();
    out.records.emplace_back(ResolvedName{absolute(canonical)});
    return out;
  }
  // Only IPv4 entries become records; IPv6 entries and entries whose address is too short to be a
  // sockaddr_in are skipped.
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr ||
        entry->ai_addrlen < sizeof(sockaddr_in))
      continue;
    sockaddr_in address{};
    // Copied rather than cast, so the address is read through its own type and alignment.
    std::memcpy(&address, entry->ai_addr, sizeof address);
    ResolvedAddress resolved;
    std::memcpy(resolved.octets.data(), &address.sin_addr.s_addr, 4);
    // A linear search drops an address that came back more than once and keeps the order of first
    // appearance.
    if (std::find(out.records.begin(), out.records.end(), ResolvedRecord(resolved)) ==
        out.records.end())
      out.records.emplace_back(resolved);
  }
  return out;
}

/// Resolver state owned by one call, so concurrent calls share nothing.
class ResolverState {
public:
  // res_nclose runs only when res_ninit succeeded; copying is deleted so the state is closed once.
  ResolverState() : ok_(::res_ninit(&state_) == 0) {}
  ~ResolverState() {
    if (ok_) ::res_nclose(&state_);
  }
  ResolverState(const ResolverState&) = delete;
  ResolverState& operator=(const ResolverState&) = delete;

  [[nodiscard]] bool ok() const noexcept { return ok_; }
  [[nodiscard]] res_state get() noexcept { return &state_; }

private:
  struct __res_state state_ {};
  bool ok_;
};

// Any h_errno without its own case, including NO_RECOVERY, reads as a server failure.
const char* herror_text(int code) {
  switch (code) {
  case HOST_NOT_FOUND:
    return "no such host";
  case NO_DATA:
    return "no such record";
  case TRY_AGAIN:
    return "temporary failure in name resolution";
  default:
    return "server failure";
  }
}

// A name inside RDATA at `at`, or nothing when it does not expand within the message.
bool expand_name(const ns_msg& message, const unsigned char* at, std::string& out) {
  char text[NS_MAXDNAME];
  if (::dn_expand(ns_msg_base(message), ns_msg_end(message), at, text, sizeof text) < 0)
    return false;
  out = absolute(text);
  return true;
}

// Big-endian: the bytes 0x01 0x2c give 300.
std::uint16_t read_u16(const unsigned char* at) {
  return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

// One answer record of the asked type as a resolved record; false when its
// RDATA is malformed.
bool convert(const ns_msg& message, const ns_rr& rr, LookupType type, ResolvedRecord& out) {
  const unsigned char* rdata = ns_rr_rdata(rr);
  const std::size_t len = ns_rr_rdlen(rr);
  switch (type) {
  case LookupType::ns: {
    ResolvedName name;
    if (!expand_name(message, rdata, name.name)) return false;
    out = std::move(name);
    return true;
  }
  case LookupType::mx: {
    ResolvedMx mx;
    // MX RDATA is a 2-byte preference and then a name, so fewer than 3 bytes cannot hold both;
    // dn_expand bounds the name by the message end, not the RDATA end.
    if (len < 3 || !expand_name(message, rdata + 2, mx.exchange)) return false;
    mx.preference = read_u16(rdata);
    out = std::move(mx);
    return true;
  }
  case LookupType::srv: {
    ResolvedSrv srv;
    // SRV RDATA holds priority, weight and port, 2 bytes each, so the target starts at offset 6.
    if (len < 7 || !expand_name(message, rdata + 6, srv.target)) return false;
    srv.priority = read_u16(rdata);
    srv.weight = read_u16(rdata + 2);
    srv.port = read_u16(rdata + 4);
    out = std::move(srv);
    return true;
  }
  case LookupType::txt: {
    ResolvedText text;
    // Length-prefixed pieces are joined with no separator: the bytes 3 'a' 'b' 'c' 1 'd' give
    // "abcd". Empty RDATA gives empty text.
    for (std::size_t at = 0; at < len;) {
      const std::size_t piece = rdata[at];
      if (at + 1 + piece > len) return false;
      text.text.append(reinterpret_cast<const char*>(rdata + at + 1), piece);
      at += 1 + piece;
    }
    out = std::move(text);
    return true;
  }
  // A and CNAME never reach here, so any other type counts as malformed.
  default:
    return false;
  }
}

LookupOutcome lookup_with_libresolv(std::string_view name, LookupType type) {
  ResolverState state;
  if (!state.ok()) return failure(name, "cannot read the resolver configuration");
  const std::string query = absolute(std::string(name));
  std::vector<unsigned char> answer(max_answer_len);
  const int len = ::res_nquery(state.get(), query.c_str(), ns_c_in, static_cast<int>(type),
                               answer.data(), static_cast<int>(answer.size()));
  if (len < 0) return failure(name, herror_text(state.get()->res_h_errno));

  ns_msg message{};
  // min keeps the parsed length inside the buffer.
  if (::ns_initparse(answer.data(), std::min(len, max_answer_len), &message) < 0)
    return failure(name, "malformed answer");
  LookupOutcome out;
  const int count = ns_msg_count(message, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr{};
    // One unparsable record fails the whole look-up, so no partial answer is returned.
    if (::ns_parserr(&message, ns_s_an, i, &rr) < 0) return failure(name, "malformed answer");
    // The chain of aliases that led to the records comes first; skip it.
    if (ns_rr_type(rr) != static_cast<int>(type) || ns_rr_class(rr) != ns_c_in) continue;
    ResolvedRecord record;
    if (!convert(message, rr, type, record)) return failure(name, "malformed answer");
    out.records.push_back(std::move(record));
  }
  return out;
}

} // namespace

LookupOutcome lookup(std::string_view name, LookupType type) {
  switch (type) {
  case LookupType::a:
  case LookupType::cname:
    return lookup_with_getaddrinfo(name, type);
  case LookupType::ns:
  case LookupType::mx:
  case LookupType::txt:
  case LookupType::srv:
    return lookup_with_libresolv(name, type);
  }
  // Reached only for a value outside the listed enumerators, such as a number cast to LookupType.
  return failure(name, "unsupported record type");
}

} // namespace vexlo::platform
