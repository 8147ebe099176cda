/*
 * Opens the TAP-Windows adapter and serves frames through it on the event loop. open_tap lists the
 * adapter class subkeys, lets the tapwin rules pick the instance id and device file, and opens
 * that file for overlapped I/O. It then reads the MAC and sets the media to connected with two
 * waited control requests, and names the adapter by the interface carrying that MAC. WindowsTap
 * takes the handle over, and its reads and writes are overlapped operations on a stream handle
 * joined to the io_context.
 */
#include "pkg/platform/tap.hpp"
#include "pkg/platform/tap_windows_rules.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/stream_handle.hpp>

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace vexlo::platform {

namespace {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;

/// The system's text for an error code, without its trailing line break.
std::string system_text(DWORD code) {
  char* buffer = nullptr;
  // The system allocates the buffer, so its address goes in the buffer argument and must be freed
  // with LocalFree; n is the text length without a terminator.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) text.assign(buffer, n);
  if (buffer != nullptr) LocalFree(buffer);
  // System messages end in a line break that would land in the middle of the composed errors; a
  // code with no text, say 1234, yields "system error 1234".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) {
    text = "system error ";
    text += std::to_string(code);
  }
  return text;
}

/// A string value of an open key, if it has one.
std::optional<std::string> string_value(HKEY key, const char* name) {
  char data[512];
  // One byte is held back so the terminator fits even when the value fills the buffer; a value
  // longer than 511 bytes makes the query fail and counts as absent.
  DWORD size = sizeof(data) - 1;
  DWORD type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  // size counts a stored terminator if the value has one; writing one at size also covers values
  // stored without it.
  data[size] = '\0';
  return std::string(data);
}

/// The subkeys of the adapter class key, in the order the system lists them.
Result<std::vector<tapwin::AdapterKey>> adapter_keys() {
  HKEY adapters = nullptr;
  const LONG opened =
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, tapwin::adapter_class_key, 0, KEY_READ, &adapters);
  if (opened != ERROR_SUCCESS)
    return Error(tapwin::registry_error(system_text(static_cast<DWORD>(opened))));
  std::vector<tapwin::AdapterKey> keys;
  // The class holds a few dozen subkeys; the bound only guards against a
  // registry that never stops listing.
  for (DWORD index = 0; index < 100000; ++index) {
    char name[256];
    DWORD length = sizeof(name);
    const LONG listed =
        RegEnumKeyExA(adapters, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    // Any other listing error still adds an unopened entry, so the list keeps the system's order
    // and the rules skip that entry.
    if (listed == ERROR_NO_MORE_ITEMS) break;
    tapwin::AdapterKey entry;
    HKEY subkey = nullptr;
    if (listed == ERROR_SUCCESS &&
        RegOpenKeyExA(adapters, name, 0, KEY_READ, &subkey) == ERROR_SUCCESS) {
      entry.opened = true;
      entry.component_id = string_value(subkey, "ComponentId");
      entry.net_instance_id = string_value(subkey, "NetCfgInstanceId");
      RegCloseKey(subkey);
    }
    keys.push_back(std::move(entry));
  }
  RegCloseKey(adapters);
  return keys;
}

/// One control request on an overlapped handle, waited for.
bool control(HANDLE device, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size) {
  OVERLAPPED overlapped{};
  // A handle opened for overlapped I/O needs an OVERLAPPED for each request; this manual-reset
  // event is what GetOverlappedResult waits on.
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return false;
  DWORD returned = 0;
  bool ok = DeviceIoControl(device, code, in, in_size, out, out_size, &returned, &overlapped);
  if (!ok && GetLastError() == ERROR_IO_PENDING)
    ok = GetOverlappedResult(device, &overlapped, &returned, TRUE);
  // The error is read before CloseHandle and put back after it, so the caller's GetLastError sees
  // the request's error, not the close's.
  const DWORD error = GetLastError();
  CloseHandle(overlapped.hEvent);
  SetLastError(error);
  return ok;
}

std::string utf8(const wchar_t* wide) {
  if (wide == nullptr) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  out.pop_back(); // the terminating zero
  return out;
}

/// The system's network interfaces with their names and hardware addresses.
std::vector<tapwin::InterfaceEntry> interfaces() {
  std::vector<tapwin::InterfaceEntry> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // Up to four tries: on ERROR_BUFFER_OVERFLOW the call stores the needed size in size, so the
  // next try grows the buffer to it, even if the list grew in between.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // On any other failure the list is empty, which open_tap reports as no interface name.
  if (result != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
       a = a->Next) {
    tapwin::InterfaceEntry entry;
    entry.name = utf8(a->FriendlyName);
    entry.hardware_address.assign(
        a->PhysicalAddress,
        a->PhysicalAddress + std::min<ULONG>(a->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH));
    out.push_back(std::move(entry));
  }
  return out;
}

/// An open TAP-Windows adapter; each read and write is one overlapped
/// operation completed through the event loop.
class WindowsTap final : public TapDevice {
public:
  WindowsTap(boost::asio::io_context& io, HANDLE handle, std::string name)
      : handle_(io, handle), name_(std::move(name)) {}

  boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer,
                                                   ReadStop& stop) override {
    // A stop requested before the read starts must end it here, since emitting the cancellation
    // signal reaches only a wait already bound to the slot.
    if (stop.requested()) co_return Error("read abandoned");
    if (!handle_.is_open()) co_return Error("device closed");
    auto [ec, n] = co_await handle_.async_read_some(
        boost::asio::buffer(buffer.data(), buffer.size()),
        boost::asio::bind_cancellation_slot(stop.slot(), as_tuple(use_awaitable)));
    if (ec) co_return Error(ec.message());
    co_return n;
  }

  boost::asio::awaitable<Status> write(std::span<const std::uint8_t> frame) override {
    if (!handle_.is_open()) co_return Error("device closed");
    auto [ec, n] = co_await handle_.async_write_some(
        boost::asio::buffer(frame.data(), frame.size()), as_tuple(use_awaitable));
    if (ec) co_return Error(ec.message());
    // A short write would hand the adapter a cut frame, so it fails instead of writing the rest.
    if (n != frame.size()) co_return Error("the device took part of a frame");
    co_return Status{};
  }

  const std::string& name() const noexcept override { return name_; }

  Status close() override {
    // Closing an open handle makes pending reads and writes end with an error.
    if (!handle_.is_open()) return {};
    boost::system::error_code ec;
    handle_.close(ec);
    if (ec) return Error(ec.message());
    return {};
  }

private:
  boost::asio::windows::stream_handle handle_;
  std::string name_;
};

} // namespace

