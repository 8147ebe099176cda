// posix_spawn in a process group of its own, so that a time-out ends the
// program's children too; the output pipe is read with poll until the
// deadline.
#include "pkg/platform/process_runner.hpp"
#include "pkg/platform/process_runner_rules.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vexlo::platform {

namespace {

using Clock = std::chrono::steady_clock;

bool is_program(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

/// The caller's environment with `extra` added, later names replacing.
std::vector<std::string>
environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : extra) {
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
          entry[name.size()] == '=') {
        replaced = true;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra)
    env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts)
    out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60'000));
}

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

/// Owns the descriptors of one spawn so that every way out closes them.
struct Fds {
  int read = -1, write = -1, null = -1;
  ~Fds() {
    for (int fd : {read, write, null}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

} // namespace

ProcessResult run_process(const ProcessSpec& spec) {
  ProcessResult result;
  const char* path_env = std::getenv("PATH");
  const ProgramLookup found =
      find_program(spec.program, path_env == nullptr ? "" : path_env, posix_path_rules, is_program);
  if (!found.error.empty()) {
    result.error = found.error;
    return result;
  }
  const auto spawn_failure = [&](int err) {
    std::string text = "fork/exec ";
    text += found.path;
    text += ": ";
    text += std::strerror(err);
    result.error = std::move(text);
    return result;
  };

  Fds fds;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return spawn_failure(errno);
  fds.read = pipe_fds[0];
  fds.write = pipe_fds[1];
  fds.null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fds.null < 0) return spawn_failure(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds.null, 0);
  posix_spawn_file_actions_adddup2(&actions, fds.write, 1);
  posix_spawn_file_actions_adddup2(&actions, fds.write, 2);
  // Nothing else of ours reaches the script: the gateway's sockets (its
  // listeners among them) would otherwise stay open in any process the
  // script leaves behind, and keep their ports taken after the gateway ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so the time-out reaches its children; default
  // signal handling and an open mask, whatever the gateway has set up.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD})
    sigaddset(&defaults, sig);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_texts{spec.program};
  argv_texts.insert(argv_texts.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_texts = environment_with(spec.environment);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, found.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return spawn_failure(spawned);
  ::close(fds.write);
  fds.write = -1;

  const auto deadline = Clock::now() + spec.time_limit;
  bool timed_out = false;
  std::array<char, 4096> chunk{};
  for (;;) {
    pollfd p{fds.read, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (Clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      continue;
    }
    const ssize_t n = ::read(fds.read, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break; // every writer has closed: the program is done with its output
    const auto keep =
        std::min(static_cast<std::size_t>(n),
                 max_process_output - std::min(max_process_output, result.output.size()));
    result.output.append(chunk.data(), keep);
  }

  int status = 0;
  // The output has ended; the program normally exits right after. It gets
  // what is left of its time, then its group is ended.
  while (!timed_out) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    ::usleep(10'000);
  }
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.error = limit_text(spec.time_limit);
    return result;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.error = exit_status_text(static_cast<std::uint32_t>(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    std::string text = "ended by signal ";
    text += std::to_string(WTERMSIG(status));
    result.error = std::move(text);
  }
  return result;
}

} // namespace vexlo::platform
