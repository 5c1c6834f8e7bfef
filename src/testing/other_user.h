// A client run as another local user, for tests of listeners that must
// serve only the user running them: netcat under setpriv as "nobody". Only
// root can switch users, so tests ask CannotRunAsOtherUser first and skip
// with its reason.
#pragma once

#include <sys/types.h>

#include <string>

namespace vdktest {

// The uid the other user's client runs as ("nobody").
inline constexpr uid_t kOtherUid = 65534;

// Why no client can run as another user here (not root, no setpriv or nc);
// empty when one can.
std::string CannotRunAsOtherUser();

// Connects as kOtherUid to 127.0.0.1:port (or, with a path, to that Unix
// socket), sends input, half-closes and returns what came back before the
// peer closed, at most after timeout_seconds. Blocks; run it on a thread of
// its own when the test accepts the connection itself.
std::string OtherUserExchange(int port, const std::string& input, int timeout_seconds = 10);
std::string OtherUserExchange(const std::string& unix_path, const std::string& input,
                              int timeout_seconds = 10);

// Connects as kOtherUid to 127.0.0.1:port, sends input and closes its
// socket at once; returns when the client has exited, so a listener that
// accepts afterwards finds a peer whose program is gone.
void OtherUserSendAndClose(int port, const std::string& input);

}  // namespace vdktest
