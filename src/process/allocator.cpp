#include "process/allocator.h"

#include <malloc.h>

namespace process {

void TuneAllocator() { (void)::mallopt(M_MXFAST, 0); }

}  // namespace process
