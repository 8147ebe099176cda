// Control requests that pages send as text messages.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vexlo {

/// The reply to a control request, sent back as one JSON text message.
struct controlReply {
  std::string Type;    ///< "type", always written
  bool Ok = false;     ///< "ok", always written
  std::string Ssid;    ///< "ssid", only when not empty
  std::string Address; ///< "address", only when not empty
  std::string Error;   ///< "error", only when not empty
};

/// Compact JSON of `reply`: keys in declared order, empty texts left out,
/// HTML-safe escaping, no line end.
std::string encode_control_reply(const controlReply& reply);

/// Handles one text message of a page. Returns the reply to send, or none
/// when the message is not a control request (the relay then prints it).
/// The hotspot requests are not served yet, so every message is plain text.
boost::asio::awaitable<std::optional<controlReply>>
handleControl(std::span<const std::uint8_t> message);

} // namespace vexlo
