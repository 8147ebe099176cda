// Control requests come from any page that passed admission; the decoder
// must neither crash nor read past the message, and what it returns must be
// valid UTF-8 the reply encoder can carry.
#include "pkg/control/control_msg.hpp"
#include "pkg/control/white_space.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto msg = vexlo::decode_control_msg(text)) {
    if (!valid_utf8(msg->Type) || !valid_utf8(msg->Ssid) || !valid_utf8(msg->Password)) {
      std::abort();
    }
    const auto trimmed = vexlo::trim_white_space(msg->Ssid);
    if (trimmed.size() > msg->Ssid.size()) std::abort();
  }
  return 0;
}
