// What Include needs of the platform: the home directory, file-name pattern
// matching and reading whole files.
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "errors/syserr.h"
#include "pathutil/pathutil.h"
#include "sshutils/conf/lexer.h"
#include "sshutils/conf/users.h"
#include "sysfd/sysfd.h"

namespace sshutils::conf {

errors::Result<std::string> homedirFind() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (auto entry = detail::CurrentUserEntry(); entry && !entry->home.empty()) return entry->home;
  return errors::Fail(errors::New("blank output when reading home directory"));
}

errors::Result<std::string> homedirExpand(const std::string& path) {
  if (path.empty() || path.front() != '~') return path;
  if (path.size() > 1 && path[1] != '/' && path[1] != '\\') {
    return errors::Fail(errors::New("cannot expand user-specific home dir"));
  }
  errors::Result<std::string> home = homedirFind();
  if (!home) return home;
  std::string rest = path.substr(1);
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  if (rest.empty()) return *home;
  if (!home->empty() && home->back() == '/') return *home + rest;
  return *home + "/" + rest;
}

errors::Result<std::vector<std::string>> Glob(const std::string& pattern, const std::string& from) {
  errors::Result<std::string> expanded = homedirExpand(pattern);
  if (!expanded) return errors::Fail(expanded.error());
  std::string p = std::move(*expanded);
  if (p.empty()) return std::vector<std::string>{};
  // Relative to the top-level file, never to the working directory: a
  // directory the program happens to run in must not supply configuration.
  // Not pathutil::Join: cleaning would fold "sub/../x" lexically, where the
  // file system resolves ".." through symbolic links.
  if (p.front() != '/') {
    const std::string dir = pathutil::Dir(from);
    if (dir != ".") p = (dir == "/" ? "/" : dir + "/") + p;
  }
  glob_t g{};
  const int rc = ::glob(p.c_str(), 0, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  if (rc == GLOB_NOSPACE) return errors::Fail(errors::New("glob: out of memory"));
  if (rc == GLOB_ABORTED) return errors::Fail(errors::Errorf("glob %s: read error", p));
  return out;
}

errors::Result<std::string> ReadConfigFile(const std::string& path) {
  // O_NONBLOCK: a FIFO in place of a config file must not hang the reader.
  const sysfd::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return errors::Fail(errors::PathErrno("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errors::Fail(errors::PathErrno("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return errors::Fail(errors::PathErrno("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return errors::Fail(errors::Errorf("read %s: not a regular file", path));
  }
  auto too_large = [&] {
    return errors::Fail(
        errors::Errorf("read %s: file too large (more than %d bytes)", path, kMaxConfigFileBytes));
  };
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigFileBytes) return too_large();
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::PathErrno("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxConfigFileBytes) return too_large();
  }
  return out;
}

}  // namespace sshutils::conf
