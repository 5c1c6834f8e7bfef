// Programs run as another local user, for tests of listeners that must
// serve only the user running them: a client (netcat, a Python snippet) or a
// peer (a Python server) under setpriv as "nobody". Only root can switch
// users, so tests ask CannotRunAsOtherUser first and skip with its reason.
//
// The other user reaches only what its mode bits let it: a tree under a
// folder only its owner may enter (root's home is 0700) is closed to it. So
// whatever it runs or reads comes from a place it can reach (a file of the
// tree is copied into the test's own temporary folder by StageForOtherUser),
// and AsOtherUser refuses, at once and with the reason, a command whose
// program, folder or files it could not reach, rather than leaving the test
// to wait for a peer that never starts.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "process/process.h"

namespace vdktest {

// The uid (and gid) the other user's programs run as ("nobody").
inline constexpr uid_t kOtherUid = 65534;

// Why no program can run as another user here (not root, no setpriv or nc);
// empty when one can.
std::string CannotRunAsOtherUser();

// Why the other user cannot reach path: a folder on the way it may not
// search, or path itself that it may not read (with want_exec, run); empty
// when it can. Judged by the mode bits as they meet kOtherUid without
// supplementary groups (access lists are not read).
std::string CannotReachAsOtherUser(const std::filesystem::path& path, bool want_exec = false);

// Copies file into dir (a test's temporary folder), for the other user to
// read or run there: the copy is 0755 in a folder of its own, and dir
// itself is made searchable by all. Fails with the reason when the copy
// cannot be made, or when the other user still cannot reach it (a folder
// above dir is closed to it).
errors::Result<std::filesystem::path> StageForOtherUser(const std::filesystem::path& dir,
                                                        const std::filesystem::path& file);

// cmd as it runs as kOtherUid: setpriv in front of its program, in the
// folder "/" unless cmd names one. Fails, before anything runs, with the
// reason the other user could not start it: the program, the folder, or a
// file an argument names by its absolute path (a script) out of its reach.
errors::Result<process::Command> AsOtherUser(process::Command cmd);

// Connects as kOtherUid to 127.0.0.1:port (or, with a path, to that Unix
// socket), sends input, half-closes and returns what came back before the
// peer closed, at most after timeout_seconds. Blocks; run it on a thread of
// its own when the test accepts the connection itself. A client that
// cannot start is a test failure, and "" comes back.
std::string OtherUserExchange(int port, const std::string& input, int timeout_seconds = 10);
std::string OtherUserExchange(const std::string& unix_path, const std::string& input,
                              int timeout_seconds = 10);

// Connects as kOtherUid to 127.0.0.1:port, sends input and closes its
// socket at once; returns when the client has exited, so a listener that
// accepts afterwards finds a peer whose program is gone.
void OtherUserSendAndClose(int port, const std::string& input);

}  // namespace vdktest
