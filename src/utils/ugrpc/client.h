// RPC client connections over our own TLS: the connection is dialled (by
// any dialer: TCP, a channel through SSH hops), the handshake run with the
// transport credentials, and the RPC library handed the plaintext end of a
// socket pair with a relay between the two. The connection is made at first
// use under that call's context; a failed dial, handshake or pin check fails
// that call with status Unavailable and its text.
//
// Threads: a ClientConn may be used by calls at once; Close joins the relay.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "ssh/stream.h"
#include "utils/ugrpc/creds.h"

namespace utils::ugrpc {

// Opens the raw byte stream for a connection to addr (the target text).
using Dialer = std::function<errors::Result<std::shared_ptr<ssh::Stream>>(const ctx::Context&,
                                                                          const std::string& addr)>;

struct KeepAlive {
  std::chrono::milliseconds Time{0};     // idle time before a ping
  std::chrono::milliseconds Timeout{0};  // wait for its acknowledgement
  bool PermitWithoutStream = false;      // ping also without calls
};

struct DialOptions {
  std::shared_ptr<TransportCredentials> Creds;  // null: plaintext
  std::string UserAgent;                        // application part
  std::optional<KeepAlive> KeepAliveParams;
  Dialer Dial;  // null: TCP to the target
};

using DialOption = std::function<void(DialOptions&)>;

DialOption WithTransportCredentials(std::shared_ptr<TransportCredentials> creds);
// "vdk-<name>/<version>"; the RPC library adds its own part after it.
DialOption UserAgent(const std::string& name);
// A ping after 300 s without activity, the connection closed when it is not
// acknowledged within 30 s; also while no call is active.
DialOption DefaultKeepAliveParams();
DialOption WithContextDialer(Dialer dial);

// A TCP connection to host:port, each resolved address in turn; the end of
// c ends the attempt.
errors::Result<std::shared_ptr<ssh::Stream>> DialTCP(const ctx::Context& c,
                                                     const std::string& hostport);

class ClientConn {
 public:
  ClientConn(std::string target, std::vector<DialOption> opts);
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  const std::string& Target() const { return target_; }
  const DialOptions& Options() const { return opts_; }

  // The channel for a call under c, connecting first when there is no live
  // connection. Failure: an rpcstatus error with code Unavailable.
  errors::Result<std::shared_ptr<grpc::Channel>> Channel(const ctx::Context& c);
  // Closes the connection (and so the dialled stream). Idempotent.
  void Close();

 private:
  std::string target_;
  DialOptions opts_;
  std::mutex mu_;
  bool closed_ = false;
  std::unique_ptr<Conn> conn_;
  std::shared_ptr<grpc::Channel> channel_;
  void DropLocked();
};

// Binds a call's client context to c: c's deadline goes with the call and
// c's cancellation cancels it.
class CallContext {
 public:
  explicit CallContext(const ctx::Context& c);
  ~CallContext();
  grpc::ClientContext* get() { return &rpc_; }

 private:
  grpc::ClientContext rpc_;
  ctx::Registration reg_;
};

// A failed call's status as an error value (rpcstatus).
errors::Error StatusError(const grpc::Status& status);

// Runs a unary call(client context, answer) under c: c's deadline and
// cancellation go with it, a failed status comes back as an error.
template <class Resp, class Call>
errors::Result<Resp> Invoke(const ctx::Context& c, Call call) {
  if (c.Done()) return errors::Fail(c.Err());
  CallContext rpc(c);
  Resp resp;
  const grpc::Status status = call(rpc.get(), &resp);
  if (!status.ok()) return errors::Fail(StatusError(status));
  return resp;
}

// The same on conn's channel: call(channel, client context, answer).
template <class Resp, class Call>
errors::Result<Resp> Unary(ClientConn& conn, const ctx::Context& c, Call call) {
  if (c.Done()) return errors::Fail(c.Err());
  auto channel = conn.Channel(c);
  if (!channel) return errors::Fail(channel.error());
  return Invoke<Resp>(
      c, [&](grpc::ClientContext* rpc, Resp* resp) { return call(*channel, rpc, resp); });
}

}  // namespace utils::ugrpc
