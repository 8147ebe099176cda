// The levelled logging facility: one key=value line per entry on standard error.
//
// Entries carry a level, a message and fields (key/value texts). An entry
// whose level lies above the process-wide threshold is dropped before it is
// formatted; start-up sets the threshold to warning. A kept entry becomes one
// line, written in a single write under a lock, so entries from different
// threads never mix:
//
//   time="2024-05-01T10:00:00+02:00" level=error msg="dhcp: cannot assign ip" key=value
//
// time is local time in RFC 3339 form with seconds and the zone offset (Z for
// UTC); msg is left out when empty; the fields follow sorted by key. A value
// holding anything but ASCII letters, digits and - . _ / @ ^ + is written
// quoted (see `quote_text`), an empty value bare.
//
// Formatting is a pure function of the time point and the zone offset, so
// tests fix both; the output stream can be swapped for tests too.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::logging {

/// Severity, most severe first. An entry is kept when its level is at or
/// above (numerically at or below) the threshold.
enum class Level { panic, fatal, error, warning, info, debug, trace };

/// One field of an entry.
struct Field {
  /// The key, written as it stands.
  std::string key;
  /// The value, quoted when it needs to be.
  std::string value;
};

/// The fields of an entry, in any order.
using Fields = std::vector<Field>;

/// The level's word: "panic", "fatal", "error", "warning", "info", "debug", "trace".
[[nodiscard]] std::string_view level_text(Level level) noexcept;

/// Sets the process-wide threshold; entries of less severe levels are dropped.
/// The threshold is info until set.
void set_threshold(Level level) noexcept;

/// The process-wide threshold.
[[nodiscard]] Level threshold() noexcept;

/// True when an entry of `level` would be written.
[[nodiscard]] bool enabled(Level level) noexcept;

/// Sends the lines to `out` instead of standard error; nullptr restores
/// standard error. For tests; the stream must outlive its use.
void set_output(std::ostream* out);

/// Writes one entry, if `level` passes the threshold. Only writes: a panic or
/// fatal entry does not end anything.
void log(Level level, std::string_view msg, const Fields& fields = {});

/// An error-level entry.
inline void error(std::string_view msg, const Fields& fields = {}) {
  log(Level::error, msg, fields);
}

/// A warning-level entry.
inline void warning(std::string_view msg, const Fields& fields = {}) {
  log(Level::warning, msg, fields);
}

/// An info-level entry.
inline void info(std::string_view msg, const Fields& fields = {}) {
  log(Level::info, msg, fields);
}

/// A debug-level entry.
inline void debug(std::string_view msg, const Fields& fields = {}) {
  log(Level::debug, msg, fields);
}

/// A trace-level entry.
inline void trace(std::string_view msg, const Fields& fields = {}) {
  log(Level::trace, msg, fields);
}

/// True when `value` must be quoted: it holds a character other than ASCII
/// letters, digits, '-', '.', '_', '/', '@', '^' and '+'. An empty value does
/// not need quotes.
[[nodiscard]] bool needs_quoting(std::string_view value) noexcept;

/// `value` as it appears after "key=".
[[nodiscard]] std::string format_value(std::string_view value);

/// `t` as local time in RFC 3339 form with seconds ("2006-01-02T15:04:05+07:00",
/// "Z" for a zero offset), the local time being `t` + `utc_offset`.
[[nodiscard]] std::string format_time(std::chrono::system_clock::time_point t,
                                      std::chrono::seconds utc_offset);

/// The whole line of an entry, line break included. Fields named time, level
/// or msg are renamed fields.time, fields.level and fields.msg so that they
/// cannot be mistaken for the entry's own; of equal keys the last one wins.
[[nodiscard]] std::string format_line(std::chrono::system_clock::time_point t,
                                      std::chrono::seconds utc_offset, Level level,
                                      std::string_view msg, const Fields& fields);

/// `t` as "2006/01/02 15:04:05", the local time being `t` + `utc_offset`:
/// the prefix of plain lines.
[[nodiscard]] std::string format_plain_time(std::chrono::system_clock::time_point t,
                                            std::chrono::seconds utc_offset);

/// Writes "<date> <time> <text>" and a line break to standard error, outside
/// the levelled facility and so whatever its threshold.
void plain(std::string_view text);

/// The local zone's offset from UTC at `t`.
[[nodiscard]] std::chrono::seconds local_utc_offset(std::chrono::system_clock::time_point t);

} // namespace vexlo::logging
