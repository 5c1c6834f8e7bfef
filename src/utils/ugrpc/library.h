// What the RPC library needs once per process before its first channel or
// server.
#pragma once

namespace utils::ugrpc {

// Turns off Abseil's lock-order checking. Debian builds Abseil without
// NDEBUG, which leaves every mutex acquisition checked for lock cycles in
// a graph guarded by one process-wide lock; the RPC library takes its locks
// nested on every message, so a stream paid for the check on each frame
// (a nested lock pair: 93 ns checked, 14 ns not). Release builds of Abseil
// ship with the check off; this makes ours behave as they do. Idempotent,
// and safe while other threads take locks (it sets one flag).
void PrepareLibrary();

}  // namespace utils::ugrpc
