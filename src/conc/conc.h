// Concurrency building blocks: Chan<T> (closeable queues between threads that
// race a context), Once (run a function at most once) and Group (owned
// threads, first error, cancellation). Include this header to get them all.
#pragma once

#include "conc/chan.h"
#include "conc/group.h"
#include "conc/once.h"
