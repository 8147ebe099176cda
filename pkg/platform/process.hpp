// The running process, as the system names it.
#pragma once

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace vexlo::platform {

/// The id of this process.
inline long current_process_id() noexcept {
#ifdef _WIN32
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(::getpid());
#endif
}

} // namespace vexlo::platform
