#include "utils/ugrpc/library.h"

#include <absl/synchronization/mutex.h>

#include "process/own_env.h"

namespace utils::ugrpc {

namespace {

// The library reads its poller from the environment at its first use, and
// has no other way to be told; the environment is only safe to change while
// the process has one thread, so this runs before main. A poller named by
// whoever started us is kept (and passed on); ours is this process's alone:
// the programs it starts (ssh, kubectl, credential helpers) never see it.
[[maybe_unused]] const bool kPollerChosen = [] {
  process::SetOwnEnvDefault(kPollStrategyVariable, "poll");
  return true;
}();

}  // namespace

void PrepareLibrary() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace utils::ugrpc
