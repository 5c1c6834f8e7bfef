#include "sysfd/sysfd.h"

namespace sysfd {

WriteResult WriteAll(int fd, std::string_view data) {
  WriteResult r;
  while (r.written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + r.written, data.size() - r.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = errno;
      return r;
    }
    r.written += static_cast<size_t>(n);
  }
  return r;
}

}  // namespace sysfd
