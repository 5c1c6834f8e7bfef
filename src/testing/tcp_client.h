// The client end of a loopback TCP connection for tests of servers that
// listen on 127.0.0.1 (a viewer of the RDP proxy, for instance). Blocking
// calls, from the test's thread.
#pragma once

#include <cstddef>
#include <string>

#include "sysfd/sysfd.h"

namespace vdktest {

// A connection to 127.0.0.1:port; empty when the connect fails (refused).
sysfd::Fd DialLoopback(int port);

// Reads until n bytes came or the stream ended or failed; what came.
std::string ReadUpTo(int fd, size_t n);

}  // namespace vdktest
