/*
 * Turns what the registry and the interface list hold into the adapter's instance id, its device
 * file and its interface name, and builds the error texts; the Windows device code gathers the
 * data and asks these functions.
 */
#include "pkg/platform/tap_windows_rules.hpp"

#include <algorithm>

namespace vexlo::platform::tapwin {

std::optional<std::string> find_instance_id(std::span<const AdapterKey> keys) {
  for (const AdapterKey& key : keys) {
    // Skips keys that failed to open or whose id is not exactly the constant; a match without an
    // instance id is passed over, so a later key can still win.
    if (!key.opened || !key.component_id || *key.component_id != component_id) continue;
    if (key.net_instance_id) return key.net_instance_id;
  }
  return std::nullopt;
}

std::string device_path(const std::string& instance_id) {
  std::string path = "\\\\.\\Global\\";
  path += instance_id;
  path += ".tap";
  return path;
}

std::optional<std::string> interface_name_for(std::span<const InterfaceEntry> interfaces,
                                              const std::array<std::uint8_t, 6>& mac) {
  for (const InterfaceEntry& entry : interfaces) {
    const auto& hw = entry.hardware_address;
    // The length check keeps std::equal inside a shorter address; a longer address matches on its
    // first 6 bytes.
    if (hw.size() >= mac.size() && std::equal(mac.begin(), mac.end(), hw.begin()))
      return entry.name;
  }
  return std::nullopt;
}

std::string registry_error(const std::string& system_text) {
  std::string text = "Failed to open the adapter registry, TAP driver may be not installed, ";
  text += system_text;
  return text;
}

std::string not_in_registry_error() {
  std::string text = "Failed to find the tap device in registry with specified ComponentId '";
  text += component_id;
  text += "', TAP driver may be not installed";
  return text;
}

std::string no_interface_name_error() {
  return "Failed to find the name of interface";
}

} // namespace vexlo::platform::tapwin
