#include "mkdirperms/mkdirperms.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "errors/syserr.h"

namespace mkdirperms {
namespace {

// Mode of parents created on the way; the umask applies.
constexpr mode_t kParentMode = 0755;

bool IsDir(const std::string& path, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

// The path with its last element (and the slashes around it) removed: "."
// for a bare name, "/" for an element of the root.
std::string Parent(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;  // trailing slashes
  while (end > 0 && path[end - 1] != '/') --end;  // the last element
  if (end == 0) return path.empty() || path[0] != '/' ? "." : "/";
  while (end > 1 && path[end - 1] == '/') --end;  // slashes before it
  return std::string(path.substr(0, end));
}

// Creates path and its missing ancestors with mode (under the umask).
errors::Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::Fail(errors::PathErrno("mkdir", path, ENOTDIR));
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (auto st2 = MkdirAll(path.substr(0, j - 1), mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // "a/." and a directory made meanwhile by someone else are not failures.
    if (IsDir(path, /*follow=*/false)) return {};
    return errors::Fail(errors::PathErrno("mkdir", path, err));
  }
  return {};
}

}  // namespace

errors::Status MakeDirsWithPerms(std::string_view path, mode_t mode) {
  mode &= 07777;
  const std::string p(path);
  if (auto st = MkdirAll(Parent(p), kParentMode); !st) return st;
  if (auto st = MkdirAll(p, mode); !st) return st;
  if (::chmod(p.c_str(), mode) != 0) return errors::Fail(errors::PathErrno("chmod", p, errno));
  return {};
}

}  // namespace mkdirperms
