// The pure rules behind the process runners: program lookup along PATH,
// Windows command-line quoting, exit status texts and Windows path handling.
// Kept apart from the system calls so that Linux tests cover the Windows
// rules too.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::platform {

/// How a system spells its search path.
struct PathRules {
  char list_separator;       ///< between PATH entries: ';' or ':'
  bool windows;              ///< drive letters, "\" separators, current directory searched
  std::string_view variable; ///< how error texts name the variable: "%PATH%" or "$PATH"
};

inline constexpr PathRules windows_path_rules{';', true, "%PATH%"};
inline constexpr PathRules posix_path_rules{':', false, "$PATH"};

/// A program's path, or why there is none.
struct ProgramLookup {
  std::string path;  ///< absolute path of the program found
  std::string error; ///< set when nothing may be run
};

/// Finds `name` along `path_value`: entries in order, empty ones skipped,
/// the first absolute entry holding a file of that name (`is_program` says
/// which exist) wins. A match only in the current directory (which Windows
/// searches first) or under a relative entry is refused with its own error.
[[nodiscard]] ProgramLookup find_program(std::string_view name, std::string_view path_value,
                                         const PathRules& rules,
                                         const std::function<bool(const std::string&)>& is_program);

/// True for "C:\dir", "C:/dir" and "\\server\share" forms.
[[nodiscard]] bool is_absolute_windows_path(std::string_view path) noexcept;

/// One argument quoted so that the C run time's parser gives it back as is.
[[nodiscard]] std::string quote_windows_argument(std::string_view arg);

/// `program` and `args`, each quoted, joined by single blanks.
[[nodiscard]] std::string windows_command_line(std::string_view program,
                                               const std::vector<std::string>& args);

/// The C run time's splitting of a command line into arguments, program
/// name included; the inverse of `windows_command_line`.
[[nodiscard]] std::vector<std::string> parse_windows_command_line(std::string_view line);

/// "exit status 3"; codes of 65536 and more (Windows status codes) in
/// hexadecimal, "exit status 0xc000013a".
[[nodiscard]] std::string exit_status_text(std::uint32_t code);

/// The temporary directory as the system gave it, without its trailing
/// backslash unless it is a drive root ("C:\").
[[nodiscard]] std::string windows_temp_directory(std::string_view reported);

/// `path` with "/" as "\", doubled separators collapsed and "." and ".."
/// parts resolved, keeping its drive or UNC share in front.
[[nodiscard]] std::string clean_windows_path(std::string_view path);

/// Calls a system function of the "fill this buffer of `size` units, or
/// tell me the size you need" kind, starting at 260 units and growing to the
/// size asked for. `call(buffer, size)` returns the units written without the
/// terminator, the size needed when the buffer was too small, or 0 on
/// failure. Gives up after a few rounds in case the answer keeps growing.
template <class Char, class Call>
std::optional<std::basic_string<Char>> read_growing_buffer(Call call) {
  std::basic_string<Char> buffer(260, Char{});
  for (int round = 0; round < 4; ++round) {
    const auto n = static_cast<std::size_t>(call(buffer.data(), buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.assign(n + 1, Char{});
  }
  return std::nullopt;
}

} // namespace vexlo::platform
