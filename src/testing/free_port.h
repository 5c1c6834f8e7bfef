// FreeLoopbackPort picks a TCP port on 127.0.0.1 that nothing listens on at
// the moment of the call, for peers (such as sshd) that must be told their
// port rather than report one. Another process may take the port before the
// peer binds it, so callers retry when the bind fails. Any thread.
#pragma once

namespace vdktest {

// A currently free port on 127.0.0.1, chosen by the kernel. On failure
// records a test failure and returns 0.
int FreeLoopbackPort();

}  // namespace vdktest
