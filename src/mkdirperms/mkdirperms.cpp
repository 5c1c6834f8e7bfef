#include "mkdirperms/mkdirperms.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "errors/syserr.h"
#include "pathutil/pathutil.h"

namespace mkdirperms {
namespace {

// Mode of parents created on the way; the umask applies.
constexpr mode_t kParentMode = 0755;

bool IsDir(const std::string& path, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

errors::Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::Fail(errors::PathErrno("mkdir", path, ENOTDIR));
  }
  const std::string parent = pathutil::Dir(path);
  if (parent != "." && parent != "/") {
    if (auto st2 = MkdirAll(parent, mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // "a/." and a directory made meanwhile by someone else are not failures.
    if (IsDir(path, /*follow=*/false)) return {};
    return errors::Fail(errors::PathErrno("mkdir", path, err));
  }
  return {};
}

errors::Status MakeDirsWithPerms(std::string_view path, mode_t mode) {
  mode &= 07777;
  const std::string p(path);
  if (auto st = MkdirAll(pathutil::Dir(p), kParentMode); !st) return st;
  if (auto st = MkdirAll(p, mode); !st) return st;
  // A directory that has its mode already is left alone, so that a
  // read-only file system (or one that refuses chmod) holding directories
  // with the right modes still serves commands that write nothing.
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 07777) == mode) return {};
  if (::chmod(p.c_str(), mode) != 0) return errors::Fail(errors::PathErrno("chmod", p, errno));
  return {};
}

}  // namespace mkdirperms
