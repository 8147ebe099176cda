// Where the hotspot script is written before each run.
//
// Windows: the user's temporary directory, as the system names it. Linux:
// a directory private to the user (mode 0700): under $XDG_RUNTIME_DIR when
// that is set, else a per-user directory under $TMPDIR or /tmp. Because /tmp
// is shared there, the directory must be ours and closed to others, and
// neither it nor the file is reached through a symbolic link; otherwise
// nothing is written and nothing runs.
#pragma once

#include <string>
#include <string_view>

namespace vexlo::platform {

/// The path written, or the error that kept it from being written.
struct ScriptFile {
  std::string path;  ///< where the script now is
  std::string error; ///< "open <path>: <reason>", "write ...", "close ..."
};

/// Writes `content` anew as `file_name` (created or truncated, owner read
/// and write), replacing any earlier or edited copy.
[[nodiscard]] ScriptFile write_hotspot_script(std::string_view file_name, std::string_view content);

} // namespace vexlo::platform
