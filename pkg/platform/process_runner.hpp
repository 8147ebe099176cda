// Starting a program found along PATH and collecting what it prints.
//
// The program runs with no input (the null device), its standard output and
// standard error joined into one stream in the order written, and, on
// Windows, a hidden window. Its whole process group (Linux) or job
// (Windows) is ended when it runs past its time limit, so a descendant that
// keeps the output open cannot hold the caller either.
//
// The program is looked up only in the absolute directories of PATH: a file
// of that name in the current directory or under a relative PATH entry is
// never run, since whoever controls that directory would choose the program.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexlo::platform {

/// What to run.
struct ProcessSpec {
  std::string program;           ///< file name looked up along PATH
  std::vector<std::string> args; ///< the arguments after the program's name
  /// Variables added to (or replacing those of) the caller's environment.
  /// Linux only: the Windows runner refuses a spec that has any.
  std::vector<std::pair<std::string, std::string>> environment;
  std::chrono::milliseconds time_limit{120'000}; ///< the run is ended after this
};

/// What a run gave.
struct ProcessResult {
  std::string output;               ///< combined output as far as it came, untrimmed
  std::optional<std::string> error; ///< why the run failed; none for exit code 0
};

/// Runs `spec` to its end and blocks meanwhile. Never throws.
[[nodiscard]] ProcessResult run_process(const ProcessSpec& spec);

/// The largest output kept; more is read and dropped, so a chatty program
/// cannot fill the caller's memory.
inline constexpr std::size_t max_process_output = 64 * 1024;

} // namespace vexlo::platform
