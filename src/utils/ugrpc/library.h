// What the RPC library needs once per process before its first channel or
// server.
//
// Its poller, too, is chosen here, before main: "poll", unless the
// environment names one (GRPC_POLL_STRATEGY). The library's default on
// Linux keeps every connection of the process in one epoll set, which
// whichever thread waits on any completion queue polls: the threads of an
// RPC server in the same process (the helper service's, beside the RDP
// proxies it runs), the library's own executor and each stream's thread
// all read each other's connections, so a stream's messages are read on
// one thread and handed to the stream's own thread, a hand-off per message.
// With "poll" (the library's poller on macOS) each completion queue polls
// the connections of its own calls, so a stream's thread reads its own
// messages. Measured on the RDP proxy beside an idle RPC server in the
// same process (medians of six alternated runs): a third of the stream's
// reads had been on another thread; now the throughput is 1.3 times as
// high at 27% less CPU per byte, and round trips are 12% shorter (5%
// without the server). The choice is this process's own: programs it starts
// do not inherit it (a poller the user named, they do).
#pragma once

namespace utils::ugrpc {

// The environment variable the library reads its poller from.
inline constexpr char kPollStrategyVariable[] = "GRPC_POLL_STRATEGY";

// Turns off Abseil's lock-order checking. Debian builds Abseil without
// NDEBUG, which leaves every mutex acquisition checked for lock cycles in
// a graph guarded by one process-wide lock; the RPC library takes its locks
// nested on every message, so a stream paid for the check on each frame
// (a nested lock pair: 93 ns checked, 14 ns not). Release builds of Abseil
// ship with the check off; this makes ours behave as they do. Idempotent,
// and safe while other threads take locks (it sets one flag).
void PrepareLibrary();

}  // namespace utils::ugrpc
