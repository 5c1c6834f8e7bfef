// Keep-alives of an in-process client's connection, as OpenSSH's
// ServerAliveInterval: the client starts them when it builds the connection
// (ConnectWith), whatever the connection is then used for, so a connection
// that carries only forwards notices a silent server as one with a session
// does. A server that has sent nothing for ServerAliveCountMax + 1
// intervals, its ServerAliveCountMax keep-alives unanswered, is gone:
// kServerNotResponding goes to standard error and the connection is closed,
// which ends what runs over it (the later hops of a chain, forwards, the
// bridge).
//
// Threads: the keep-alives run on a thread of the client, ended and joined
// by its Close; they end of themselves when the connection ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "ctx/ctx.h"
#include "slog/slog.h"
#include "ssh/client.h"
#include "ssh/connection.h"

namespace local::sshclient {

// The keep-alive request: a global request that wants a reply.
inline constexpr std::string_view kKeepAliveRequest = "keepalive@openssh.com";
// Shown on standard error when the server has left the keep-alives
// unanswered; %s is the server. OpenSSH's own words.
inline constexpr char kServerNotResponding[] = "Timeout, server %s not responding.";

// The keep-alives of one connection; destroying it stops them and joins.
class ServerAlive {
 public:
  // Keep-alives on conn every interval (none when interval is not above
  // zero); server names it in kServerNotResponding. Fails
  // (ErrThreadNotStarted) when no thread can send them: a connection that
  // asked for keep-alives is not run without.
  static errors::Result<std::unique_ptr<ServerAlive>> Start(std::shared_ptr<ssh::Client> conn,
                                                            std::chrono::seconds interval,
                                                            int count_max, std::string server);
  ~ServerAlive();
  ServerAlive(const ServerAlive&) = delete;
  ServerAlive& operator=(const ServerAlive&) = delete;

 private:
  ServerAlive() = default;
  ctx::CancelFunc stop_;
  std::thread thread_;
};

namespace detail {
// Keep-alives on conn until c ends: a check is due once an interval has
// passed with no packet from the peer, and sends "keepalive@openssh.com"
// (its reply awaited until the next check at most); any packet from the
// peer resets the count of such checks. The check after count_max of them
// in a row calls gone() instead, and the loop ends (count_max 0: the first
// silent interval). Failures to send are logged on l and change nothing.
void KeepAlive(const ctx::Context& c, ssh::Connection& conn, ctx::Duration interval, int count_max,
               const std::function<void()>& gone, const slog::Logger& l);
}  // namespace detail

}  // namespace local::sshclient
