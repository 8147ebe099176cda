// CreateProcessW with a hidden window, NUL as standard input and one pipe
// for standard output and error. The process starts suspended inside a job
// object, so that ending the job at the time limit ends whatever it started
// as well; a reader thread drains the pipe meanwhile, so the program never
// blocks on a full pipe.
#include "pkg/platform/process_runner.hpp"
#include "pkg/platform/process_runner_rules.hpp"
#include "pkg/platform/windows/win_text.hpp"

#include <thread>
#include <vector>

namespace vexlo::platform {

namespace {

bool is_program(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(win::widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string path_variable() {
  const auto value = read_growing_buffer<wchar_t>([](wchar_t* buffer, std::size_t size) {
    return GetEnvironmentVariableW(L"PATH", buffer, static_cast<DWORD>(size));
  });
  return value ? win::narrow(*value) : std::string{};
}

/// Closes a handle once, on every way out.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr) CloseHandle(h);
    h = nullptr;
  }
};

std::string limit_text(std::chrono::milliseconds limit) {
  std::string out = "ended after running longer than ";
  if (limit.count() % 1000 == 0) {
    out += std::to_string(limit.count() / 1000);
    out += " s";
  } else {
    out += std::to_string(limit.count());
    out += " ms";
  }
  return out;
}

} // namespace

ProcessResult run_process(const ProcessSpec& spec) {
  ProcessResult result;
  if (!spec.environment.empty()) {
    result.error = "environment additions are not supported on this system";
    return result;
  }
  const ProgramLookup found =
      find_program(spec.program, path_variable(), windows_path_rules, is_program);
  if (!found.error.empty()) {
    result.error = found.error;
    return result;
  }
  const auto spawn_failure = [&](DWORD code) {
    std::string text = "fork/exec ";
    text += found.path;
    text += ": ";
    text += win::system_message(code);
    result.error = std::move(text);
    return result;
  };

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return spawn_failure(GetLastError());
  Handle reader(read_end), writer(write_end);
  SetHandleInformation(reader.h, HANDLE_FLAG_INHERIT, 0);
  Handle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (null_input.h == nullptr) return spawn_failure(GetLastError());
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job.h == nullptr) return spawn_failure(GetLastError());

  // Only these two handles are inherited, whatever else of the gateway's
  // (its sockets, say) is inheritable.
  HANDLE inherited[2] = {null_input.h, writer.h};
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_storage(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) {
    return spawn_failure(GetLastError());
  }
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof(inherited), nullptr, nullptr)) {
    const DWORD code = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    return spawn_failure(code);
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = null_input.h;
  startup.StartupInfo.hStdOutput = writer.h;
  startup.StartupInfo.hStdError = writer.h;
  startup.lpAttributeList = attributes;
  std::wstring command_line = win::widen(windows_command_line(spec.program, spec.args));
  PROCESS_INFORMATION info{};
  const BOOL started =
      CreateProcessW(win::widen(found.path).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                     CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                     nullptr, nullptr, &startup.StartupInfo, &info);
  const DWORD start_error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!started) return spawn_failure(start_error);
  Handle process(info.hProcess), thread(info.hThread);
  AssignProcessToJobObject(job.h, process.h);
  ResumeThread(thread.h);
  // Only the child may hold the write end now, so the reader sees the end
  // of the output when the child (and all it started) is gone.
  writer.reset();
  null_input.reset();

  std::string output;
  std::thread drain([&output, pipe = reader.h] {
    char chunk[4096];
    DWORD n = 0;
    while (ReadFile(pipe, chunk, sizeof(chunk), &n, nullptr) && n > 0) {
      const auto room = max_process_output - std::min(max_process_output, output.size());
      output.append(chunk, std::min<std::size_t>(n, room));
    }
  });
  const auto limit_ms = static_cast<DWORD>(
      std::min<long long>(spec.time_limit.count(), static_cast<long long>(INFINITE - 1)));
  const bool timed_out = WaitForSingleObject(process.h, limit_ms) == WAIT_TIMEOUT;
  // Ends whatever is left in the job, so the pipe's last writer goes too.
  TerminateJobObject(job.h, 1);
  WaitForSingleObject(process.h, INFINITE);
  drain.join();
  result.output = std::move(output);
  if (timed_out) {
    result.error = limit_text(spec.time_limit);
    return result;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.h, &code)) return spawn_failure(GetLastError());
  if (code != 0) result.error = exit_status_text(code);
  return result;
}

} // namespace vexlo::platform
