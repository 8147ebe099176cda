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

class Hotspot;

/// Handles one text message of a page against `state`. Returns the reply to
/// send, or none when the message is not a control request (the relay then
/// prints it). Takes as long as the hotspot script runs, without blocking
/// the calling thread.
boost::asio::awaitable<std::optional<controlReply>>
handle_control(Hotspot& state, std::span<const std::uint8_t> message);

/// `handle_control` against the process's hotspot state.
boost::asio::awaitable<std::optional<controlReply>>
handleControl(std::span<const std::uint8_t> message);

} // namespace vexlo
