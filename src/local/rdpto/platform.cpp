/*
 * Joins each viewer's fixed path to appsRoot on every call, so a root changed by a test takes
 * effect at once.
 */
#include "local/rdpto/platform.h"

#include "pathutil/pathutil.h"

namespace local::rdpto {

std::string Platform::RoyalTSXExecutable() const {
  return pathutil::Join({appsRoot, std::string(kRoyalTSXExecutable)});
}

std::string Platform::MacFreeRDPExecutable() const {
  return pathutil::Join({appsRoot, std::string(kMacFreeRDPExecutable)});
}

Platform DefaultPlatform() { return Platform{}; }

}  // namespace local::rdpto
