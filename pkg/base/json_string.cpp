#include "pkg/base/json_string.hpp"

#include <cstdint>

namespace vexlo {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4)
    out += hex_digits[(code >> shift) & 0xF];
}

/// Length of the valid UTF-8 sequence at the start of `s`, or 0 if the first
/// byte does not begin one (overlong forms and surrogates are invalid).
std::size_t utf8_sequence_length(std::string_view s, std::uint32_t& code) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = b(0);
  std::size_t len;
  std::uint32_t min;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2, min = 0x80, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, min = 0x800, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text fails here, before any byte past the end is read.
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b(i) & 0x3F);
  }
  // C0 80 decodes to 0, below min 0x80, so it is overlong. ED A0 80 decodes to 0xD800, a
  // surrogate.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

} // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    std::uint32_t code = 0;
    const std::size_t len = utf8_sequence_length(text, code);
    // Only the first byte is replaced; the bytes after it are tried again as new sequences.
    if (len == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    switch (code) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '<':
    case '>':
    case '&':
    case 0x2028:
    case 0x2029:
      append_u_escape(out, code);
      break;
    default:
      if (code < 0x20) {
        append_u_escape(out, code);
      } else {
        // Copies the original bytes rather than re-encoding the code point.
        out.append(text.substr(0, len));
      }
    }
    text.remove_prefix(len);
  }
  out += '"';
}

} // namespace vexlo
