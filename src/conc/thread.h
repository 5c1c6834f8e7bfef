// Starting a thread as a value: the system's refusal to start one (out of
// threads, memory or mappings) comes back as an error, never as an
// exception, so it fails the work the thread was for and not the process.
// Every thread of the program is started here (Group, the reply queues, the
// relays' pumps, ...), some under a role that says what they are for, so
// that a test can refuse the start of one role wherever it falls among the
// process's starts. Safe from any thread.
#pragma once

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "errors/errors.h"

namespace conc {

// What a start the system refused fails with (its errno is wrapped).
const errors::Error& ErrThreadNotStarted();

// Names the starts made on this thread while it lives, but for those inside
// it that name one of their own (a later ThreadRole, StartThread with a
// role): the starts a library makes for its caller (a Group's, a reserve's)
// take the caller's role. role is a literal, or lives as long: a test seam
// may hold it. A new thread starts with no role.
class ThreadRole {
 public:
  explicit ThreadRole(const char* role) noexcept;
  ~ThreadRole();
  ThreadRole(const ThreadRole&) = delete;
  ThreadRole& operator=(const ThreadRole&) = delete;

 private:
  const char* outer_;
};

namespace detail {
// An error when the test seam below turns this start away.
errors::Status AdmitThread();
errors::Error StartFailed(int code);
}  // namespace detail

// Runs f on a new thread of type T (std::thread or std::jthread). Fails
// with ErrThreadNotStarted when no thread can be started; f is then not run
// (it is destroyed here).
template <class T = std::thread, class F>
errors::Result<T> StartThread(F&& f) {
  if (auto admitted = detail::AdmitThread(); !admitted) return errors::Fail(admitted.error());
  try {
    return T(std::forward<F>(f));
  } catch (const std::system_error& e) {
    return errors::Fail(detail::StartFailed(e.code().value()));
  } catch (const std::bad_alloc&) {
    return errors::Fail(detail::StartFailed(ENOMEM));
  }
}

// StartThread under role (see ThreadRole).
template <class T = std::thread, class F>
errors::Result<T> StartThread(const char* role, F&& f) {
  ThreadRole named(role);
  return StartThread<T>(std::forward<F>(f));
}

// StartThread into a slot (a member, an element): on success the new
// thread is moved into slot, which must not hold a running one; on failure
// slot is left as it was.
template <class T, class F>
errors::Status StartThreadInto(T& slot, F&& f) {
  auto t = StartThread<T>(std::forward<F>(f));
  if (!t) return errors::Fail(t.error());
  slot = std::move(*t);
  return {};
}

// The threads the process runs now, as the kernel counts them (0 when that
// cannot be read).
unsigned ProcessThreads();

// For tests of what a refused start does: from now on every n-th start by
// StartThread (1: each one; 0: none) fails as the system's refusal does
// ("resource temporarily unavailable"). Safe from a signal handler.
void FailThreadStartsForTest(unsigned n);
// For tests: every start refused while one lives (FailThreadStartsForTest
// 1, then 0).
struct ThreadStartsRefusedForTest {
  ThreadStartsRefusedForTest() { FailThreadStartsForTest(1); }
  ~ThreadStartsRefusedForTest() { FailThreadStartsForTest(0); }
  ThreadStartsRefusedForTest(const ThreadStartsRefusedForTest&) = delete;
  ThreadStartsRefusedForTest& operator=(const ThreadStartsRefusedForTest&) = delete;
};
// For tests of a refusal at one chosen point: the n-th start from now (1:
// the next one) fails as above, and only that one; 0 takes back one not
// yet met. Returns how many starts the one set before still had to go
// (0: it was met, or there was none), so a test can tell whether its run
// came that far. Independent of FailThreadStartsForTest. Safe from a
// signal handler.
unsigned FailThreadStartForTest(unsigned n);
// The same, counting only the starts of role (see ThreadRole), which must
// live while the seam may meet it (a literal): the n-th start of that role
// from now fails. Roles are told apart by their text. It replaces the one
// above, and the one above replaces it: one chosen start at a time.
unsigned FailThreadStartForTest(unsigned n, const char* role);
// For tests of a process held to a number of threads: from now on a start
// fails as above while the process runs n threads or more, as the kernel
// counts them (0: no limit). Independent of the two above. Safe from a
// signal handler.
void LimitThreadsForTest(unsigned n);

}  // namespace conc
