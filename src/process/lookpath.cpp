#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "errors/syserr.h"
#include "pathutil/pathutil.h"
#include "process/internal.h"
#include "process/process.h"

namespace process {
namespace {

// 0 when path is a file this process may execute, else the errno execve
// would most likely give (ENOENT, ENOTDIR, EACCES, ...).
int CheckExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;  // execve refuses directories and devices alike
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

}  // namespace

namespace detail {

errors::Status CheckDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errors::Fail(errors::PathErrno("chdir", dir, errno));
  if (!S_ISDIR(st.st_mode)) return errors::Fail(errors::PathErrno("chdir", dir, ENOTDIR));
  return {};
}

errors::Result<std::string> Resolve(std::string_view name, std::string_view search_path,
                                    const std::string& dir) {
  const std::string program(name);
  if (program.find('/') != std::string::npos) {
    // A path: used as is, never searched.
    std::string check = program;
    if (program[0] != '/' && !dir.empty()) check = pathutil::Join({dir, program});
    int e = CheckExecutable(check);
    if (e == 0) return program;
    if (e == EACCES) return errors::Fail(errors::Errorf("exec: %q: %w", program, ErrPermission()));
    return errors::Fail(errors::Errorf("exec: %q: %w", program, ProgramSysError("stat", check, e)));
  }

  // Like execvp: the first executable match wins; a match we may not execute
  // is skipped, and reported only when nothing else is found.
  bool denied = false;
  size_t start = 0;
  while (!search_path.empty() && start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view entry = search_path.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) entry = ".";  // an empty entry means the current directory
    const std::string candidate = pathutil::Join({entry, program});
    int e = CheckExecutable(candidate);
    if (e == 0) {
      if (entry[0] != '/') return errors::Fail(errors::Errorf("exec: %q: %w", program, ErrDot()));
      return candidate;
    }
    if (e == EACCES) denied = true;
  }
  return errors::Fail(
      errors::Errorf("exec: %q: %w", program, denied ? ErrPermission() : ErrNotFound()));
}

}  // namespace detail

errors::Result<std::string> LookPath(std::string_view name) {
  if (name.empty()) return errors::Fail(errors::New("exec: no command"));
  return detail::Resolve(name, detail::SearchPath({}), "");
}

errors::Result<std::string> Executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return errors::Fail(errors::Errorf("readlink /proc/self/exe: %s", ec.message()));
  return p.string();
}

}  // namespace process
