// How the TAP-Windows adapter is found and named, without the system calls.
//
// The Windows device code gathers what the registry and the interface list
// hold and asks these functions what to do with it, so the choices are the
// same on every system and are tested on Linux too.
//
// Finding the adapter: among the subkeys of the network adapter class key, in
// the system's order, the first that opens, whose "ComponentId" is exactly
// "tap0901" and which has a "NetCfgInstanceId". Its device file is
// \\.\Global\{instance id}.tap. The driver's control codes are built like the
// system's CTL_CODE: device type 0x22 (unknown), buffered, any access.
// Naming it: the first interface whose hardware address is at least 6 bytes
// long and begins with the adapter's MAC.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexlo::platform::tapwin {

/// The registry key of the network adapter class, below HKEY_LOCAL_MACHINE.
inline constexpr const char* adapter_class_key =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

/// The component id of a TAP-Windows adapter.
inline constexpr const char* component_id = "tap0901";

/// A driver control code: device type 0x22, buffered, any access.
constexpr std::uint32_t control_code(std::uint32_t function) {
  constexpr std::uint32_t device_unknown = 0x22, method_buffered = 0, file_any_access = 0;
  return (device_unknown << 16) | (file_any_access << 14) | (function << 2) | method_buffered;
}

/// Asks for the adapter's 6-byte MAC address.
inline constexpr std::uint32_t ioctl_get_mac = control_code(1);
/// Sets the media status; the input is a 32-bit 1 for connected.
inline constexpr std::uint32_t ioctl_set_media_status = control_code(6);

/// What one subkey of the adapter class key holds.
struct AdapterKey {
  bool opened = false;                        ///< false when the subkey could not be opened
  std::optional<std::string> component_id;    ///< string value "ComponentId", if any
  std::optional<std::string> net_instance_id; ///< string value "NetCfgInstanceId", if any
};

/// The instance id of the first TAP-Windows adapter among `keys`, in order.
std::optional<std::string> find_instance_id(std::span<const AdapterKey> keys);

/// The device file of the adapter with `instance_id`.
std::string device_path(const std::string& instance_id);

/// One network interface of the system, as the interface list gives it.
struct InterfaceEntry {
  std::string name;                           ///< the interface's name (UTF-8)
  std::vector<std::uint8_t> hardware_address; ///< its hardware address, any length
};

/// The name of the first interface whose hardware address begins with `mac`.
std::optional<std::string> interface_name_for(std::span<const InterfaceEntry> interfaces,
                                              const std::array<std::uint8_t, 6>& mac);

/// "Failed to open the adapter registry, ..." with the system's error text.
std::string registry_error(const std::string& system_text);

/// The error when no subkey describes a TAP-Windows adapter.
std::string not_in_registry_error();

/// The error when no interface carries the adapter's MAC.
std::string no_interface_name_error();

} // namespace vexlo::platform::tapwin
