// The server side of the WebSocket opening handshake (RFC 6455, section 4.2).
//
// The HTTP listener has already parsed the request with Beast; this module
// only judges it and writes the bytes of the answer. The checks run in a fixed
// order and the first one that fails decides the refusal, because the page's
// developer sees that one text. We offer no subprotocol and no extension, so
// the 101 response never names either, whatever the page offered, and frames
// are never compressed.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <string>
#include <string_view>
#include <variant>

namespace vexlo::ws {

/// Why an upgrade request is refused: the HTTP status and the text sent as the body.
struct UpgradeRefusal {
  unsigned status;  ///< 400, 405, 426 or 505
  std::string text; ///< "handshake error: ..."; also the upgrade's error text

  friend bool operator==(const UpgradeRefusal&, const UpgradeRefusal&) = default;
};

/// Checks an upgrade request in the documented order; returns the Sec-WebSocket-Key or the first
/// refusal.
std::variant<std::string, UpgradeRefusal>
check_upgrade(const boost::beast::http::request_header<>& request);

/// The Sec-WebSocket-Accept value that RFC 6455 derives from a key.
std::string accept_value(std::string_view key);

/// The exact bytes of the 101 response for a request that carried `key`.
std::string switching_protocols_response(std::string_view key);

/// The exact bytes of the response that refuses an upgrade.
std::string refusal_response(const UpgradeRefusal& refusal);

} // namespace vexlo::ws
