/*
 * Writes a script's text to a file in the system's temporary directory and reports the path and
 * any failure in a ScriptFile. The path is set before the file is opened, so even a failed result
 * names the file it tried.
 */
#include "pkg/platform/hotspot_script_file.hpp"
#include "pkg/platform/process_runner_rules.hpp"
#include "pkg/platform/windows/win_text.hpp"

namespace vexlo::platform {

namespace {

using GetTempPath2Fn = DWORD(WINAPI*)(DWORD, LPWSTR);

/// GetTempPath2W where the system has it (it keeps SYSTEM's files apart),
/// else GetTempPathW.
std::optional<std::wstring> temp_path() {
  // Looked up once, on the first call; a null pointer means the system lacks GetTempPath2W and the
  // older call is used.
  static const auto get_temp_path2 = reinterpret_cast<GetTempPath2Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  return read_growing_buffer<wchar_t>([](wchar_t* buffer, std::size_t size) {
    const auto n = static_cast<DWORD>(size);
    return get_temp_path2 != nullptr ? get_temp_path2(n, buffer) : GetTempPathW(n, buffer);
  });
}

std::string failure(std::string_view op, const std::string& path, DWORD code) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += win::system_message(code);
  return out;
}

} // namespace

ScriptFile write_hotspot_script(std::string_view file_name, std::string_view content) {
  ScriptFile out;
  const auto temp = temp_path();
  if (!temp) {
    out.error = "temporary directory: " + win::system_message(GetLastError());
    return out;
  }
  std::string path = windows_temp_directory(win::narrow(*temp));
  path += '\\';
  path += file_name;
  out.path = clean_windows_path(path);
  const HANDLE file = CreateFileW(win::widen(out.path).c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    out.error = failure("open", out.path, GetLastError());
    return out;
  }
  std::size_t done = 0;
  while (done < content.size()) {
    DWORD n = 0;
    // At most 1 MiB (1 << 20 bytes) goes to each call so the count fits a DWORD; a 3 MiB script
    // takes three writes.
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1 << 20));
    // A call that succeeds but writes nothing would loop forever, so it counts as a failure too.
    if (!WriteFile(file, content.data() + done, chunk, &n, nullptr) || n == 0) {
      out.error = failure("write", out.path, GetLastError());
      CloseHandle(file);
      return out;
    }
    done += n;
  }
  // A failed close still sets the error; the path stays in the result either way.
  if (!CloseHandle(file)) out.error = failure("close", out.path, GetLastError());
  return out;
}

} // namespace vexlo::platform
