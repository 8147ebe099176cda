// The process from its arguments to its end: the root command and its action.
#pragma once

#include "cmd/vexlogw/command_line.hpp"
#include "pkg/base/error.hpp"

#include <string>
#include <vector>

namespace vexlo {

/// Builds the root command from `flags` and `config` and runs it with `args`
/// (the process arguments without the program name).
Status execute(const std::vector<std::string>& args);

/// The action: banner, backend set-up, signal task, then serving HTTP on
/// 127.0.0.1 until serving fails. Returns only then, with that failure.
Status run(const Command& cmd, const std::vector<std::string>& args);

} // namespace vexlo
