// Preloaded (LD_PRELOAD) into a test run to widen the window between a Unix
// socket's bind and its listen: after a successful bind of an AF_UNIX path
// that contains ".sock", bind sleeps VDK_SLOWLISTEN_MS milliseconds (300
// when unset or not a number) before it returns. The path is there all that
// time while a connection to it is refused, so a test that takes the path
// for its peer listening fails every time instead of once in a while on a
// loaded machine. Built without the sanitizers, so that it loads into
// programs built without them too (ssh-agent, python3); into a sanitizer
// program it loads after the sanitizer's runtime (docs/BUILDS.md).
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr long kDefaultMs = 300;

using BindFn = int (*)(int, const struct sockaddr*, socklen_t);

long DelayMs() {
  const char* v = std::getenv("VDK_SLOWLISTEN_MS");
  if (v == nullptr || *v == '\0') return kDefaultMs;
  char* end = nullptr;
  const long ms = std::strtol(v, &end, 10);
  return (*end != '\0' || ms < 0) ? kDefaultMs : ms;
}

// A path socket (not an abstract one, whose name starts with NUL) whose path
// holds ".sock".
bool Slowed(const struct sockaddr* addr, socklen_t len) {
  if (addr == nullptr || len <= offsetof(sockaddr_un, sun_path) || addr->sa_family != AF_UNIX) {
    return false;
  }
  const auto* un = reinterpret_cast<const sockaddr_un*>(addr);
  const size_t n = len - offsetof(sockaddr_un, sun_path);
  if (un->sun_path[0] == '\0') return false;
  const size_t path_len = strnlen(un->sun_path, n);
  return memmem(un->sun_path, path_len, ".sock", 5) != nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int bind(int fd, const struct sockaddr* addr,
                                                           socklen_t len) {
  static const auto real = reinterpret_cast<BindFn>(dlsym(RTLD_NEXT, "bind"));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int rc = real(fd, addr, len);
  if (rc != 0 || !Slowed(addr, len)) return rc;
  const int saved = errno;
  const long ms = DelayMs();
  timespec left{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
  return rc;
}
