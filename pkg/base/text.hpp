// Texts as the console shows them, and numbers as the user types them.
//
// The gateway's messages follow the conventions of the system they describe:
// %q puts a text in double quotes with backslash escapes (a single character
// in single quotes), and integers on the command line are written in the
// notation of integer literals. These helpers are the one place that knows
// those rules, so the command line's error texts and the log lines agree.
#pragma once

#include "pkg/base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vexlo {

/// `text` in double quotes: `"` and `\` backslashed; \a \b \f \n \r \t \v by
/// name; other control characters as \xHH; non-printable characters as \uHHHH
/// or \UHHHHHHHH; each byte that is not part of valid UTF-8 as \xHH; printable
/// Unicode (letters, marks, numbers, punctuation, symbols, ASCII space) as is.
[[nodiscard]] std::string quote_text(std::string_view text);

/// The character `c` in single quotes, escaped as `quote_text` escapes, with
/// `'` backslashed instead of `"`. A value that is no Unicode scalar value
/// (a surrogate, or above U+10FFFF) is shown as U+FFFD.
[[nodiscard]] std::string quote_char(char32_t c);

/// True when `c` is printable: a letter, mark, number, punctuation or symbol
/// of Unicode 15.0, or the ASCII space.
[[nodiscard]] bool is_printable(char32_t c) noexcept;

/// Parses a signed 64-bit integer. With `base` 10: an optional sign, then
/// decimal digits. With `base` 0: the notation of integer literals, an
/// optional sign, then decimal, "0x" hexadecimal, "0o" or a leading "0"
/// octal, "0b" binary, with "_" allowed only between digits (or after a
/// prefix). Fails with `parsing "<text>": invalid syntax` or
/// `parsing "<text>": value out of range`, the text as `quote_text` shows it.
[[nodiscard]] Result<std::int64_t> parse_int64(std::string_view text, int base);

/// Appends the UTF-8 encoding of the code point `c` to `out`.
void append_utf8(std::string& out, char32_t c);

/// Parses a switch value: 1, t, T, TRUE, true, True are on; 0, f, F, FALSE,
/// false, False are off. Fails with `parsing "<text>": invalid syntax`.
[[nodiscard]] Result<bool> parse_bool(std::string_view text);

} // namespace vexlo
