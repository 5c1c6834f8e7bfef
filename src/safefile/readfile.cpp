#include "safefile/readfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "errors/syserr.h"
#include "sysfd/sysfd.h"

namespace safefile {

const errors::Error& ErrFileTooLarge() {
  static const errors::Error e = errors::New("file too large");
  return e;
}

errors::Result<std::string> ReadFile(std::string_view path, size_t max_bytes) {
  const std::string p(path);
  sysfd::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errors::Fail(errors::PathErrno("open", p, errno));
  return ReadAll(fd.get(), p, max_bytes);
}

errors::Result<std::string> ReadAll(int fd, std::string_view path, size_t max_bytes) {
  const std::string p(path);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::PathErrno("read", p, errno));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      const errors::Error err = errors::NewPathError(
          "read", p,
          errors::Errorf("file is larger than %d bytes", static_cast<int64_t>(max_bytes)));
      return errors::Fail(errors::Wrap(err.Message(), {err, ErrFileTooLarge()}));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace safefile
