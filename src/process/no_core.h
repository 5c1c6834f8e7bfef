// This process's memory never leaves it in a core file: it holds keys,
// tokens and opened secrets.
#pragma once

namespace process {

// Makes this process not dumpable, whatever the core size limit: no signal
// or crash writes a core of it, and no other process of the user may trace
// it or read its memory. The setting belongs to the memory, so it covers a
// child started by posix_spawn (which shares it until exec) and one forked
// (which copies it); exec gives the next program its own, so ssh and the
// other programs started keep their core dumps as the user's limit has
// them. Made first thing in main, before any secret is in memory.
void NoCoreDumps();

}  // namespace process
