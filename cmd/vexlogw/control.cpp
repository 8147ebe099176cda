/*
 * Turns a page's text message into a hotspot request and the outcome into a JSON reply.
 * handle_control decodes the message and sends start or stop to a Hotspot state.
 * encode_control_reply serialises the reply, and handleControl binds the process-wide state.
 */
#include "cmd/vexlogw/control.hpp"

#include "cmd/vexlogw/hotspot.hpp"
#include "pkg/base/json_string.hpp"
#include "pkg/control/control_msg.hpp"

namespace vexlo {

std::string encode_control_reply(const controlReply& reply) {
  std::string out = "{\"type\":";
  append_json_string(out, reply.Type);
  out += reply.Ok ? ",\"ok\":true" : ",\"ok\":false";
  // Empty texts are skipped, so a stop reply encodes as {"type":"qarn-hotspot-stopped","ok":true}.
  const auto optional_member = [&out](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    out += ",\"";
    out += key;
    out += "\":";
    append_json_string(out, value);
  };
  optional_member("ssid", reply.Ssid);
  optional_member("address", reply.Address);
  optional_member("error", reply.Error);
  out += '}';
  return out;
}

boost::asio::awaitable<std::optional<controlReply>>
handle_control(Hotspot& state, std::span<const std::uint8_t> message) {
  const auto msg = decode_control_msg(
      std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
  // Text that does not decode as a control message gets no reply.
  if (!msg) co_return std::nullopt;
  // Kinds compare byte for byte: "Qarn-Hotspot" or " qarn-hotspot" is free text.
  if (msg->Type == "qarn-hotspot") co_return co_await state.start(msg->Ssid, msg->Password);
  if (msg->Type == "qarn-hotspot-stop") {
    // The page learns nothing of the restore's outcome; the console does.
    co_await state.stop();
    controlReply reply;
    reply.Type = "qarn-hotspot-stopped";
    reply.Ok = true;
    co_return reply;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<controlReply>>
handleControl(std::span<const std::uint8_t> message) {
  return handle_control(hotspot(), message);
}

} // namespace vexlo
