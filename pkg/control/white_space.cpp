/*
 * Recognises Unicode white space and trims it from both ends of UTF-8 text, reading the bytes
 * directly instead of decoding the whole text. space_at tests one character forward from a
 * position. space_before finds one ending at a position by trying lengths 1 to 3. trim_white_space
 * first advances the start, then pulls the end back.
 */
#include "pkg/control/white_space.hpp"

#include <cstddef>
#include <cstdint>

namespace vexlo {

namespace {

/// Length of the white-space character that starts at `pos`, or 0. Every
/// White_Space code point is at most three bytes long in UTF-8.
std::size_t space_at(std::string_view s, std::size_t pos) noexcept {
  const auto b0 = static_cast<std::uint8_t>(s[pos]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  const std::size_t left = s.size() - pos;
  // The C2 lead byte covers U+0085 (C2 85) and U+00A0 (C2 A0).
  if (b0 == 0xC2 && left >= 2) {
    const auto b1 = static_cast<std::uint8_t>(s[pos + 1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  // Leads E1 to E3 hold the three-byte white space: U+1680, U+2000 to U+205F and U+3000.
  if ((b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3) && left >= 3) {
    const auto b1 = static_cast<std::uint8_t>(s[pos + 1]);
    const auto b2 = static_cast<std::uint8_t>(s[pos + 2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    // For example, E2 80 A8 gives (0x2 << 12) | (0x00 << 6) | 0x28 = 0x2028.
    const char32_t c = (char32_t{b0 & 0x0Fu} << 12) | (char32_t{b1 & 0x3Fu} << 6) | (b2 & 0x3Fu);
    return is_white_space(c) ? 3 : 0;
  }
  return 0;
}

/// Length of the white-space character that ends just before `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) noexcept {
  // A match needs the character at end-len to span exactly len bytes. For a trailing E3 80 80,
  // lengths 1 and 2 start on a continuation byte and give 0, and length 3 gives 3.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s, end - len) == len) return len;
  }
  return 0;
}

} // namespace

bool is_white_space(char32_t c) noexcept {
  switch (c) {
  case U'\t':
  case U'\n':
  case U'\v':
  case U'\f':
  case U'\r':
  case U' ':
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = space_before(text, end);
    // Stops the backward scan from taking bytes the forward scan has already passed.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  // Text made only of white space ends with begin == size and yields an empty view.
  return text.substr(begin, end - begin);
}

} // namespace vexlo
