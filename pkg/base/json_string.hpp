// JSON string literals written the way a web page can embed them safely.
//
// Our replies are small records whose bytes are fixed, so we encode them
// ourselves rather than through a library that orders or escapes differently.
#pragma once

#include <string>
#include <string_view>

namespace vexlo {

/// Appends `text` to `out` as a JSON string literal, quotes included. Besides
/// what JSON requires, "<", ">" and "&" become \u003c, \u003e and \u0026, the
/// separators U+2028 and U+2029 become \u2028 and \u2029, and each byte that
/// is not part of valid UTF-8 becomes \ufffd.
void append_json_string(std::string& out, std::string_view text);

} // namespace vexlo
