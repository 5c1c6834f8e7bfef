// The state behind a Process, shared by the code that starts children
// (start.cpp) and the code that waits for them (wait.cpp). Internal.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>

#include "ctx/ctx.h"
#include "process/process.h"
#include "sysfd/sysfd.h"

namespace process {

struct Process::State {
  ctx::Context c;
  pid_t pid = -1;
  sysfd::Fd pidfd;  // invalid where the kernel has no pidfd_open: Wait then polls
  bool group = false;
  bool follow_stops = false;
  CancelPolicy cancel;

  // Parent ends of the capture pipes, non-blocking; reset at end of file.
  sysfd::Fd out_r, err_r;
  std::string out, err;
  size_t max_capture = kDefaultMaxCapture;  // per stream
  // The stream that passed max_capture ("stdout", "stderr"), or null.
  const char* over_limit = nullptr;

  // The stdin feeder and the eventfd that tells it to give up.
  std::thread feeder;
  sysfd::Fd feeder_stop;

  ctx::Registration on_done;  // sends the cancel signal as soon as c ends
  bool waited = false;        // Wait has run (owner thread only)

  // Guards the fields below. Signals are sent only under it and only while
  // the child is unreaped, so none can reach a recycled pid.
  std::mutex mu;
  bool reaped = false;
  ExitStatus status;
  int wait_errno = 0;  // waitpid failed (the child was reaped behind our back)
  bool cancel_sent = false;
  bool killed = false;  // SIGKILL has gone out after a cancel
  ctx::TimePoint cancel_at;

  ~State();

  // Sends the cancel policy's first signal, once, unless the child has
  // already exited (it is reaped then, and keeps its own status).
  void BeginCancel();
  void BeginCancelLocked();
  void SendLocked(int sig);  // to the child, or its group
  // Reaps the child if it has exited (or waits for it when block). True once reaped.
  bool TryReapLocked(bool block);

  // Reads output and reaps, as Process::Wait describes; done_fd is the
  // context's descriptor (-1 for one that never ends).
  void Loop(int done_fd);
  // When SIGKILL follows the cancel signal.
  ctx::TimePoint KillAtLocked() const;
  // Tells the feeder to stop and joins it. Idempotent.
  void StopFeeder();
  // Kills the child (group) if still unreaped and reaps it; for destructors.
  void KillAndReap();
  // With follow_stops: when the child has stopped, stops this process with
  // the same signal, then continues the child.
  void FollowStop();
};

namespace detail {
// The body of the stdin feeder thread: writes data to w until it is all
// written, the reader is gone, or stop_fd becomes readable; then closes w.
void Feed(std::string data, sysfd::Fd w, int stop_fd);
}  // namespace detail

}  // namespace process
