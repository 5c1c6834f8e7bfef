#include "conc/thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "errors/syserr.h"

namespace conc {

namespace {
std::atomic<unsigned> fail_every{0};  // the test seam: 0, none
std::atomic<unsigned> seen{0};        // starts since the seam was set
// The one-shot seam: starts left before the one that fails (0: none),
// counting those of fail_role alone when it is set.
std::atomic<unsigned> fail_in{0};
std::atomic<const char*> fail_role{nullptr};
// The limit seam: the threads at which starts fail (0: none).
std::atomic<unsigned> thread_limit{0};

// The role of the starts this thread makes now (ThreadRole).
thread_local const char* current_role = nullptr;

bool Counts(const char* role) {
  const char* wanted = fail_role.load(std::memory_order_relaxed);
  return wanted == nullptr || (role != nullptr && std::strcmp(role, wanted) == 0);
}
}  // namespace

ThreadRole::ThreadRole(const char* role) noexcept : outer_(current_role) { current_role = role; }
ThreadRole::~ThreadRole() { current_role = outer_; }

const errors::Error& ErrThreadNotStarted() {
  static const errors::Error e = errors::New("cannot start a thread");
  return e;
}

namespace detail {

errors::Status AdmitThread() {
  for (unsigned k = fail_in.load(std::memory_order_relaxed); k != 0 && Counts(current_role);) {
    if (fail_in.compare_exchange_weak(k, k - 1, std::memory_order_relaxed)) {
      if (k == 1) return errors::Fail(StartFailed(EAGAIN));
      break;
    }
  }
  const unsigned n = fail_every.load(std::memory_order_relaxed);
  if (n != 0 && seen.fetch_add(1, std::memory_order_relaxed) % n == n - 1)
    return errors::Fail(StartFailed(EAGAIN));
  const unsigned limit = thread_limit.load(std::memory_order_relaxed);
  if (limit != 0 && ProcessThreads() >= limit) return errors::Fail(StartFailed(EAGAIN));
  return {};
}

errors::Error StartFailed(int code) {
  return errors::Errorf("%w: %w", ErrThreadNotStarted(), errors::FromErrno(code));
}

}  // namespace detail

// The 20th field of /proc/self/stat, after the program's name, which may
// hold spaces and parentheses.
unsigned ProcessThreads() {
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  // From the state (field 3) on, fields are numbers and one letter.
  for (int field = 2; p && field < 20; ++field) p = std::strchr(p + 1, ' ');
  return p ? unsigned(std::strtoul(p + 1, nullptr, 10)) : 0;
}

unsigned FailThreadStartForTest(unsigned n) { return FailThreadStartForTest(n, nullptr); }

unsigned FailThreadStartForTest(unsigned n, const char* role) {
  // Disarmed while the role changes, so that no start counts against the
  // old role what the new one was set for.
  const unsigned left = fail_in.exchange(0);
  fail_role.store(role);
  fail_in.store(n);
  return left;
}

void LimitThreadsForTest(unsigned n) { thread_limit.store(n); }

void FailThreadStartsForTest(unsigned n) {
  seen.store(0);
  fail_every.store(n);
}

}  // namespace conc
