// Local port forwarding: a plain TCP port on 127.0.0.1 that leads to a
// destination behind an SSH hop chain. PortForwardViaV2 connects the chain's
// last client, proves the destination reachable by opening its first
// "direct-tcpip" channel (under a time limit), then opens the listener; Run
// joins every accepted connection to a channel to the destination (the
// first one to the channel opened already) until its context ends. Only
// connections from programs of the user running the service are joined
// (peercred::CheckSameUser); others are closed at once.
//
// When the SSH connection ends while the service runs (the server or a hop
// went away), the listener stops with an Error record: new connections are
// refused instead of accepted and dropped. Run still returns when its
// context ends.
//
// Ownership: the service owns the client it was given, the SSH connection,
// the listener, every accepted connection and its channel; all are closed
// when Run's context ends (or when the service is destroyed without
// running). A set-up failure closes what was opened, the client included.
//
// Threads: Run blocks its caller and owns every thread it starts (the
// listener, one per connection plus the copier's two), joining them all
// before it returns. ListenAddress may be called from any thread.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/sshclient/client.h"

namespace local::portforward {

// How long the first channel open may take before the SSH connection is
// closed under it.
inline constexpr std::chrono::seconds kFirstDialTimeout{30};
// Pacing of repeated accept failures: from the first to the longest pause,
// doubling.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
// Logged (with "error" and "listenAddress") when the SSH connection ends
// while the service runs; from then on the listener refuses connections.
inline constexpr char kConnectionEndedText[] =
    "PortForward: SSH connection ended, no longer accepting connections";

class Service {
 public:
  virtual ~Service() = default;
  // "127.0.0.1:<port>"; the address it had once the service has closed.
  virtual std::string ListenAddress() const = 0;
  // Serves until c ends, then closes everything and returns once every
  // thread has ended. Runs once; later calls return at once.
  virtual void Run(const ctx::Context& c) = 0;
};

// A service forwarding 127.0.0.1:<a free port> to destination ("host:port")
// through client, not yet connected. Fails with the connect's error, the
// channel open's error, "SSH Dial: Timeout Exceeded to <destination>" when
// the first open takes longer than kFirstDialTimeout (the SSH connection is
// closed then), or the listener's error; nothing listens then.
errors::Result<std::unique_ptr<Service>> PortForwardViaV2(const ctx::Context& c,
                                                          std::shared_ptr<sshclient::Client> client,
                                                          const std::string& destination);
// The same with another limit for the first open.
errors::Result<std::unique_ptr<Service>> PortForwardViaV2(const ctx::Context& c,
                                                          std::shared_ptr<sshclient::Client> client,
                                                          const std::string& destination,
                                                          ctx::Duration first_dial_timeout);

// The next number of the process-wide sequence that numbers services and
// their connections' copiers; the first call returns 1.
int64_t pfid();

namespace detail {
// The IPv4 address of "host:port" text (a numeric port; a name resolved by
// the system's resolver). Fails on text without a valid port, or when the
// host has no IPv4 address.
errors::Result<sockaddr_in> ResolveTCPAddr(std::string_view address);
}  // namespace detail

}  // namespace local::portforward
