/*
 * Runs this platform's hotspot script. runHotspotScript writes the embedded script to a file and
 * builds the process with powershell_process or sh_process. It runs the process under
 * hotspot_time_limit and passes its output and failure to classify_script_output.
 */
#include "cmd/vexlogw/hotspot_runner.hpp"

#include "pkg/control/white_space.hpp"
#include "pkg/platform/hotspot_script_file.hpp"

namespace vexlo {

ScriptResult classify_script_output(std::string_view raw,
                                    const std::optional<std::string>& run_error) {
  // Trimming comes first, so white space before "ERR|" does not hide it; a run error takes
  // precedence and the output is kept as is.
  ScriptResult result{std::string(trim_white_space(raw)), std::nullopt};
  if (run_error) {
    result.error = Error(*run_error);
  } else if (std::string_view(result.output).starts_with("ERR|")) {
    // "ERR|NO_INTERNET" gives the error text "NO_INTERNET".
    result.error = Error(result.output.substr(4));
  }
  return result;
}

platform::ProcessSpec powershell_process(const std::string& script_path, std::string_view action,
                                         std::string_view ssid, std::string_view pass) {
  platform::ProcessSpec spec;
  spec.program = "powershell.exe";
  // The name and passphrase are passed as named arguments even when empty, so the script's param
  // block always binds them.
  spec.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",  "Bypass", "-File",
               script_path,  "-Action",         std::string(action), "-Ssid",  std::string(ssid),
               "-Pass",      std::string(pass)};
  spec.time_limit = hotspot_time_limit;
  return spec;
}

platform::ProcessSpec sh_process(const std::string& script_path, std::string_view action,
                                 std::string_view ssid, std::string_view pass) {
  platform::ProcessSpec spec;
  spec.program = "sh";
  spec.args = {script_path, std::string(action)};
  spec.environment = {{"VEXLO_HOTSPOT_SSID", std::string(ssid)},
                      {"VEXLO_HOTSPOT_PASS", std::string(pass)}};
  spec.time_limit = hotspot_time_limit;
  return spec;
}

ScriptResult runHotspotScript(std::string_view action, std::string_view ssid,
                              std::string_view pass) {
#ifdef _WIN32
  const auto file = platform::write_hotspot_script("qarn-gateway-hotspot.ps1", hotspot_script_ps1);
#else
  const auto file = platform::write_hotspot_script("qarn-gateway-hotspot.sh", hotspot_script_sh);
#endif
  // A script file that cannot be written is reported as a failed run with empty output, and no
  // process starts.
  if (!file.error.empty()) return {{}, Error(file.error)};
#ifdef _WIN32
  const auto spec = powershell_process(file.path, action, ssid, pass);
#else
  const auto spec = sh_process(file.path, action, ssid, pass);
#endif
  const auto run = platform::run_process(spec);
  return classify_script_output(run.output, run.error);
}

} // namespace vexlo
