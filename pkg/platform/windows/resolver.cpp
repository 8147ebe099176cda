/*
 * Answers DNS look-ups of one record type through DnsQuery_W and turns the answer section into the
 * program's record types, naming each failure as "lookup <name>: <reason>". A canonical-name
 * request is sent as an address query and takes the last CNAME of its answer. Each host name in a
 * result ends with a dot, and the record list is freed by a guard however lookup returns.
 */
#include "pkg/platform/resolver.hpp"

#include <windows.h>

#include <windns.h>

#include <string>

namespace vexlo::platform {
namespace {

LookupOutcome failure(std::string_view name, std::string_view reason) {
  LookupOutcome out;
  out.error = "lookup ";
  out.error += name;
  out.error += ": ";
  out.error += reason;
  return out;
}

// Returns an empty string for empty input and on a conversion error, which lookup reports as an
// empty or malformed name.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int len =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (len <= 0) return {};
  std::wstring out(static_cast<std::size_t>(len), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), len);
  return out;
}

std::string narrow(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  // With -1 the count includes the terminating zero, so a length of 1 means an empty string.
  const int len = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (len <= 1) return {};
  std::string out(static_cast<std::size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), len, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(len - 1)); // the terminating zero
  return out;
}

std::string absolute(std::string name) {
  // Makes a name absolute: "example.com" becomes "example.com.", a name already ending in a dot is
  // kept, and an empty name becomes ".".
  if (name.empty() || name.back() != '.') name += '.';
  return name;
}

std::string status_text(DNS_STATUS status) {
  switch (status) {
  case DNS_ERROR_RCODE_NAME_ERROR:
    return "no such host";
  case DNS_INFO_NO_RECORDS:
    return "no such record";
  case ERROR_TIMEOUT:
    return "i/o timeout";
  default: {
    std::string out = "DNS query failed with status ";
    out += std::to_string(static_cast<long>(status));
    return out;
  }
  }
}

/// Frees a record list however the look-up ends.
class RecordList {
public:
  RecordList() = default;
  ~RecordList() {
    if (head_ != nullptr) ::DnsFree(head_, DnsFreeRecordList);
  }
  RecordList(const RecordList&) = delete;
  RecordList& operator=(const RecordList&) = delete;

  // DnsQuery_W is handed the address of the head, so the list it fills is owned here and freed by
  // the destructor.
  PDNS_RECORDW* out() noexcept { return &head_; }
  [[nodiscard]] const DNS_RECORDW* head() const noexcept { return head_; }

private:
  PDNS_RECORDW head_ = nullptr;
};

// Records of the authority and additional sections come in the same list and are skipped.
bool in_answer(const DNS_RECORDW& record) {
  return record.Flags.S.Section == DnsSectionAnswer;
}

} // namespace

LookupOutcome lookup(std::string_view name, LookupType type) {
  const std::wstring wide = widen(name);
  if (wide.empty()) return failure(name, "empty or malformed name");
  // The canonical name is the end of the alias chain that an address query
  // walks; asking for CNAME alone would fail for a name without an alias.
  const WORD asked = type == LookupType::cname ? DNS_TYPE_A : static_cast<WORD>(type);
  RecordList records;
  // DnsQuery_W fills wide-character records whatever UNICODE says; the
  // header's pointer type follows UNICODE, hence the cast.
  const DNS_STATUS status = ::DnsQuery_W(wide.c_str(), asked, DNS_QUERY_STANDARD, nullptr,
                                         reinterpret_cast<PDNS_RECORD*>(records.out()), nullptr);
  // Any nonzero status is a failure, and no records are returned with it.
  if (status != 0) return failure(name, status_text(status));

  LookupOutcome out;
  if (type == LookupType::cname) {
    std::string canonical = absolute(std::string(name));
    // The last CNAME in the answer wins; with no CNAME the asked name itself is returned, made
    // absolute.
    for (const DNS_RECORDW* r = records.head(); r != nullptr; r = r->pNext) {
      if (in_answer(*r) && r->wType == DNS_TYPE_CNAME && r->Data.CNAME.pNameHost != nullptr)
        canonical = absolute(narrow(r->Data.CNAME.pNameHost));
    }
    out.records.emplace_back(ResolvedName{canonical});
    return out;
  }
  for (const DNS_RECORDW* r = records.head(); r != nullptr; r = r->pNext) {
    // A record of another type, such as a CNAME in front of the A records, is skipped.
    if (!in_answer(*r) || r->wType != asked) continue;
    switch (type) {
    case LookupType::a: {
      ResolvedAddress address;
      // IpAddress holds the bytes in network order.
      const DWORD ip = r->Data.A.IpAddress;
      for (std::size_t i = 0; i < 4; ++i)
        address.octets[i] = static_cast<std::uint8_t>(ip >> (8 * i));
      out.records.emplace_back(address);
      break;
    }
    case LookupType::ns:
      out.records.emplace_back(ResolvedName{absolute(narrow(r->Data.NS.pNameHost))});
      break;
    case LookupType::mx:
      out.records.emplace_back(
          ResolvedMx{r->Data.MX.wPreference, absolute(narrow(r->Data.MX.pNameExchange))});
      break;
    case LookupType::txt: {
      ResolvedText text;
      for (DWORD i = 0; i < r->Data.TXT.dwStringCount; ++i)
        text.text += narrow(r->Data.TXT.pStringArray[i]);
      out.records.emplace_back(std::move(text));
      break;
    }
    case LookupType::srv:
      out.records.emplace_back(ResolvedSrv{r->Data.SRV.wPriority, r->Data.SRV.wWeight,
                                           r->Data.SRV.wPort,
                                           absolute(narrow(r->Data.SRV.pNameTarget))});
      break;
    case LookupType::cname:
      break;
    }
  }
  return out;
}

} // namespace vexlo::platform
