#include "pkg/control/control_msg.hpp"

#include "pkg/base/text.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexlo {

namespace {

constexpr char32_t replacement = 0xFFFD;

/// The code point of the valid UTF-8 sequence at the front of `s` and its
/// length, or length 0 when the first byte does not start one (overlong
/// forms, surrogates and values above U+10FFFF included).
std::size_t decode_utf8(std::string_view s, char32_t& c) {
  const auto byte = [&s](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return len;
}

/// Case folding for matching member names: the simple folds that lead to
/// ASCII letters, so "SSID", "Ssid" and "\u017Fsid" all name "ssid".
char32_t fold(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + (U'a' - U'A');
  if (c == 0x017F) return U's'; // LATIN SMALL LETTER LONG S
  if (c == 0x212A) return U'k'; // KELVIN SIGN
  return c;
}

/// True when `key` (valid UTF-8) is `name` (lower-case ASCII) up to case.
bool same_name(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (const char want : name) {
    if (i >= key.size()) return false;
    char32_t c = 0;
    const std::size_t n = decode_utf8(key.substr(i), c);
    if (n == 0 || fold(c) != static_cast<char32_t>(want)) return false;
    i += n;
  }
  return i == key.size();
}

class Parser {
public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<controlMsg> request() {
    controlMsg msg;
    skip_blanks();
    if (literal("null")) return finished() ? std::optional(msg) : std::nullopt;
    if (!consume('{')) return std::nullopt;
    skip_blanks();
    if (!consume('}')) {
      for (;;) {
        std::string key;
        skip_blanks();
        if (!string(&key)) return std::nullopt;
        skip_blanks();
        if (!consume(':')) return std::nullopt;
        skip_blanks();
        if (!member(key, msg)) return std::nullopt;
        skip_blanks();
        if (consume(',')) continue;
        if (consume('}')) break;
        return std::nullopt;
      }
    }
    return finished() ? std::optional(msg) : std::nullopt;
  }

private:
  /// One member of the request object: a field it names, or skipped.
  bool member(std::string_view key, controlMsg& msg) {
    std::string* field = nullptr;
    if (same_name(key, "type"))
      field = &msg.Type;
    else if (same_name(key, "ssid"))
      field = &msg.Ssid;
    else if (same_name(key, "password"))
      field = &msg.Password;
    if (field == nullptr) return value();
    if (literal("null")) {
      field->clear();
      return true;
    }
    if (peek() != '"') return false;
    field->clear();
    return string(field);
  }

  bool finished() {
    skip_blanks();
    return pos_ == s_.size();
  }

  [[nodiscard]] int peek() const {
    return pos_ < s_.size() ? static_cast<std::uint8_t>(s_[pos_]) : -1;
  }

  bool consume(char c) {
    if (peek() != static_cast<std::uint8_t>(c)) return false;
    ++pos_;
    return true;
  }

  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')
      ++pos_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool digits() {
    const std::size_t start = pos_;
    while (peek() >= '0' && peek() <= '9')
      ++pos_;
    return pos_ > start;
  }

  bool number() {
    consume('-');
    if (!consume('0') && !digits()) return false;
    if (consume('.') && !digits()) return false;
    if (consume('e') || consume('E')) {
      if (!consume('+')) consume('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool hex4(char32_t& out) {
    if (s_.size() - pos_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<char32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  /// A \u escape after its backslash, with a following low surrogate joined
  /// to a high one. A surrogate that does not pair becomes U+FFFD, and the
  /// escape after an unpaired high surrogate is read again on its own.
  bool unicode_escape(std::string* out) {
    char32_t c = 0;
    if (!hex4(c)) return false;
    if (c >= 0xD800 && c <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
      const std::size_t mark = pos_;
      pos_ += 2;
      char32_t low = 0;
      if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      } else {
        pos_ = mark;
        c = replacement;
      }
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = replacement;
    }
    if (out != nullptr) append_utf8(*out, c);
    return true;
  }

  /// A string literal, decoded into `out` when it is given.
  bool string(std::string* out) {
    if (!consume('"')) return false;
    for (;;) {
      const int c = peek();
      if (c < 0x20) return false; // end of input, or a raw control character
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        const int e = peek();
        ++pos_;
        char plain = 0;
        switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u':
          if (!unicode_escape(out)) return false;
          continue;
        default:
          return false;
        }
        if (out != nullptr) *out += plain;
        continue;
      }
      char32_t code = 0;
      const std::size_t n = decode_utf8(s_.substr(pos_), code);
      if (n == 0) {
        if (out != nullptr) append_utf8(*out, replacement);
        ++pos_;
      } else {
        if (out != nullptr) out->append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  bool scalar() {
    const int c = peek();
    if (c == '"') return string(nullptr);
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }

  /// Checks and skips any one value. Nesting is tracked on a heap stack, not
  /// by recursion, so a deeply nested member cannot exhaust the thread's stack.
  bool value() {
    std::vector<char> open;
    for (;;) {
      skip_blanks();
      if (consume('{')) {
        skip_blanks();
        if (!consume('}')) {
          open.push_back('}');
          if (!key()) return false;
          continue;
        }
      } else if (consume('[')) {
        skip_blanks();
        if (!consume(']')) {
          open.push_back(']');
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // A value is complete: close what ends here, or go on to the next one.
      for (;;) {
        if (open.empty()) return true;
        skip_blanks();
        if (consume(',')) {
          if (open.back() == '}' && !key()) return false;
          break;
        }
        if (!consume(open.back())) return false;
        open.pop_back();
      }
    }
  }

  /// A member name and its colon, inside a skipped object.
  bool key() {
    skip_blanks();
    if (!string(nullptr)) return false;
    skip_blanks();
    return consume(':');
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

} // namespace

std::optional<controlMsg> decode_control_msg(std::string_view message) {
  return Parser(message).request();
}

} // namespace vexlo
