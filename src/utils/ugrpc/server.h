// RPC servers on any listener of byte streams (TCP, channels of an SSH
// connection), with or without the TLS server handshake. Each accepted
// stream gets its handshake on a thread of its own, bounded in time and in
// number apart from the connections being served (an unfinished handshake
// closes the connection), and is then handed to the RPC library as the
// plaintext end of a socket pair. A call reaches the authentication
// information of the connection it came on (AuthInfoOf).
//
// Threads: ServeConn and Serve may be called from any thread; Shutdown
// stops every connection and joins every thread the server started.
#pragma once

#include <grpcpp/completion_queue.h>
#include <grpcpp/server.h>
#include <grpcpp/server_context.h>

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "ssh/stream.h"
#include "utils/ugrpc/creds.h"

namespace utils::ugrpc {

// A source of accepted byte streams.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next accepted stream; fails when c ends or after Close.
  virtual errors::Result<std::shared_ptr<ssh::Stream>> Accept(const ctx::Context& c) = 0;
  virtual void Close() = 0;
  // "host:port" for TCP listeners.
  virtual std::string Addr() const = 0;
};

// A stream that knows its peer's address (accepted TCP connections); the
// server copies it into the connection's AuthInfo.
class PeerAddressed {
 public:
  virtual ~PeerAddressed() = default;
  virtual std::string RemoteAddr() const = 0;
};

struct ListenOptions {
  // Accept only connections from programs of this process's user
  // (peercred::CheckSameUser); others are closed at once and logged. For
  // local listeners that carry the user's credentials.
  bool SameUserOnly = false;
};

// A TCP listener on hostport ("127.0.0.1:0" picks a free port).
errors::Result<std::unique_ptr<Listener>> ListenTCP(const std::string& hostport,
                                                    ListenOptions opts = {});

// The status a handler's failure reaches the client with: the RPC status an
// error carries (its code and message), Canceled or DeadlineExceeded for a
// context's end, ResourceExhausted for a thread the process could not
// start (ErrThreadNotStarted), else Unknown with the error's text. A nil
// error is OK.
grpc::Status ToStatus(const errors::Error& err);

// Bounds a server handshake: a peer that never finishes it holds nothing
// for long. A client on loopback or through a few hops is done in well
// under a second.
inline constexpr std::chrono::seconds kServerHandshakeTimeout{10};

// Bounds what clients can make a server hold. Each connection has threads
// of its own (its handshake, then the TLS relay's) and each call in
// progress on the library's synchronous API a thread of the library's; a
// local client opening connections or calls without end would otherwise
// grow the process's threads and descriptors without end.
//
// The bounds hold the client that goes beyond them, not the others:
// connections still in their handshake have a pool of their own, so ones
// that never finish it leave the served connections' room to clients that
// prove themselves; and one connection's calls in progress are bounded
// well below the threads (for handlers that take a slot: AdmitCall), so one
// client cannot take all of them.
inline constexpr size_t kDefaultMaxConnections = 32;
inline constexpr size_t kDefaultMaxHandshakes = 16;
inline constexpr int kDefaultMaxCallThreads = 64;
inline constexpr int kDefaultMaxStreamsPerConnection = 16;

// The log text of connections turned away at a limit: a served connection
// refused, or an unfinished handshake dropped to make room. Written at most
// once per kRefusalLogInterval, with the numbers turned away since the
// line before (and at Shutdown when some were not told yet).
inline constexpr std::string_view kRefusedAtLimit =
    "grpc server: refused a connection: too many connections";
inline constexpr std::chrono::seconds kRefusalLogInterval{1};

// The status text of a call beyond its connection's share (code
// RESOURCE_EXHAUSTED).
inline constexpr std::string_view kTooManyCalls = "too many calls in progress on one connection";

