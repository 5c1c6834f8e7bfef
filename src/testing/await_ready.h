// Waiting for a peer a test started to be ready, without waiting out the
// whole bound for a peer that has already ended: its end is the answer at
// once, with what it said on its way out. Every fixture that starts a
// listening peer waits here, from the test's thread.
//
// A Unix socket's path appearing does not mean its peer listens: a listener
// binds (the path appears), may then change the socket's mode, and only
// then listens; a connection in between is refused. So a socket is ready
// once a connection to it succeeds. A file is ready once it exists, which
// says the peer is ready only when the peer writes it whole (a rename) after
// it listens, as the Python peers write their port.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "process/process.h"

namespace vdktest {

// Whether a connection to the Unix socket at path succeeds now (it is
// closed again at once). False for a path that is not there, not a socket,
// or one nobody listens on yet.
bool UnixSocketListens(const std::filesystem::path& path);

// Waits until a connection to the Unix socket at path succeeds, until child
// ends, or until timeout has passed. Returns "" once the socket listens;
// otherwise why it does not: the child's end (its status and captured
// standard error; child has then been waited for and is reset) or the
// time-out. An empty child is only waited on for the socket.
std::string AwaitListeningOrExit(std::optional<process::Process>& child,
                                 const std::filesystem::path& socket, std::chrono::seconds timeout);

// As AwaitListeningOrExit, for a file the peer writes whole once it is
// ready: "" once path exists.
std::string AwaitPathOrExit(std::optional<process::Process>& child,
                            const std::filesystem::path& path, std::chrono::seconds timeout);

}  // namespace vdktest
