// Concurrency building blocks: Chan<T> (closeable queues between threads that
// race a context), Event (a one-shot signal many wait on), Once (run a
// function at most once), Group (owned threads, first error, cancellation)
// and WaitGroup (a counter to wait on).
// Include this header to get them all.
#pragma once

#include "conc/chan.h"
#include "conc/event.h"
#include "conc/group.h"
#include "conc/once.h"
#include "conc/waitgroup.h"
