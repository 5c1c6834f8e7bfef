// portchurn: a neighbour that takes loopback ports the way a busy machine
// does. It opens listeners on 127.0.0.1 port 0 at a steady rate (the kernel
// picks each port from its ephemeral range, where every outgoing connection
// draws its own port too) and closes each after a while, so a few thousand
// are held at any moment. A test that picks a port, lets it go and names it
// later, or binds one address of a name that has two, then meets a stranger.
//
// Bounded: it ends after --seconds, or on SIGTERM or SIGINT, and never holds
// more than --max listeners. Prints one line once it churns (readiness for
// whoever starts it) and one summary line when it ends. Loopback only.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <thread>

#include "errors/syserr.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stop_signal = 0;

void OnStop(int sig) { stop_signal = sig; }

struct Options {
  long seconds = 60;
  long rate = 6000;       // new listeners a second
  long hold_ms = 1500;    // how long each is kept
  long max_held = 12000;  // cap on what is held at once
};

constexpr long kMaxSeconds = 24 * 3600;
// Descriptors kept free for the program itself (standard streams, loader).
constexpr rlim_t kSpareDescriptors = 64;
constexpr auto kStep = std::chrono::milliseconds(5);

bool ParseLong(const char* text, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: portchurn --seconds S [--rate N] [--hold-ms M] [--max N]\n"
               "  holds listeners on 127.0.0.1 port 0: N new a second (6000), each for M ms\n"
               "  (1500), at most --max at once (12000), for S seconds (1..%ld)\n",
               kMaxSeconds);
  return 2;
}

// One listener on a port the kernel picks, or -1 (the ephemeral range or
// the descriptors ran out: counted, not fatal).
int Listen() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool have_seconds = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    bool ok = false;
    if (flag == "--seconds") {
      ok = have_seconds = ParseLong(value, 1, kMaxSeconds, &o.seconds);
    } else if (flag == "--rate") {
      ok = ParseLong(value, 1, 1000000, &o.rate);
    } else if (flag == "--hold-ms") {
      ok = ParseLong(value, 1, 600000, &o.hold_ms);
    } else if (flag == "--max") {
      ok = ParseLong(value, 1, 60000, &o.max_held);
    }
    if (!ok) return Usage();
  }
  if (!have_seconds) return Usage();

  // Each listener is a descriptor: raise the soft limit as far as the hard
  // one allows and hold no more than that leaves.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    const rlim_t want = rlim_t(o.max_held) + kSpareDescriptors;
    if (nofile.rlim_cur < want) {
      nofile.rlim_cur = nofile.rlim_max == RLIM_INFINITY ? want : std::min(want, nofile.rlim_max);
      (void)::setrlimit(RLIMIT_NOFILE, &nofile);
      (void)::getrlimit(RLIMIT_NOFILE, &nofile);
    }
    if (nofile.rlim_cur != RLIM_INFINITY && nofile.rlim_cur < want) {
      o.max_held =
          nofile.rlim_cur > kSpareDescriptors ? long(nofile.rlim_cur - kSpareDescriptors) : 1;
    }
  }

  struct sigaction sa {};
  sa.sa_handler = OnStop;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  struct Held {
    int fd;
    Clock::time_point until;
  };
  std::deque<Held> held;
  long opened = 0, failed = 0, skipped = 0;
  size_t peak = 0;
  int first_errno = 0;
  const auto hold = std::chrono::milliseconds(o.hold_ms);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.seconds);
  bool announced = false;
  for (auto now = start; now < end && stop_signal == 0; now = Clock::now()) {
    while (!held.empty() && held.front().until <= now) {
      ::close(held.front().fd);
      held.pop_front();
    }
    // Paced against the start, so a slow step is made up by the next one.
    const double elapsed = std::chrono::duration<double>(now - start).count();
    long due = long(elapsed * double(o.rate)) + 1 - (opened + failed + skipped);
    for (; due > 0 && long(held.size()) < o.max_held; --due) {
      const int fd = Listen();
      if (fd < 0) {
        if (first_errno == 0) first_errno = errno;
        ++failed;
        continue;
      }
      ++opened;
      held.push_back({fd, now + hold});
    }
    // What the cap kept from opening is skipped, not owed: no burst later.
    if (due > 0) skipped += due;
    peak = std::max(peak, held.size());
    if (!announced) {
      std::printf(
          "portchurn: churning %ld listeners a second on 127.0.0.1, each held %ld ms, "
          "at most %ld, for %ld s\n",
          o.rate, o.hold_ms, o.max_held, o.seconds);
      std::fflush(stdout);
      announced = true;
    }
    std::this_thread::sleep_for(kStep);
  }
  for (const Held& h : held) ::close(h.fd);
  std::printf("portchurn: opened %ld, failed %ld%s%s, held at most %zu\n", opened, failed,
              first_errno != 0 ? ", first failure: " : "",
              first_errno != 0 ? errors::ErrnoText(first_errno).c_str() : "", peak);
  return 0;
}
