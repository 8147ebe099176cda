/*
 * Formats and writes the levelled key=value lines and the plain timestamped lines. `log` checks
 * the entry against the atomic threshold, reads the clock and the local zone offset once, and
 * builds the whole line with `format_line` (which uses `format_time` and `format_value`). It then
 * hands the line to `write_line`, which writes it under `output_mutex` to the test stream or else
 * to the console's error output. The formatting functions take the time and offset as arguments
 * and touch no shared state, so tests can pass fixed values.
 */
#include "pkg/logging/log.hpp"

#include "pkg/base/console.hpp"
#include "pkg/base/text.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <ostream>

namespace vexlo::logging {

namespace {

// Atomic so any thread can change or read the threshold without taking the output lock.
std::atomic<Level> current_threshold{Level::info};

/// Guards `output` and keeps each line in one piece.
std::mutex output_mutex;
std::ostream* output = nullptr;

// Writes only the last two decimal digits of a non-negative value: 2024 / 100 gives "20", and 123
// would give "23".
void append_two_digits(std::string& out, long long value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

// Pairs are separated by one space; the first pair of a line gets none.
void append_key_value(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line += ' ';
  line += key;
  line += '=';
  line += format_value(value);
}

} // namespace

std::string_view level_text(Level level) noexcept {
  switch (level) {
  case Level::panic:
    return "panic";
  case Level::fatal:
    return "fatal";
  case Level::error:
    return "error";
  case Level::warning:
    return "warning";
  case Level::info:
    return "info";
  case Level::debug:
    return "debug";
  case Level::trace:
    return "trace";
  }
  return "unknown";
}

void set_threshold(Level level) noexcept {
  current_threshold.store(level);
}

Level threshold() noexcept {
  return current_threshold.load();
}

bool enabled(Level level) noexcept {
  // The enumerators count up from panic at 0 to trace at 6, so with threshold warning (3) an error
  // (2) passes and info (4) does not.
  return static_cast<int>(level) <= static_cast<int>(current_threshold.load());
}

void set_output(std::ostream* out) {
  std::lock_guard lock(output_mutex);
  output = out;
}

bool needs_quoting(std::string_view value) noexcept {
  for (const char c : value) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                       c == '+';
    // One character outside the set is enough; an empty value loops zero times and stays bare.
    if (!plain) return true;
  }
  return false;
}

std::string format_value(std::string_view value) {
  return needs_quoting(value) ? quote_text(value) : std::string(value);
}

std::string format_time(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  // Seconds are cut before the offset is added, and the day is found with floor so local times
  // before 1970 still land on the right date.
  const auto local = floor<seconds>(t) + utc_offset;
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss clock{local - day};

  std::string out;
  const int year = static_cast<int>(date.year());
  append_two_digits(out, year / 100);
  append_two_digits(out, year % 100);
  out += '-';
  append_two_digits(out, static_cast<unsigned>(date.month()));
  out += '-';
  append_two_digits(out, static_cast<unsigned>(date.day()));
  out += 'T';
  append_two_digits(out, clock.hours().count());
  out += ':';
  append_two_digits(out, clock.minutes().count());
  out += ':';
  append_two_digits(out, clock.seconds().count());

  // Whole minutes of offset, as RFC 3339 writes it; seconds are dropped.
  long long minutes = utc_offset.count() / 60;
  if (minutes == 0) {
    out += 'Z';
    return out;
  }
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  append_two_digits(out, minutes / 60);
  out += ':';
  append_two_digits(out, minutes % 60);
  return out;
}

std::string format_line(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset,
                        Level level, std::string_view msg, const Fields& fields) {
  // The map sorts the keys and, through insert_or_assign, keeps the last value of a repeated key;
  // its views point into `fields`, which outlives this call.
  std::map<std::string, std::string_view> sorted;
  for (const Field& field : fields) {
    const bool clashes = field.key == "time" || field.key == "level" || field.key == "msg";
    sorted.insert_or_assign(clashes ? "fields." + field.key : field.key, field.value);
  }

  std::string line;
  append_key_value(line, "time", format_time(t, utc_offset));
  append_key_value(line, "level", level_text(level));
  // time and level are always written; msg only when it is not empty.
  if (!msg.empty()) append_key_value(line, "msg", msg);
  for (const auto& [key, value] : sorted)
    append_key_value(line, key, value);
  line += '\n';
  return line;
}

std::chrono::seconds local_utc_offset(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const std::time_t when = system_clock::to_time_t(t);
  std::tm local{};
#ifdef _WIN32
  // When the conversion fails the offset is taken as zero, so the time is written as UTC.
  if (localtime_s(&local, &when) != 0) return seconds{0};
#else
  if (localtime_r(&when, &local) == nullptr) return seconds{0};
#endif
  // The broken-down local time read as if it were UTC, minus the instant.
  const sys_days day = year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday;
  const auto as_utc = day + hours{local.tm_hour} + minutes{local.tm_min} + seconds{local.tm_sec};
  // Example: for an instant at 08:00 UTC whose local time reads 10:00, the difference is 7200 s.
  return duration_cast<seconds>(as_utc - time_point_cast<seconds>(system_clock::from_time_t(when)));
}

std::string format_plain_time(std::chrono::system_clock::time_point t,
                              std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  const auto local = time_point_cast<seconds>(t) + utc_offset;
  const auto day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss time(local - day);
  // Four-digit years give 19 characters, well inside the buffer.
  char text[32];
  std::snprintf(text, sizeof text, "%04d/%02u/%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

namespace {

// One line in one write, so lines from different threads never mix.
void write_line(const std::string& line) {
  std::lock_guard lock(output_mutex);
  if (output != nullptr) {
    output->write(line.data(), static_cast<std::streamsize>(line.size()));
    output->flush();
  } else {
    // With no test stream set, the line goes to the console's error output.
    console::err(line);
  }
}

} // namespace

// Written whatever the threshold, since `enabled` is not consulted.
void plain(std::string_view text) {
  const auto now = std::chrono::system_clock::now();
  std::string line = format_plain_time(now, local_utc_offset(now));
  line += ' ';
  line += text;
  line += '\n';
  write_line(line);
}

void log(Level level, std::string_view msg, const Fields& fields) {
  if (!enabled(level)) return;
  const auto now = std::chrono::system_clock::now();
  // The clock is read once, so the offset is the one in force at the entry's own instant.
  write_line(format_line(now, local_utc_offset(now), level, msg, fields));
}

} // namespace vexlo::logging
