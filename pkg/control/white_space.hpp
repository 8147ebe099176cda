// Unicode White_Space, the one notion of "blank" that control requests and
// the hotspot script's output are trimmed by.
#pragma once

#include <string_view>

namespace vexlo {

/// True for the code points of Unicode's White_Space property: tab, line
/// feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0,
/// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
[[nodiscard]] bool is_white_space(char32_t c) noexcept;

/// `text` without leading and trailing White_Space characters. Bytes that
/// are not valid UTF-8 are never white space, so they stop the trimming.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

} // namespace vexlo
