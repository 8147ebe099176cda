/*
 * Writes the hotspot script into a per-user directory on Linux. `private_dir_path` picks the
 * directory from the environment. `open_private_dir` creates it if absent and checks it through an
 * open descriptor. `write_hotspot_script` creates the file relative to that descriptor and writes
 * the whole content. Every failure is returned as text in `ScriptFile::error`, and `path` is
 * filled in either way.
 */
#include "pkg/platform/hotspot_script_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexlo::platform {

namespace {

std::string failure(std::string_view op, const std::string& path, int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += std::strerror(err);
  return out;
}

/// Opens `path` as a directory that is ours and closed to everyone else,
/// creating it if need be; -1 with `error` set otherwise.
int open_private_dir(const std::string& path, std::string& error) {
  // An existing directory is accepted here; its owner and mode are checked below.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = failure("open", path, errno);
    return -1;
  }
  // O_NOFOLLOW makes a symbolic link at the path fail to open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = failure("open", path, errno);
    return -1;
  }
  struct stat st {};
  // Mode bits 077 are the group and other permissions; if any of them is set, the directory is
  // rejected.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    error = "open ";
    error += path;
    error += ": not a directory private to this user";
    return -1;
  }
  return fd;
}

std::string private_dir_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute path is used; a relative or unset variable falls through. Example for /tmp
  // and uid 1000: "/tmp/vexlogw-1000".
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/vexlogw";
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  base += "/vexlogw-";
  base += std::to_string(::getuid());
  return base;
}

} // namespace

ScriptFile write_hotspot_script(std::string_view file_name, std::string_view content) {
  ScriptFile out;
  const std::string dir = private_dir_path();
  out.path = dir + "/";
  out.path += file_name;
  const int dir_fd = open_private_dir(dir, out.error);
  if (dir_fd < 0) return out;
  const std::string name(file_name);
  // Opened relative to the checked directory's descriptor, so the file lands in the directory that
  // passed the checks.
  const int fd =
      ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Saved before close, which may overwrite errno.
  const int open_errno = errno;
  ::close(dir_fd);
  if (fd < 0) {
    out.error = failure("open", out.path, open_errno);
    return out;
  }
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write would loop forever, so it is reported as EIO.
    if (n <= 0) {
      out.error = failure("write", out.path, n < 0 ? errno : EIO);
      ::close(fd);
      return out;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) out.error = failure("close", out.path, errno);
  return out;
}

} // namespace vexlo::platform
