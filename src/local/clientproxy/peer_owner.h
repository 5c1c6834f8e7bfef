// Which local user owns the other end of an accepted loopback TCP
// connection. The proxy hands a logged-on desktop to whoever connects, so
// it must know that the viewer runs as the same user as this process.
//
// Linux: the kernel's socket-diagnostics query for the peer socket's exact
// addresses and ports; where that is not available, the tables
// /proc/net/tcp and /proc/net/tcp6. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "errors/errors.h"

namespace local::clientproxy {

// The owner of the peer socket of the connected TCP socket fd. Fails when
// neither source knows the socket (the peer closed it already, or it lives
// in another network namespace): "cannot find the owner of the connection
// from <addr>: ...".
errors::Result<uid_t> PeerOwner(int fd);

namespace detail {

// The two sources on their own, for tests.
errors::Result<uid_t> PeerOwnerBySockDiag(int fd);
errors::Result<uid_t> PeerOwnerByProcNet(int fd, const std::filesystem::path& tcp,
                                         const std::filesystem::path& tcp6);

// Reads a /proc/net/tcp-style table for the socket whose local end is
// local_hex and remote end remote_hex (the table's own "ADDR:PORT" hex
// forms); the uid column of its line. Lines longer than the table's ever
// are cut, which can only miss a match.
errors::Result<uid_t> FindInProcNetTable(const std::filesystem::path& table,
                                         const std::string& local_hex,
                                         const std::string& remote_hex);

}  // namespace detail
}  // namespace local::clientproxy
