#include "utils/ugrpc/library.h"

#include <absl/synchronization/mutex.h>

#include <cstdlib>

namespace utils::ugrpc {

namespace {

// The library reads its poller from the environment at its first use; the
// environment is only safe to change while the process has one thread, so
// this runs before main. A poller named by whoever started us is kept.
[[maybe_unused]] const bool kPollerChosen = [] {
  ::setenv("GRPC_POLL_STRATEGY", "poll", /*overwrite=*/0);
  return true;
}();

}  // namespace

void PrepareLibrary() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace utils::ugrpc
