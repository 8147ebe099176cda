/*
 * Holds pure string rules for the process runners, with no system calls. find_program walks a PATH
 * value, asks the is_program callback which candidates exist, and returns an absolute match or an
 * error text. quote_windows_argument and windows_command_line build a Windows command line, and
 * parse_windows_command_line splits one back by the same backslash and quote rules.
 * exit_status_text, windows_temp_directory and clean_windows_path only reformat the values they
 * are given.
 */
#include "pkg/platform/process_runner_rules.hpp"

namespace vexlo::platform {

namespace {

// ASCII letters only; used to recognise drive letters.
bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// dir must not be empty, since back() is read; find_program skips empty entries first. "C:\bin"
// and "git" give "C:\bin\git", and "/usr/bin/" and "ls" give "/usr/bin/ls".
std::string join_dir(std::string_view dir, std::string_view name, char separator) {
  std::string out(dir);
  if (out.back() != separator && !(separator == '\\' && out.back() == '/')) out += separator;
  out += name;
  return out;
}

} // namespace

// "C:dir" is drive-relative and fails the separator test; a single leading "\" is rooted but not
// absolute.
bool is_absolute_windows_path(std::string_view path) noexcept {
  if (path.size() >= 3 && is_letter(path[0]) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/')) {
    return true;
  }
  return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') &&
         (path[1] == '\\' || path[1] == '/');
}

ProgramLookup find_program(std::string_view name, std::string_view path_value,
                           const PathRules& rules,
                           const std::function<bool(const std::string&)>& is_program) {
  const char separator = rules.windows ? '\\' : '/';
  // Windows looks in the current directory before PATH; such a file is only
  // ever reported, never run.
  bool relative_match = rules.windows && is_program(std::string(name));
  // "/bin::./x" yields the entries "/bin", "" and "./x"; the empty one is skipped.
  while (!path_value.empty()) {
    const auto end = path_value.find(rules.list_separator);
    const std::string_view dir = path_value.substr(0, end);
    // With no separator left, the view is emptied so the loop ends after the last entry.
    path_value = end == std::string_view::npos ? std::string_view{} : path_value.substr(end + 1);
    if (dir.empty()) continue;
    std::string candidate = join_dir(dir, name, separator);
    if (!is_program(candidate)) continue;
    const bool absolute = rules.windows ? is_absolute_windows_path(dir) : dir.front() == '/';
    if (absolute) return {std::move(candidate), {}};
    // The search continues, so a later absolute entry still wins over an earlier relative match.
    relative_match = true;
  }
  std::string error = "exec: \"";
  error += name;
  error += "\": ";
  if (relative_match) {
    error += "cannot run executable found relative to current directory";
  } else {
    error += "executable file not found in ";
    error += rules.variable;
  }
  return {{}, std::move(error)};
}

std::string quote_windows_argument(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool blank = arg.find_first_of(" \t") != std::string_view::npos;
  const bool special = arg.find_first_of("\"\\") != std::string_view::npos;
  std::string out;
  // An argument with no quote or backslash is copied as is, wrapped in quotes only for blanks: a b
  // becomes "a b".
  if (!special) {
    if (blank) out += '"';
    out += arg;
    if (blank) out += '"';
    return out;
  }
  if (blank) out += '"';
  std::size_t backslashes = 0;
  // Only backslashes before a quote, or before the closing quote, are doubled. For example, a\"b
  // becomes a\\\"b: one backslash doubled, then an escaped quote.
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // The backslashes before a quote are doubled, then the quote escaped.
      out.append(backslashes, '\\');
      out += '\\';
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out += c;
  }
  if (blank) {
    // Trailing backslashes would otherwise escape the closing quote.
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line = quote_windows_argument(program);
  for (const auto& arg : args) {
    line += ' ';
    line += quote_windows_argument(arg);
  }
  return line;
}

std::vector<std::string> parse_windows_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  // The program name knows no escapes: quotes only group.
  {
    std::string name;
    bool quoted = false;
    // Here a quote toggles grouping and is dropped, and a backslash is an ordinary character.
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (c == ' ' || c == '\t')) {
        break;
      } else {
        name += c;
      }
    }
    args.push_back(std::move(name));
  }
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      // Before a quote, 2n backslashes give n and the quote toggles grouping; 2n+1 give n and a
      // literal quote. Elsewhere they are kept: a\\\"b gives a\"b.
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\')
          ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes, a doubled quote gives one literal quote and grouping stays on.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    // Also pushed when only quotes were read, so "" yields an empty argument.
    args.push_back(std::move(arg));
  }
  return args;
}

std::string exit_status_text(std::uint32_t code) {
  std::string out = "exit status ";
  if (code < 65536) {
    out += std::to_string(code);
    return out;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  // Lowercase and unpadded: 0xC000013A gives "c000013a". Code 0 never gets here.
  for (std::uint32_t v = code; v != 0; v >>= 4)
    hex.insert(hex.begin(), digits[v & 0xF]);
  out += "0x";
  out += hex;
  return out;
}

std::string windows_temp_directory(std::string_view reported) {
  // "C:\" is kept whole, and "C:\Temp\" becomes "C:\Temp".
  const bool drive_root = reported.size() == 3 && is_letter(reported[0]) && reported[1] == ':';
  if (!drive_root && !reported.empty() && reported.back() == '\\') reported.remove_suffix(1);
  return std::string(reported);
}

std::string clean_windows_path(std::string_view path) {
  std::string s(path);
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  std::size_t volume = 0;
  if (s.size() >= 2 && is_letter(s[0]) && s[1] == ':') {
    volume = 2;
  } else if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') {
    // "\\server\share" is one unit; ".." never climbs above it.
    const auto server_end = s.find('\\', 2);
    const auto share_end =
        server_end == std::string::npos ? std::string::npos : s.find('\\', server_end + 1);
    // "\\srv\share\a" keeps "\\srv\share" as its volume; "\\srv" alone is taken whole.
    volume = share_end == std::string::npos ? s.size() : share_end;
  }
  std::string out = s.substr(0, volume);
  const std::string_view rest = std::string_view(s).substr(volume);
  const bool rooted = !rest.empty() && rest.front() == '\\';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The <= test takes the part after the last separator; start passes the size only after that.
  while (start <= rest.size()) {
    auto end = rest.find('\\', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // ".." removes the previous real part. On a rooted path it is dropped at the root; on a
    // relative one it is kept, so "a\..\.." gives "..".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (rooted) out += '\\';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  // An empty result becomes ".", and a bare drive such as "C:" becomes "C:."; "C:\" keeps its root
  // and gets no dot.
  if (out.empty() || (out.size() == volume && !rooted && volume == 2)) out += '.';
  return out;
}

} // namespace vexlo::platform
