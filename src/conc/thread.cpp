#include "conc/thread.h"

#include <atomic>

#include "errors/syserr.h"

namespace conc {

namespace {
std::atomic<unsigned> fail_every{0};  // the test seam: 0, none
std::atomic<unsigned> seen{0};        // starts since the seam was set
// The one-shot seam: starts left before the one that fails (0: none).
std::atomic<unsigned> fail_in{0};
}  // namespace

const errors::Error& ErrThreadNotStarted() {
  static const errors::Error e = errors::New("cannot start a thread");
  return e;
}

namespace detail {

errors::Status AdmitThread() {
  for (unsigned k = fail_in.load(std::memory_order_relaxed); k != 0;) {
    if (fail_in.compare_exchange_weak(k, k - 1, std::memory_order_relaxed)) {
      if (k == 1) return errors::Fail(StartFailed(EAGAIN));
      break;
    }
  }
  const unsigned n = fail_every.load(std::memory_order_relaxed);
  if (n != 0 && seen.fetch_add(1, std::memory_order_relaxed) % n == n - 1)
    return errors::Fail(StartFailed(EAGAIN));
  return {};
}

errors::Error StartFailed(int code) {
  return errors::Errorf("%w: %w", ErrThreadNotStarted(), errors::FromErrno(code));
}

}  // namespace detail

unsigned FailThreadStartForTest(unsigned n) { return fail_in.exchange(n); }

void FailThreadStartsForTest(unsigned n) {
  seen.store(0);
  fail_every.store(n);
}

}  // namespace conc
