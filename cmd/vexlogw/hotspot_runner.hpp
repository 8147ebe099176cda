// The hotspot script runner: writes the hotspot script for this system,
// runs it, and turns its one result line into an output and an error.
//
// Windows: "qarn-gateway-hotspot.ps1" in the temporary directory, run by
// powershell.exe with -Action, -Ssid and -Pass on its command line.
// Linux: "qarn-gateway-hotspot.sh" in a directory private to the user, run
// as `sh <script> <action>` and driving NetworkManager's nmcli. Arguments of
// a process are readable by every local user there, so the name and the
// passphrase travel in the environment (VEXLO_HOTSPOT_SSID,
// VEXLO_HOTSPOT_PASS) instead, and the script gives the passphrase to nmcli
// on its standard input.
//
// Either script prints one line: "OK|..." or "ERR|<text>". A run that
// exceeds `hotspot_time_limit` is ended and reported as failed, so a hung
// script cannot hold the hotspot lock for good.
#pragma once

#include "cmd/vexlogw/hotspot.hpp"
#include "pkg/platform/process_runner.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vexlo {

/// How long one run may take: generous, since switching Wi-Fi can take
/// several seconds per step.
inline constexpr std::chrono::seconds hotspot_time_limit{120};

/// The PowerShell script, byte for byte (ASCII, LF line ends, no BOM).
extern const std::string_view hotspot_script_ps1;
/// The POSIX sh script for NetworkManager.
extern const std::string_view hotspot_script_sh;

/// Runs the hotspot script of this system with an action ("start",
/// "restore-on", "restore-off" or "status"), a network name and a
/// passphrase. Blocks until the run has ended.
ScriptResult runHotspotScript(std::string_view action, std::string_view ssid,
                              std::string_view pass);

/// Turns a run's raw output and failure into its result: the output trimmed
/// of White_Space; the run's error if it failed, else an error with the text
/// after "ERR|" if the output begins with it.
[[nodiscard]] ScriptResult classify_script_output(std::string_view raw,
                                                  const std::optional<std::string>& run_error);

/// The PowerShell process for one run of the script at `script_path`.
[[nodiscard]] platform::ProcessSpec powershell_process(const std::string& script_path,
                                                       std::string_view action,
                                                       std::string_view ssid,
                                                       std::string_view pass);

/// The sh process for one run of the script at `script_path`; the name and
/// passphrase are only in its environment.
[[nodiscard]] platform::ProcessSpec sh_process(const std::string& script_path,
                                               std::string_view action, std::string_view ssid,
                                               std::string_view pass);

} // namespace vexlo
