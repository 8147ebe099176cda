/*
 * Parses the vexlogw command line and renders its usage and help texts, with a small
 * comma-separated-values reader and writer for --forward. execute builds the flag table from the
 * command's defaults and walks the arguments with parse_args. Each value is stored straight into
 * the command's flagCfg through the flag's setter. execute then either prints help or runs
 * pre_action and action in that order. Any failure prints "Error: ", the message and the usage
 * text to the error stream, and the failure is returned.
 */
#include "cmd/vexlogw/command_line.hpp"

#include "cmd/vexlogw/build_info.hpp"
#include "pkg/base/text.hpp"

#include <algorithm>
#include <optional>
#include <ostream>
#include <utility>

namespace vexlo {

namespace {

// ---------------------------------------------------------------------------
// Comma-separated values
// ---------------------------------------------------------------------------

/// Reads `text` line by line: each line keeps its "\n" ("\r\n" becomes "\n";
/// a "\r" right before the end of the text is dropped).
class LineReader {
public:
  explicit LineReader(std::string_view text) : rest_(text) {}

  /// The next line, or nothing at the end of the text.
  std::optional<std::string> next() {
    // Counted before the end check, so the number also grows on a call that returns nothing.
    ++line_number_;
    if (rest_.empty()) return std::nullopt;
    const auto nl = rest_.find('\n');
    std::string line(rest_.substr(0, nl == std::string_view::npos ? rest_.size() : nl + 1));
    rest_.remove_prefix(line.size());
    // Only the text's last line can lack a "\n"; the line is not empty here because rest_ was not.
    // For "a\r\nb\r" the reader yields "a\n", then "b".
    if (nl == std::string_view::npos && line.back() == '\r') line.pop_back();
    if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') {
      line.erase(line.size() - 2, 1);
    }
    return line;
  }

