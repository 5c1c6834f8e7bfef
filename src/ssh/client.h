// A client connection: an authenticated transport with the connection
// protocol running on a thread of this object, so that callers only open
// channels and close. One hop of a chain of SSH connections is one Client;
// a later hop's transport may run over a channel of an earlier one, and the
// layer in between decides who closes what.
//
// Channels opened through a client may outlive it: once it is closed or
// destroyed, their calls fail with ErrConnectionClosed.
//
// Threads: every member may be called from any thread at once. Close may be
// called repeatedly and concurrently; the destructor closes and joins the
// protocol thread, so the last owner must not be that thread (nothing this
// package calls back on it holds a Client).
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "netaddr/netaddr.h"
#include "ssh/connection.h"
#include "ssh/stream.h"
#include "ssh/transport.h"
#include "ssh/userauth.h"

namespace ssh {

// How long Close waits to send its disconnect to a peer that stopped reading.
inline constexpr std::chrono::seconds kDisconnectTimeout{2};

class Client {
 public:
  // The ends of the stream the connection runs over, as far as known: a TCP
  // socket's addresses, or none for a stream carried inside something else.
  struct Ends {
    netaddr::Addr Local;
    netaddr::Addr Remote;
  };

  // Runs the connection protocol over t, which is authenticated already.
  // Fails (ErrThreadNotStarted) when no thread can run it; t is closed then.
  static errors::Result<std::shared_ptr<Client>> New(std::unique_ptr<Transport> t, Ends ends = {},
                                                     ConnectionConfig config = {});
  // Handshake as the client over stream, user authentication, then New.
  // Fails with the handshake's or authentication's error; the stream is
  // closed then.
  static errors::Result<std::shared_ptr<Client>> Dial(const ctx::Context& c,
                                                      std::shared_ptr<Stream> stream,
                                                      ClientConfig config,
                                                      const ClientAuthConfig& auth, Ends ends = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Connection& Conn() { return *conn_; }
  // Opens a channel (Connection::OpenChannel).
  errors::Result<std::shared_ptr<Channel>> OpenChannel(
      const ctx::Context& c, std::string_view type, ByteView extra = {},
      ChannelRequests requests = ChannelRequests::kRefuse, PeerClose close = PeerClose::kAtOnce);
  // The session identifier (the first exchange hash).
  const Bytes& SessionID() const { return transport_->SessionID(); }
  PublicKey HostKey() const { return transport_->HostKey(); }
  // The identification string the other side sent ("SSH-2.0-...").
  const std::string& PeerVersion() const {
    return transport_->IsClient() ? transport_->ServerVersion() : transport_->ClientVersion();
  }
  const netaddr::Addr& LocalAddr() const { return ends_.Local; }
  const netaddr::Addr& RemoteAddr() const { return ends_.Remote; }

  // Ends the connection: a disconnect to the peer (bounded by
  // kDisconnectTimeout), the transport and its stream closed, the protocol
  // thread joined (unless Close runs on it). Every waiting call on a channel
  // fails. Never fails; idempotent.
  void Close();
  // Waits until the connection has ended (by Close or by the peer) or c
  // ends; returns the error that ended it (none after Close). Fails with
  // c's error when c ends first.
  errors::Status Wait(const ctx::Context& c);

 private:
  Client(std::unique_ptr<Transport> t, Ends ends, ConnectionConfig config);

  // Shared with the connection's channels, which may outlive the client:
  // they then fail with ErrConnectionClosed instead of reaching freed state.
  std::shared_ptr<Transport> transport_;
  std::unique_ptr<Connection> conn_;
  const Ends ends_;

  std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  bool closing_ = false;
  errors::Status result_;
  std::mutex join_mu_;
  std::thread runner_;
};

}  // namespace ssh
