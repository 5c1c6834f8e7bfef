// The end of a run by a signal it can catch: hang-up, interrupt, quit,
// termination and broken pipe, which by default end the process wherever it
// is and leave behind what only this run used (its key and certificates,
// its configuration).
//
// While a Watch lives such a signal no longer ends the process in the
// middle of things. Outside any InOrder scope the watch's clean-up runs and
// the process then ends by the signal at once, as before. Inside an InOrder
// scope the signal instead calls the scope's stop (a context's
// cancellation), so the run ends its work in order and removes its files
// itself; the process then ends by the signal at its own end
// (Watch::EndIfCaught). Either way the exit status is the one the signal
// would have given. Signals ignored when the watch starts stay ignored.
//
// The handler only writes the signal's number to a pipe: the watch's thread
// does everything else, so nothing that allocates or locks runs in it.
// Where the process is to end at once, the handler then holds the thread it
// interrupted (for a bounded time) so that it does not go on meanwhile.
#pragma once

#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <vector>

#include "errors/errors.h"

namespace sigend {

// The signals the watch catches.
inline constexpr std::array<int, 5> kEndSignals = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};

class Watch {
 public:
  // Catches kEndSignals for the whole process until the last watch is
  // destroyed. cleanup runs on the watch's thread before a signal ends the
  // process outside any scope, and again in EndIfCaught. A watch started
  // while another lives shares it (its cleanup is not used). Fails with the
  // system's error when the pipe, the thread or a handler cannot be made;
  // nothing is changed then.
  static errors::Result<std::unique_ptr<Watch>> Start(std::function<void()> cleanup);
  // The last one puts the previous actions back (where they are still the
  // watch's) and joins the thread.
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The signal the process is to end by: the first caught one that was not
  // a scope's ordinary end; 0 when none was.
  static int Caught();
  // When a signal is to end the process: flushes standard I/O, runs the
  // clean-up and ends the process by that signal. Otherwise returns.
  void EndIfCaught();

  // Returns once the watch's thread has taken every signal caught before
  // the call (their scopes stopped), or after two seconds: what a signal
  // did is then seen by a check that follows, as when another handler
  // takes over the signals from now on.
  static void Settle();

  // From now on, until the last watch ends, a descriptor of fds that hangs
  // up (its peer gone: the other end of a pipe or socket closed) or fails
  // is taken as a hang-up signal caught, once for them all, whatever
  // SIGHUP's own disposition: the process whose peer went without a word
  // (killed outright) ends as if told. The descriptors must stay open as
  // long as the watch lives. Fails when no watch lives.
  static errors::Status HangUpWhenClosed(const std::vector<int>& fds);

 private:
  Watch() = default;
};

// The time a scope has by default to end in order once signalled.
inline constexpr std::chrono::seconds kDefaultBound{5};

struct InOrderOptions {
  // Signals that are the scope's ordinary end: they stop it, and the process
  // then ends with its own status (a ProxyCommand hung up by ssh).
  std::vector<int> ordinary;
  // How long after the first signal the process may take to end before it
  // ends at once, clean-up first, so that a run whose work does not heed
  // the stop still ends; zero for no bound.
  std::chrono::milliseconds bound = kDefaultBound;
};

// While it lives, a caught signal calls stop (on the watch's thread, with
// the signal's number) instead of ending the process at once; a signal
// caught before it was made calls it right away. Several scopes may live
// at once: each is stopped, a signal is an ordinary end only when it is
// for every scope, and the shortest bound holds. After the destructor has
// returned, stop is never called. Made and destroyed on one thread.
class InOrder {
 public:
  explicit InOrder(std::function<void(int)> stop, InOrderOptions options = {});
  ~InOrder();
  InOrder(const InOrder&) = delete;
  InOrder& operator=(const InOrder&) = delete;

 private:
  friend struct Scopes;
  std::function<void(int)> stop_;
  InOrderOptions options_;
};

// Ends the process by sig with its default action: the action reset, the
// signal unblocked on this thread and raised. A signal that would dump core
// ends the process without a dump (the memory holds keys). Exits with
// 128 + sig should the signal not end it.
[[noreturn]] void EndBy(int sig);

}  // namespace sigend
