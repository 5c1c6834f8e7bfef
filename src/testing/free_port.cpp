#include "testing/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "errors/syserr.h"
#include "testing/failure.h"

namespace vdktest {

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    detail::RecordFailure("FreeLoopbackPort: socket: " + errors::ErrnoText(errno));
    return 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // the kernel picks an unused ephemeral port
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    detail::RecordFailure("FreeLoopbackPort: " + errors::ErrnoText(errno));
  } else {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace vdktest
