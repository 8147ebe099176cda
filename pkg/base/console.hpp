// Lines for the user's console.
//
// Every event line leaves in one write and is flushed at once, so lines from
// different tasks or threads never mix and a pipe reader sees each line as
// soon as it happens.
#pragma once

#include <cstdio>
#include <mutex>
#include <string_view>

namespace vexlo::console {

namespace detail {
inline std::mutex& lock() {
  static std::mutex m;
  return m;
}
inline void write(std::FILE* stream, std::string_view text) {
  std::lock_guard guard(lock());
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
} // namespace detail

/// Writes `text` to standard output as it stands (the caller adds the line break).
inline void out(std::string_view text) {
  detail::write(stdout, text);
}

/// Writes `text` to standard error as it stands.
inline void err(std::string_view text) {
  detail::write(stderr, text);
}

} // namespace vexlo::console