struct ServerOptions {
  std::shared_ptr<TransportCredentials> Creds;  // null: plaintext
  std::chrono::milliseconds HandshakeTimeout = kServerHandshakeTimeout;
  // Completion queues for methods served on the library's asynchronous API
  // (Queue). Their owner polls them on threads of its own and, after
  // Shutdown, shuts each one down, drains it (Next until it gives false) and
  // joins those threads before the server is destroyed. The owner does it,
  // not Shutdown, so that no operation can start on a queue already shut.
  size_t CompletionQueues = 0;
  // Connections served at once (through their handshake); one beyond is
  // closed at once (its client sees the connection end and may dial again).
  size_t MaxConnections = kDefaultMaxConnections;
  // Connections in their handshake at once (with Creds), apart from the
  // served ones. When they are all taken, a new connection takes the place
  // of the oldest one that has not sent a byte yet, else of the oldest:
  // connections that never start a handshake are the first given up, and a
  // client that goes through it at once always finds room.
  size_t MaxHandshakes = kDefaultMaxHandshakes;
  // The library's threads for calls on the synchronous API; a call that
  // finds none free ends at once with RESOURCE_EXHAUSTED.
  int MaxCallThreads = kDefaultMaxCallThreads;
  // Calls in progress on one connection that take a slot (AdmitCall); a
  // further one ends at once with RESOURCE_EXHAUSTED. With MaxCallThreads
  // set, it must be set too, to at most half of it, so that one connection
  // always leaves the others as many threads as it can take (New fails
  // otherwise).
  int MaxStreamsPerConnection = kDefaultMaxStreamsPerConnection;
};

class Server {
 public:
  // The services must outlive the server.
  static errors::Result<std::unique_ptr<Server>> New(const std::vector<grpc::Service*>& services,
                                                     ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves one accepted stream (its handshake on a thread of its own), or
  // closes it when MaxConnections are being served.
  void ServeConn(std::shared_ptr<ssh::Stream> raw);
  // Accepts and serves until c ends, the listener fails or Shutdown; the
  // listener is closed on return. The end of c is a normal return.
  errors::Status Serve(const ctx::Context& c, Listener& l);
  // What the peer of the call's connection proved; null when unknown.
  std::shared_ptr<const AuthInfo> AuthInfoOf(const grpc::ServerContextBase& call) const;
  // The call's place among its connection's calls in progress, counted
  // while the slot lives; null when MaxStreamsPerConnection of them are in
  // progress already (the call should end at once: kTooManyCalls). A call
  // of an unknown connection takes a place of none.
  using CallSlot = std::shared_ptr<void>;
  CallSlot AdmitCall(const grpc::ServerContextBase& call) const;
  // What clients hold at this moment: connections served, connections in
  // their handshake, and of those the ones that have sent nothing yet.
  struct Held {
    size_t Served = 0;
    size_t Handshakes = 0;
    size_t Silent = 0;
  };
  Held Holding() const;
  // The i-th of ServerOptions::CompletionQueues.
  grpc::ServerCompletionQueue* Queue(size_t i) const { return queues_.at(i).get(); }
  // Stops serving: calls end, connections close, threads are joined.
  void Shutdown();

 private:
  struct Connection;
  Server(std::unique_ptr<grpc::Server> server,
         std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues, ServerOptions opts);
  void Handle(Connection* conn, std::shared_ptr<ssh::Stream> raw);
  void ReapLocked();
  Held HoldingLocked() const;
  // Counts a connection turned away (a served one refused, or a handshake
  // dropped) and writes the line when the last one is old enough.
  void RefusedLocked(bool handshake, const std::string& from);
  void LogRefusalsLocked(const std::string& from);

  // Before server_, which is destroyed first.
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
  std::unique_ptr<grpc::Server> server_;
  ServerOptions opts_;
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
  mutable std::mutex mu_;
  bool down_ = false;
  std::list<std::unique_ptr<Connection>> conns_;
  // Keyed by the peer text the library gives calls on a descriptor.
  struct Peer {
    std::shared_ptr<const AuthInfo> info;
    std::shared_ptr<std::atomic<int>> calls;  // in progress
  };
  std::map<std::string, Peer> auth_;
  // Turned away since the last line, and when it was written.
  uint64_t refused_ = 0;
  uint64_t dropped_ = 0;
  std::optional<std::chrono::steady_clock::time_point> logged_;
};

}  // namespace utils::ugrpc