Result<std::unique_ptr<TapDevice>> open_tap(boost::asio::io_context& io) {
  auto keys = adapter_keys();
  if (!keys) return keys.error();
  const auto instance = tapwin::find_instance_id(keys.value());
  if (!instance) return Error(tapwin::not_in_registry_error());

  const std::string path = tapwin::device_path(*instance);
  HANDLE device =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) return Error(system_text(GetLastError()));

  // Until WindowsTap owns the handle, each failure must close it, and this does.
  auto fail = [&](std::string text) -> Result<std::unique_ptr<TapDevice>> {
    CloseHandle(device);
    return Error(std::move(text));
  };
  std::array<std::uint8_t, 6> mac{};
  // The same 6-byte array serves as input and output buffer of the MAC request.
  if (!control(device, tapwin::ioctl_get_mac, mac.data(), mac.size(), mac.data(), mac.size()))
    return fail(system_text(GetLastError()));
  // The driver reads a 32-bit 1 as connected; the same variable also serves as the output buffer.
  ULONG connected = 1;
  if (!control(device, tapwin::ioctl_set_media_status, &connected, sizeof(connected), &connected,
               sizeof(connected)))
    return fail(system_text(GetLastError()));
  const auto listed = interfaces();
  auto name = tapwin::interface_name_for(listed, mac);
  if (!name) return fail(tapwin::no_interface_name_error());

  std::unique_ptr<TapDevice> tap;
  // The handle has no owner until the constructor returns, so a throw must close it through fail.
  try {
    tap = std::make_unique<WindowsTap>(io, device, std::move(*name));
  } catch (const std::exception& e) {
    // Joining the handle to the event loop's completion port failed.
    return fail(e.what());
  }
  return tap;
}

} // namespace vexlo::platform
