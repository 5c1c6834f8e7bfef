#include "utils/ugrpc/library.h"

#include <absl/synchronization/mutex.h>

namespace utils::ugrpc {

void PrepareLibrary() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace utils::ugrpc
