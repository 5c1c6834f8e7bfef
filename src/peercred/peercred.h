// Which local user owns the other end of an accepted local connection, and
// the check that every local listener carrying the user's credentials makes
// on each connection: a port forward over the user's SSH session, the RDP
// proxy that hands over a logged-on desktop, the helper service and the
// trust-forwarding socket must serve this user's programs only, since on a
// shared machine anyone can connect to 127.0.0.1.
//
// Linux: for TCP the kernel's socket-diagnostics query for the peer
// socket's exact addresses and ports, and only where that gives no answer
// for the socket (the query is not available) the tables /proc/net/tcp and
// /proc/net/tcp6, read whole; for Unix sockets SO_PEERCRED.
// Safe from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "errors/errors.h"

namespace peercred {

// The owner of the peer of the connected socket fd (TCP over IPv4 or IPv6,
// or a Unix socket). Fails when no source knows the peer (it lives in
// another network namespace) or its program has closed its socket already,
// since no file owns the socket then and the kernel reports uid 0 for it
// whoever opened it: "cannot find the owner of the connection from <addr>:
// ...". A peer that closed quickly after writing is refused for that reason,
// this user's too: its owner cannot be told.
errors::Result<uid_t> PeerOwner(int fd);

// The refusal of a peer of another user; its text is "refused a connection
// from <addr> of uid <peer>: only uid <self> may connect".
struct OtherUser {
  uid_t Peer = 0;
  uid_t Self = 0;
  std::string Addr;
  std::string Error() const;
};

// Succeeds when the peer of fd runs as this process's effective user. Fails
// with an OtherUser error for another user's peer, or PeerOwner's error
// when the owner cannot be found (which is refused as well). It is not an
// error if the peer has sent nothing yet.
errors::Status CheckSameUser(int fd);

namespace detail {

// PeerOwner with the tables of the fallback named, for tests.
errors::Result<uid_t> PeerOwnerFrom(int fd, const std::filesystem::path& tcp,
                                    const std::filesystem::path& tcp6);

// The two TCP sources on their own, for tests.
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
}  // namespace peercred
