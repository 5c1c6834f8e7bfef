#include "settings/file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "errors/syserr.h"
#include "settings/lexer.h"
#include "sysfd/sysfd.h"

namespace settings {

errors::Result<std::string> ReadFile(std::string_view path) {
  const std::string p(path);
  sysfd::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errors::Fail(errors::PathErrno("open", p, errno));
  std::string out;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::PathErrno("read", p, errno));
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > detail::kMaxSourceBytes) {
      return errors::Fail(errors::NewPathError(
          "read", p, errors::Errorf("file is larger than %d bytes", detail::kMaxSourceBytes)));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace settings
