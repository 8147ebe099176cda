/*
 * Judges an already parsed WebSocket upgrade request and writes the raw bytes of the server's
 * answer. check_upgrade runs its checks in a fixed sequence (method, protocol version, host,
 * Upgrade, Connection, key length, Sec-WebSocket-Version) and returns either the key or the
 * refusal from the first check that fails. The caller then passes the key to
 * switching_protocols_response, which derives the accept value through accept_value, or passes the
 * refusal to refusal_response. No state is kept between calls.
 */
#include "pkg/websocket/handshake.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/http/status.hpp>

#include <array>

namespace vexlo::ws {
namespace {

namespace http = boost::beast::http;

// The "bad %q header" texts name the header in double quotes.
UpgradeRefusal bad_header(unsigned status, std::string_view name) {
  // For the name Upgrade this yields: handshake error: bad "Upgrade" header.
  std::string text = "handshake error: bad \"";
  text += name;
  text += "\" header";
  return UpgradeRefusal{status, std::move(text)};
}

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only ASCII capitals are folded, so any other byte, non-ASCII included, must match exactly.
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) noexcept {
  // Only spaces and tabs are stripped, so " upgrade\t" becomes "upgrade" and an all-blank value
  // becomes empty.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && blank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// A request names its host either in the Host header or, in absolute form,
// in the authority of its target; either one is enough.
bool names_host(const http::request_header<>& request) {
  if (!request[http::field::host].empty()) {
    return true;
  }
  const std::string_view target = request.target();
  const auto scheme_end = target.find("://");
  // A position of 0 means the scheme is empty, as in "://host".
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return false;
  }
  for (char c : target.substr(0, scheme_end)) {
    const bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!scheme_char) {
      return false;
    }
  }
  std::string_view authority = target.substr(scheme_end + 3);
  // If none of "/?#" occurs, find_first_of gives npos and substr keeps the whole remainder.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information is not a host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return !authority.empty();
}

bool connection_asks_upgrade(std::string_view value) {
  if (value == "Upgrade") {
    return true;
  }
  while (!value.empty()) {
    const auto comma = value.find(',');
    // On the last token the comma is npos, so substr takes the rest. For "keep-alive, Upgrade" the
    // first token fails, and " Upgrade" then trims to a match.
    if (equals_ignoring_case(trim(value.substr(0, comma)), "upgrade")) {
      return true;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    value.remove_prefix(comma + 1);
  }
  return false;
}

} // namespace

std::variant<std::string, UpgradeRefusal> check_upgrade(const http::request_header<>& request) {
  if (request.method_string() != "GET") {
    return UpgradeRefusal{405, "handshake error: bad HTTP request method"};
  }
  // Beast stores the version as major*10+minor, so HTTP/1.0 is 10 and is refused with 505.
  if (request.version() < 11) {
    return UpgradeRefusal{505, "handshake error: bad HTTP protocol version"};
  }
  if (!names_host(request)) {
    return bad_header(400, "Host");
  }
  // operator[] gives the first value of a repeated header, which is the one that counts.
  if (!equals_ignoring_case(request[http::field::upgrade], "websocket")) {
    return bad_header(400, "Upgrade");
  }
  if (!connection_asks_upgrade(request[http::field::connection])) {
    return bad_header(400, "Connection");
  }
  // The key is only echoed through the hash, so its content is not examined.
  const std::string_view key = request[http::field::sec_websocket_key];
  // 24 characters is the base64 length of 16 bytes; the characters themselves are not checked.
  if (key.size() != 24) {
    return bad_header(400, "Sec-WebSocket-Key");
  }
  const std::string_view version = request[http::field::sec_websocket_version];
  if (version != "13") {
    // 426 tells a client that speaks another version which one to retry with.
    return bad_header(version.empty() ? 400 : 426, "Sec-WebSocket-Version");
  }
  return std::string(key);
}

std::string accept_value(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  namespace detail = boost::beast::detail;
  detail::sha1_context context;
  detail::init(context);
  // The key and the constant are hashed as one stream with no separator between them.
  detail::update(context, key.data(), key.size());
  detail::update(context, guid.data(), guid.size());
  std::array<char, detail::sha1_context::digest_size> digest{};
  detail::finish(context, digest.data());
  std::string accept(detail::base64::encoded_size(digest.size()), '\0');
  // A 20-byte SHA-1 digest encodes to 28 characters; the resize keeps only what encode actually
  // wrote.
  accept.resize(detail::base64::encode(accept.data(), digest.data(), digest.size()));
  return accept;
}

std::string switching_protocols_response(std::string_view key) {
  std::string out = "HTTP/1.1 101 Switching Protocols\r\n"
                    "Upgrade: websocket\r\n"
                    "Connection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: ";
  out += accept_value(key);
  out += "\r\n\r\n";
  return out;
}

std::string refusal_response(const UpgradeRefusal& refusal) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(refusal.status);
  out += ' ';
  // This gives the standard reason phrase, for example "Bad Request" for 400.
  out += http::obsolete_reason(static_cast<http::status>(refusal.status));
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  if (refusal.status == 426) {
    out += "Sec-WebSocket-Version: 13\r\n";
  }
  out += "Content-Length: ";
  // The length counts bytes, not characters, as the body is sent as UTF-8.
  out += std::to_string(refusal.text.size());
  out += "\r\n\r\n";
  out += refusal.text;
  return out;
}

} // namespace vexlo::ws
