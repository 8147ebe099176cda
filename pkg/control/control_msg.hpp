// Control requests: the JSON text messages by which a page asks the gateway
// to switch the hotspot.
//
// A request is one JSON object whose members "type", "ssid" and "password"
// are matched without regard to letter case; other members are ignored and,
// when a key repeats, the last one counts. A null member leaves its field
// empty, while any other kind than a string makes the whole request invalid.
// A top-level null is an empty request. Strings keep their escapes decoded,
// and bytes that are not valid UTF-8 become U+FFFD, as does an escaped lone
// surrogate, which names no character.
//
// The parser is our own rather than a library's: libraries refuse invalid
// UTF-8 and lone surrogates outright, and the member matching needs Unicode's
// case folding, which none of them offers for keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexlo {

/// One decoded control request.
struct controlMsg {
  std::string Type;     ///< "type": the request kind
  std::string Ssid;     ///< "ssid": network name asked for
  std::string Password; ///< "password": passphrase asked for

  friend bool operator==(const controlMsg&, const controlMsg&) = default;
};

/// Decodes one text message as a control request; none when it is not one.
/// Never reads past `message` and never recurses, whatever the nesting.
[[nodiscard]] std::optional<controlMsg> decode_control_msg(std::string_view message);

} // namespace vexlo
