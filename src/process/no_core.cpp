/*
 * Clears the kernel's dumpable flag with one prctl call.
 */
#include "process/no_core.h"

#include <sys/prctl.h>

namespace process {

// The first 0 means not dumpable; the other three are unused.
void NoCoreDumps() { (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace process
