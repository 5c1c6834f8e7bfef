#include "testing/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "errors/syserr.h"
#include "testing/failure.h"

namespace vdktest {
namespace {

namespace fs = std::filesystem;

// Makes each missing ancestor of path with mode 0700. Returns error text.
std::string MakeParents(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return "";
  std::error_code ec;
  if (fs::is_directory(parent, ec)) return "";
  if (std::string err = MakeParents(parent); !err.empty()) return err;
  if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
    return "mkdir " + parent.string() + ": " + errors::ErrnoText(errno);
  }
  return "";
}

}  // namespace

void WriteFile(const fs::path& path, std::string_view bytes, mode_t mode) {
  if (std::string err = MakeParents(path); !err.empty()) {
    detail::RecordFailure("WriteFile " + path.string() + ": " + err);
    return;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    detail::RecordFailure("WriteFile " + path.string() + ": " + errors::ErrnoText(errno));
    return;
  }
  std::string err;
  if (fchmod(fd, mode) != 0) err = "fchmod: " + errors::ErrnoText(errno);
  while (err.empty() && !bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = "write: " + errors::ErrnoText(errno);
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd) != 0 && err.empty()) err = "close: " + errors::ErrnoText(errno);
  if (!err.empty()) detail::RecordFailure("WriteFile " + path.string() + ": " + err);
}

std::string ReadFile(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    detail::RecordFailure("ReadFile " + path.string() + ": " + errors::ErrnoText(errno));
    return "";
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      detail::RecordFailure("ReadFile " + path.string() + ": " + errors::ErrnoText(e));
      return "";
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace vdktest