  /// The 1-based number of the line last asked for.
  [[nodiscard]] int line_number() const { return line_number_; }

private:
  std::string_view rest_;
  int line_number_ = 0;
};

// 1 when the line ends in "\n", else 0: the length of its line break once LineReader has
// normalized it.
std::size_t length_nl(std::string_view line) {
  return !line.empty() && line.back() == '\n' ? 1 : 0;
}

Error csv_error(int record_line, int line, std::size_t column, std::string_view what) {
  std::string text;
  if (record_line != line) {
    text = "record on line " + std::to_string(record_line) + "; parse error on line " +
           std::to_string(line);
  } else {
    text = "parse error on line " + std::to_string(line);
  }
  return Error(text + ", column " + std::to_string(column) + ": " + std::string(what));
}

constexpr std::string_view bare_quote = "bare \" in non-quoted field";
constexpr std::string_view bad_quote = "extraneous or missing \" in quoted-field";

// ---------------------------------------------------------------------------
// Flags
// ---------------------------------------------------------------------------

/// What one `execute` learns while parsing.
struct ParseState {
  flagCfg& target;
  // Set by the first --forward, so that one replaces the default list and any later --forward
  // appends to it.
  bool forward_seen = false;
  bool help = false;
  // Arguments that are not flags, in order, including everything after "--".
  std::vector<std::string> args;
};

/// Stores one value; fails with the value parser's own text.
using Setter = Status (*)(ParseState&, std::string_view);

/// One registered flag.
struct FlagDef {
  std::string_view name;
  char shorthand = 0;         ///< one-letter form, 0 for none
  std::string_view type_word; ///< shown after the name; empty for switches
  std::string usage;
  std::string default_text; ///< the default in its usual text form
  // When true, the help line shows no "(default ...)".
  bool default_is_zero = true;
  bool quote_default = false; ///< texts show their default in quotes
  bool is_switch = false;     ///< takes no separate argument
  Setter set = nullptr;
};

// Each value is read as one CSV record, so "--forward a,b --forward c" gives a, b, c. An empty
// value yields no fields, so a first "--forward=" empties the list.
Status set_forward(ParseState& st, std::string_view value) {
  auto fields = read_csv_record(value);
  if (!fields) return fields.error();
  auto& list = st.target.forwardList;
  if (!st.forward_seen) {
    list = std::move(*fields);
  } else {
    list.insert(list.end(), fields->begin(), fields->end());
  }
  st.forward_seen = true;
  return {};
}

Status set_listen_port(ParseState& st, std::string_view value) {
  // A parse error is returned unchanged; set_value adds the flag's name to it.
  auto port = parse_int64(value, 0);
  if (!port) return port.error();
  st.target.listenPort = *port;
  return {};
}

Status set_capture_file(ParseState& st, std::string_view value) {
  st.target.captureFile = value;
  return {};
}

Status set_bridge(ParseState& st, std::string_view value) {
  auto on = parse_bool(value);
  if (!on) return on.error();
  st.target.bridge = *on;
  return {};
}

Status set_help(ParseState& st, std::string_view value) {
  auto on = parse_bool(value);
  if (!on) return on.error();
  st.help = *on;
  return {};
}

std::string bool_text(bool value) {
  return value ? "true" : "false";
}

/// The flags of `cmd`, sorted by name (the help flag included).
std::vector<FlagDef> flag_defs(const Command& cmd) {
  // Defaults come from the copy taken when the command was made, not from the flags being filled.
  // Usage printed after a failed parse therefore still shows the starting values.
  const flagCfg& d = cmd.defaults;
  std::vector<FlagDef> defs;
  defs.push_back({"forward", 0, "strings",
                  "forward port to the simulator. Format: "
                  "[udp:]localPort:remoteAddress:remotePort tuples",
                  "[" + write_csv_record(d.forwardList) + "]", d.forwardList.empty(), false, false,
                  set_forward});
  defs.push_back({"listenPort", 0, "int", "listening port (on localhost)",
                  std::to_string(d.listenPort), d.listenPort == 0, false, false, set_listen_port});
  defs.push_back({"captureFile", 0, "string", "packet capture (PCAP) file name (for debugging)",
                  d.captureFile, d.captureFile.empty(), true, false, set_capture_file});
  defs.push_back({"bridge", 0, "", "use bridge mode (experimental, see docs)", bool_text(d.bridge),
                  !d.bridge, false, true, set_bridge});
  defs.push_back({"help", 'h', "", "help for " + cmd.name, "false", true, false, true, set_help});
  // Sorting by name gives bridge, captureFile, forward, help, listenPort, which is also the order
  // of the help lines.
  std::sort(defs.begin(), defs.end(),
            [](const FlagDef& a, const FlagDef& b) { return a.name < b.name; });
  return defs;
}

const FlagDef* find_long(const std::vector<FlagDef>& defs, std::string_view name) {
  for (const FlagDef& def : defs) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

const FlagDef* find_short(const std::vector<FlagDef>& defs, char c) {
  for (const FlagDef& def : defs) {
    // The shorthand != 0 test keeps a NUL character from matching the flags that have no short
    // form.
    if (def.shorthand != 0 && def.shorthand == c) return &def;
  }
  return nullptr;
}

/// Stores `value` in `def`'s field, wrapping a value parser error.
Status set_value(const FlagDef& def, ParseState& st, std::string_view value) {
  // In the wrapped message the help flag appears as "-h, --help" and every other flag as "--name".
  Status stored = def.set(st, value);
  if (stored) return stored;
  std::string shown;
  if (def.shorthand != 0) {
    shown = std::string("-") + def.shorthand + ", --" + std::string(def.name);
  } else {
    shown = "--" + std::string(def.name);
  }
  return Error("invalid argument " + quote_text(value) + " for " + quote_text(shown) +
               " flag: " + stored.error().text());
}

/// Parses "--name[=value]"; `next` is the index of the argument after it.
Status parse_long(const std::vector<FlagDef>& defs, const std::vector<std::string>& args,
                  std::size_t& next, ParseState& st) {
  const std::string& arg = args[next - 1];
  const std::string_view body = std::string_view(arg).substr(2);
  // Rejects "--", "---x" and "--=x" forms here. next already points past this argument, so taking
  // a separate value advances it once more.
  if (body.empty() || body[0] == '-' || body[0] == '=') return Error("bad flag syntax: " + arg);
  const auto eq = body.find('=');
  const std::string_view name = body.substr(0, eq);
  const FlagDef* def = find_long(defs, name);
  if (def == nullptr) return Error("unknown flag: --" + std::string(name));

  std::string_view value;
  if (eq != std::string_view::npos) {
    value = body.substr(eq + 1);
  } else if (def->is_switch) {
    value = "true";
  } else if (next < args.size()) {
    value = args[next++];
  } else {
    return Error("flag needs an argument: " + arg);
  }
  return set_value(*def, st, value);
}

/// Parses a cluster of one-letter flags "-abc"; a flag with a value ends the
/// cluster ("-f=value", "-fvalue", or the next argument).
Status parse_short(const std::vector<FlagDef>& defs, const std::vector<std::string>& args,
                   std::size_t& next, ParseState& st) {
  std::string_view cluster = std::string_view(args[next - 1]).substr(1);
  while (!cluster.empty()) {
    const char c = cluster[0];
    const std::string shown = quote_char(static_cast<unsigned char>(c));
    const FlagDef* def = find_short(defs, c);
    if (def == nullptr) {
      return Error("unknown shorthand flag: " + shown + " in -" + std::string(cluster));
    }
    std::string_view value;
    std::string_view rest = cluster.substr(1);
    // For "-h=false" the cluster is "h=false": it is longer than 2 with '=' second, so the value
    // is "false" and the cluster ends. A switch without '=' lets the loop go on with the next
    // letter.
    if (cluster.size() > 2 && cluster[1] == '=') {
      value = cluster.substr(2);
      rest = {};
    } else if (def->is_switch) {
      value = "true";
    } else if (cluster.size() > 1) {
      value = cluster.substr(1);
      rest = {};
    } else if (next < args.size()) {
      value = args[next++];
    } else {
      return Error("flag needs an argument: " + shown + " in -" + std::string(cluster));
    }
    if (Status stored = set_value(*def, st, value); !stored) return stored;
    cluster = rest;
  }
  return {};
}

Status parse_args(const std::vector<FlagDef>& defs, const std::vector<std::string>& args,
                  ParseState& st) {
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next++];
    // A lone "-" and any argument not starting with '-' are positional; parsing stops at the first
    // flag that fails.
    if (arg.size() < 2 || arg[0] != '-') {
      st.args.push_back(arg);
      continue;
    }
    Status parsed;
    if (arg[1] == '-') {
      // A bare "--" ends flag parsing: every later argument is positional, even one starting with
      // '-'.
      if (arg.size() == 2) {
        st.args.insert(st.args.end(), args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
        return {};
      }
      parsed = parse_long(defs, args, next, st);
    } else {
      parsed = parse_short(defs, args, next, st);
    }
    if (!parsed) return parsed;
  }
  return {};
}

/// `text` without its trailing white space.
std::string trim_trailing_space(std::string text) {
  while (!text.empty() &&
         std::string_view(" \t\n\v\f\r").find(text.back()) != std::string_view::npos) {
    text.pop_back();
  }
  return text;
}

/// The flag lines: "  -h, --help" or "      --name", the type word, then the
/// help text in one column two places right of the longest left part.
std::string flag_lines(const std::vector<FlagDef>& defs) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t widest = 0;
  for (const FlagDef& def : defs) {
    std::string left = def.shorthand != 0
                           ? std::string("  -") + def.shorthand + ", --" + std::string(def.name)
                           : "      --" + std::string(def.name);
    if (!def.type_word.empty()) left += " " + std::string(def.type_word);
    std::string right = def.usage;
    if (!def.default_is_zero) {
      right += " (default " +
               (def.quote_default ? quote_text(def.default_text) : def.default_text) + ")";
    }
    widest = std::max(widest, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  // Each left part is padded to widest + 3 characters. With the flags of flag_defs the widest is "
  // --captureFile string" at 26 characters, so help texts start at the 30th character.
  const std::string indent(widest + 3, ' ');
  std::string out;
  for (const auto& [left, right] : lines) {
    out += left;
    out.append(widest + 3 - left.size(), ' ');
    // A help text of several lines keeps its column.
    for (const char c : right) {
      out += c;
      if (c == '\n') out += indent;
    }
    out += '\n';
  }
  // Also drops the line break after the last flag line.
  return trim_trailing_space(std::move(out));
}

} // namespace

// Reads only the first record: empty lines before it are skipped, and text after its last line is
// ignored. Empty text gives no fields, while text made only of line breaks fails with "EOF".
Result<std::vector<std::string>> read_csv_record(std::string_view text) {
  if (text.empty()) return std::vector<std::string>{};
  LineReader reader(text);

  // Skip empty lines before the record.
  std::optional<std::string> line;
  for (;;) {
    line = reader.next();
    if (!line) return Error("EOF");
    if (line->size() != length_nl(*line)) break;
  }

  std::vector<std::string> fields;
  const int record_line = reader.line_number();
  int line_number = record_line;
  std::size_t column = 1;
  std::string_view rest = *line;
  for (;;) {
    // A trailing comma ends in an empty field: "a," gives "a" and "".
    if (rest.empty() || rest[0] != '"') {
      // Unquoted field: up to the next comma or the end of the line.
      const auto comma = rest.find(',');
      std::string_view field = rest.substr(0, comma);
      if (comma == std::string_view::npos) field.remove_suffix(length_nl(field));
      // A quote inside an unquoted field fails; in ab"c it is reported at column 3.
      if (const auto quote = field.find('"'); quote != std::string_view::npos) {
        return csv_error(record_line, reader.line_number(), column + quote, bare_quote);
      }
      fields.emplace_back(field);
      if (comma == std::string_view::npos) return fields;
      rest.remove_prefix(comma + 1);
      column += comma + 1;
      continue;
    }
    // Quoted field: may run over several lines.
    std::string field;
    rest.remove_prefix(1);
    column += 1;
    for (;;) {
      const auto quote = rest.find('"');
      if (quote != std::string_view::npos) {
        field.append(rest.substr(0, quote));
        rest.remove_prefix(quote + 1);
        column += quote + 1;
        // Two quotes in a row stand for one, so the quoted field "b""c" gives b"c.
        if (!rest.empty() && rest[0] == '"') {
          field += '"';
          rest.remove_prefix(1);
          column += 1;
        } else if (!rest.empty() && rest[0] == ',') {
          rest.remove_prefix(1);
          column += 1;
          fields.push_back(std::move(field));
          break;
        } else if (length_nl(rest) == rest.size()) {
          fields.push_back(std::move(field));
          return fields;
        } else {
          return csv_error(record_line, reader.line_number(), column - 1, bad_quote);
        }
      } else if (!rest.empty()) {
        field.append(rest);
        column += rest.size();
        line = reader.next();
        rest = line ? std::string_view(*line) : std::string_view();
        if (!rest.empty()) {
          ++line_number;
          column = 1;
        }
      } else {
        // The text ended while still inside quotes.
        return csv_error(record_line, line_number, column, bad_quote);
      }
    }
  }
}

// Quotes a field that holds a comma, quote, CR or LF, starts with white space, or is exactly \.,
// doubling any quotes inside it. ["a b", " x", "q\"r"] gives a b," x","q""r". An empty field stays
// bare, so [""] and [] both give an empty text.
std::string write_csv_record(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& field = fields[i];
    const bool quoted = !field.empty() &&
                        (field == "\\." || field.find_first_of(",\"\r\n") != std::string::npos ||
                         std::string_view(" \t\n\v\f\r").find(field[0]) != std::string_view::npos);
    if (!quoted) {
      out += field;
      continue;
    }
    out += '"';
    for (const char c : field) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

Status Command::execute(const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) const {
  // Prints the error and the full usage text to err, then hands the same status back to the
  // caller.
  const auto fail = [&](const Status& status) {
    err << "Error: " << status.error().text() << "\n" << usage_text() << "\n";
    err.flush();
    return status;
  };

  const std::vector<FlagDef> defs = flag_defs(*this);
  // Values land directly in *flags, so a failing parse leaves in place the flags set before the
  // failure.
  ParseState st{*flags, false, false, {}};
  if (Status parsed = parse_args(defs, args, st); !parsed) return fail(parsed);
  // Help wins: it is printed to out and neither pre_action nor action runs, even when other flags
  // were given with it.
  if (st.help) {
    out << help_text();
    out.flush();
    return {};
  }
  if (pre_action) {
    if (Status checked = pre_action(*this, st.args); !checked) return fail(checked);
  }
  if (action) {
    if (Status done = action(*this, st.args); !done) return fail(done);
  }
  return {};
}

// For the root command this reads "Usage:", "  vexlogw [flags]", an empty line, "Flags:", then the
// flag lines.
std::string Command::usage_text() const {
  return "Usage:\n  " + name + " [flags]\n\nFlags:\n" + flag_lines(flag_defs(*this));
}

std::string Command::help_text() const {
  // The long text is preferred. For the root command it begins with "\n", so help opens with an
  // empty line.
  const std::string& text = long_text.empty() ? short_text : long_text;
  return trim_trailing_space(text) + "\n\n" + usage_text();
}

Command newRootCmd(flagCfg& flags, Configuration& config, Action action) {
  Command cmd;
  cmd.name = "vexlogw";
  cmd.short_text = "vexlo IoT Gateway (ver:" + std::string(version) + ")";
  cmd.long_text = "\nvexlo IoT Gateway (ver:" + std::string(version) +
                  ")\n\n\tConnect your Vexlo simulated IoT Devices (e.g. ESP32) to you local "
                  "network!\n";
  cmd.flags = &flags;
  cmd.config = &config;
  // A copy of the flags as they are at this point; help and usage show these values as the
  // defaults.
  cmd.defaults = flags;
  // Captures flags and config by reference, so both must outlive the command.
  cmd.pre_action = [&flags, &config](const Command&, const std::vector<std::string>&) {
    return validateAndMapFlags(flags, config);
  };
  cmd.action = std::move(action);
  return cmd;
}

// Uses a throwaway command over default-constructed flags, so the defaults shown are flagCfg's
// own; no action is set.
std::string usage_text() {
  flagCfg values;
  Configuration cfg;
  return newRootCmd(values, cfg, nullptr).usage_text();
}

std::string help_text() {
  flagCfg values;
  Configuration cfg;
  return newRootCmd(values, cfg, nullptr).help_text();
}

} // namespace vexlo
