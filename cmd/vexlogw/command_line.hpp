// The command line: our own small flag parser and the root command.
//
// Syntax: long flags "--name value" or "--name=value"; switches "--name" or
// "--name=<bool>"; the help flag also as "-h" (one-letter flags may be
// clustered, "-hh"); "--" ends the flags; every other argument is collected
// and handed to the action. Flag values go straight into the bound `flagCfg`.
//
// `execute` runs, in order: the parser, the help flag (help on `out`, then
// success), the pre-action (the checks), the action. The first failure is
// written to `err` as "Error: <text>", the usage text, and returned.
#pragma once

#include "cmd/vexlogw/flags.hpp"
#include "pkg/base/error.hpp"

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo {

struct Command;

/// The action: runs with the command and its non-flag arguments; returns only
/// when serving has ended.
using Action = std::function<Status(const Command&, const std::vector<std::string>&)>;

/// The root command `vexlogw`: its texts, the flag values it writes, its
/// pre-action and its action. It has no subcommands.
struct Command {
  /// The command's name, shown in the usage line and the help flag's text.
  std::string name;
  /// One-line description.
  std::string short_text;
  /// The help output's first part (trailing line breaks are dropped there).
  std::string long_text;
  /// Where the parser writes the flag values.
  flagCfg* flags = nullptr;
  /// The settings record the pre-action fills.
  Configuration* config = nullptr;
  /// The flag values when the command was built: the help's defaults, and the
  /// list that the first `--forward` replaces.
  flagCfg defaults;
  /// Runs after parsing, before `action` (the checks).
  Action pre_action;
  /// Runs last; returns only when serving has ended.
  Action action;

  /// Parses `args` (without the program name); on the help flag prints help to
  /// `out` and returns success without running the checks or the action; on a
  /// parser, check or action error writes to `err`: "Error: " + text + "\n",
  /// then the usage text + "\n", and returns the error.
  Status execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const;

  /// "Usage:\n  <name> [flags]\n\nFlags:\n" and the flag lines, without a final line break.
  [[nodiscard]] std::string usage_text() const;

  /// The long text without its trailing line breaks, "\n\n", then the usage text.
  [[nodiscard]] std::string help_text() const;
};

/// The root command with the four flags bound to `flags` (their current values
/// as defaults), the pre-action `validateAndMapFlags` bound to `flags` and
/// `config`, and `action`.
[[nodiscard]] Command newRootCmd(flagCfg& flags, Configuration& config, Action action);

/// The usage text of the root command built from default flag values.
[[nodiscard]] std::string usage_text();

/// The help output of the root command built from default flag values.
[[nodiscard]] std::string help_text();

/// The first record of `text` read as comma-separated values: fields split at
/// ",", a field that starts with '"' runs to the matching quote (a doubled
/// quote inside stands for one, commas and line breaks are kept), spaces are
/// part of fields, empty lines before the record are skipped. Empty `text`
/// gives no fields. Fails on a stray or missing quote, or on no record.
[[nodiscard]] Result<std::vector<std::string>> read_csv_record(std::string_view text);

/// `fields` written as one record of comma-separated values, without a line
/// break: a field is quoted when it holds a comma, a quote or a line break,
/// begins with a space, or is `\.`.
[[nodiscard]] std::string write_csv_record(const std::vector<std::string>& fields);

} // namespace vexlo
