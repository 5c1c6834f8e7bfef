// Settings of this process's own memory allocator, made once at the start
// of a program, before its threads.
#pragma once

namespace process {

// Freed small blocks are merged with their neighbours as they are freed
// instead of piling up in glibc's fast bins. A large answer decodes into
// hundreds of thousands of small blocks; kept in fast bins, the next large
// free (the record vector's own) first merges them all, one cache miss
// each, which cost a listing of 10,000 servers a third of its decode time.
// The per-thread caches in front still serve the common small frees.
void TuneAllocator();

}  // namespace process
