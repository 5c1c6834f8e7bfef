#include "logsupp/logsupp.h"

#include <atomic>

namespace logsupp {
namespace {

std::atomic<bool>& Activated() {
  static std::atomic<bool> activated{false};
  return activated;
}

}  // namespace

bool HasActivated() { return Activated().load(); }

}  // namespace logsupp
