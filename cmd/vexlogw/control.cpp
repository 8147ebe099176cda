#include "cmd/vexlogw/control.hpp"

#include "pkg/base/json_string.hpp"

namespace vexlo {

std::string encode_control_reply(const controlReply& reply) {
  std::string out = "{\"type\":";
  append_json_string(out, reply.Type);
  out += reply.Ok ? ",\"ok\":true" : ",\"ok\":false";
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

boost::asio::awaitable<std::optional<controlReply>> handleControl(std::span<const std::uint8_t>) {
  co_return std::nullopt;
}

} // namespace vexlo
