// RPC servers on any listener of byte streams (TCP, channels of an SSH
// connection), with or without the TLS server handshake. Each accepted
// stream gets its handshake on a thread of its own, bounded by a limit
// (an unfinished handshake closes the connection), and is then handed to
// the RPC library as the plaintext end of a socket pair. A call reaches the
// authentication information of the connection it came on (AuthInfoOf).
//
// Threads: ServeConn and Serve may be called from any thread; Shutdown
// stops every connection and joins every thread the server started.
#pragma once

#include <grpcpp/completion_queue.h>
#include <grpcpp/server.h>
#include <grpcpp/server_context.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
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
// context's end, else Unknown with the error's text. A nil error is OK.
grpc::Status ToStatus(const errors::Error& err);

// Bounds a server handshake: a peer that never finishes it holds nothing.
inline constexpr std::chrono::seconds kServerHandshakeTimeout{120};

// Bounds what clients can make a server hold. Each connection has threads
// of its own (its handshake, then the TLS relay's) and each call in
// progress on the library's synchronous API a thread of the library's; a
// local client opening connections or calls without end would otherwise
// grow the process's threads and descriptors without end.
inline constexpr size_t kDefaultMaxConnections = 32;
inline constexpr int kDefaultMaxCallThreads = 64;

// The log text of a connection turned away at the connection limit.
inline constexpr std::string_view kRefusedAtLimit =
    "grpc server: refused a connection: too many connections";

struct ServerOptions {
  std::shared_ptr<TransportCredentials> Creds;  // null: plaintext
  std::chrono::milliseconds HandshakeTimeout = kServerHandshakeTimeout;
  // Completion queues for methods served on the library's asynchronous API
  // (Queue). Their owner polls them on threads of its own and, after
  // Shutdown, shuts each one down, drains it (Next until it gives false) and
  // joins those threads before the server is destroyed. The owner does it,
  // not Shutdown, so that no operation can start on a queue already shut.
  size_t CompletionQueues = 0;
  // Connections served at once; one beyond is closed at once and logged
  // (its client sees the connection end and may dial again).
  size_t MaxConnections = kDefaultMaxConnections;
  // The library's threads for calls on the synchronous API; a call that
  // finds none free ends at once with RESOURCE_EXHAUSTED.
  int MaxCallThreads = kDefaultMaxCallThreads;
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
  std::map<std::string, std::shared_ptr<const AuthInfo>> auth_;
};

}  // namespace utils::ugrpc
