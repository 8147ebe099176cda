// UTF-8 <-> UTF-16 and the system's message texts, for the Windows process
// runner and script file.
#pragma once

#include <string>
#include <string_view>

#include <windows.h>

namespace vexlo::platform::win {

/// `text` (UTF-8) as UTF-16; invalid bytes become U+FFFD.
inline std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

/// `text` (UTF-16) as UTF-8; lone surrogates become U+FFFD.
inline std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

/// The system's message for `code`: US English where it has one, else in
/// the system's language, without the line end; "winapi error #<code>" when
/// it has none.
inline std::string system_message(DWORD code) {
  const DWORD flags =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  wchar_t buffer[512];
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           buffer, 512, nullptr);
  if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, buffer, 512, nullptr);
  if (n == 0) return "winapi error #" + std::to_string(code);
  std::wstring_view text(buffer, n);
  // The width mask turns the message's line ends into blanks.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  return narrow(text);
}

} // namespace vexlo::platform::win
