// Ports of tests' loopback servers.
//
// A server that can bind port 0 and report the port it got does so (our
// own servers, the Python peers, socat's "listening on" line, ssh's
// "Allocated port N" for `-R 0:`): that port is its own from the start.
// A port that must be named before its server binds it (sshd's
// ListenAddress, dropbear's -p, ssh's -L and -R with a command that dials
// it) comes from FreeLoopbackPort: from below the kernel's ephemeral range,
// from which every outgoing connection and every port-0 bind on the machine
// draws its port, so only another program naming ports can take it in
// between. The server's start retries with a fresh port when its bind says
// the port was taken (RetryWhilePortTaken, SaysPortTaken), and a forward
// names 127.0.0.1, so the one bind that matters is the one that fails.
// Any thread.
#pragma once

#include <string_view>

#include "errors/errors.h"
#include "process/process.h"

namespace vdktest {

// How many ports a start tries before it gives up.
inline constexpr int kPortAttempts = 8;

// A port on 127.0.0.1 that nothing held a moment ago, from 10000 up to the
// start of the ephemeral range (read from /proc at run time), taken in an
// order of the process's own so that test programs side by side seldom
// pick the same one. On failure records a test failure and returns 0.
int FreeLoopbackPort();

// True when text (a program's error output, or its log from where an
// attempt began) says a bind failed because the port was taken: "Address
// already in use", dropbear's "Cannot bind any address", ssh's "port
// forwarding failed for listen port" (the peer's bind of a -R failed).
bool SaysPortTaken(std::string_view text);

// True when a run failed because a port it was to bind was taken: its
// standard error (an ExitError's) or its error says so.
bool RanIntoTakenPort(const errors::Result<process::Output>& run);

// Calls attempt(port) with a fresh FreeLoopbackPort() while it returns true
// (that port was taken), at most kPortAttempts times. Returns the port of
// the attempt that settled, or 0 when every port tried was taken or none
// could be picked (recorded).
template <class Attempt>
int RetryWhilePortTaken(Attempt&& attempt) {
  for (int i = 0; i < kPortAttempts; ++i) {
    const int port = FreeLoopbackPort();
    if (port == 0) return 0;
    if (!attempt(port)) return port;
  }
  return 0;
}

}  // namespace vdktest
