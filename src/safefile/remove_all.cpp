#include "safefile/remove_all.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "errors/syserr.h"
#include "pathutil/pathutil.h"
#include "sysfd/sysfd.h"

namespace safefile::detail {
namespace {

// Removes the entry name of the open directory dirfd, and its content when
// it is a directory. display names the entry in errors.
errors::Status RemoveAt(int dirfd, const std::string& name, const std::string& display) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  const int unlink_err = errno;
  if (unlink_err != EISDIR && unlink_err != EPERM && unlink_err != EACCES) {
    return errors::Fail(errors::PathErrno("unlinkat", display, unlink_err));
  }
  // O_NOFOLLOW: a link swapped in for the directory fails here instead of
  // leading the removal elsewhere.
  sysfd::Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int open_err = errno;
    if (open_err == ENOENT) return {};
    // EPERM/EACCES on a file or a link: the unlink's error is the reason,
    // not that it is no directory.
    if (open_err == ENOTDIR || open_err == ELOOP) {
      return errors::Fail(errors::PathErrno("unlinkat", display, unlink_err));
    }
    // An empty directory that may not be listed can still be removed.
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    return errors::Fail(errors::PathErrno("openat", display, open_err));
  }
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return errors::Fail(errors::PathErrno("fdopendir", display, errno));
  (void)fd.Release();  // the DIR owns it now
  // Read the whole listing before removing, so removal cannot disturb it.
  std::vector<std::string> names;
  errors::Status first;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) first = errors::Fail(errors::PathErrno("readdirent", display, errno));
      break;
    }
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  for (const std::string& n : names) {
    auto st = RemoveAt(::dirfd(dir), n, display + "/" + n);
    if (!st && first) first = st;
  }
  ::closedir(dir);
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return first;
  if (!first) return first;
  return errors::Fail(errors::PathErrno("unlinkat", display, errno));
}

}  // namespace

errors::Status RemoveAll(std::string_view path) {
  if (path.empty()) return {};
  const std::string p(path);
  const std::string base = pathutil::Base(p);
  if (base == "/" || base == "." || base == "..") {
    return errors::Fail(errors::PathErrno("RemoveAll", p, EINVAL));
  }
  const std::string parent = pathutil::Dir(p);
  const sysfd::Fd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pfd) {
    if (errno == ENOENT) return {};
    return errors::Fail(errors::PathErrno("open", parent, errno));
  }
  return RemoveAt(pfd.get(), base, p);
}

}  // namespace safefile::detail
