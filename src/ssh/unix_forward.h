// Unix-socket listens on the peer of a client connection that is already
// running (OpenSSH's "streamlocal-forward@openssh.com"): the peer listens on
// a socket path and opens a "forwarded-streamlocal@openssh.com" channel back
// for each connection made to it. The connection's incoming channels belong
// to whoever reads them (a bridge routes them among several consumers), so
// the view does not read them itself: its owner hands in the offers meant
// for it through a queue, and the view routes each to the listener of the
// same socket path.
//
// Threads: a dispatcher thread of the view reads the queue until the view is
// destroyed; every member of both classes is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "conc/chan.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "ssh/client.h"
#include "ssh/connection.h"
#include "ssh/stream.h"

namespace ssh {

// Accept on a listener after its Close.
const errors::Error& ErrListenerClosed();  // "ssh: listener closed"
// The peer answered a listen request with failure.
const errors::Error& ErrListenDenied();  // "ssh: streamlocal-forward request denied by peer"

// Offers not yet taken by a listener, at most this many per listener;
// more are refused with kOpenResourceShortage.
inline constexpr size_t kMaxQueuedForwards = 64;

namespace detail {
struct ForwardCore;
}

class UnixListener {
 public:
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  const std::string& Path() const { return path_; }
  // The next connection to the socket, its channel accepted, as a stream
  // (closing it sends EOF and close). Fails with ErrListenerClosed after
  // Close, c's error, or the accept's error.
  errors::Result<std::shared_ptr<Stream>> Accept(const ctx::Context& c);
  // Stops listening: offers still queued are refused, and while the
  // connection lives the peer is asked to cancel the listen
  // ("cancel-streamlocal-forward@openssh.com", want-reply, bounded by
  // kDisconnectTimeout; the answer is not looked at). Idempotent.
  void Close();

 private:
  friend class ForwardView;
  UnixListener(std::shared_ptr<detail::ForwardCore> core, std::string path);
  std::shared_ptr<detail::ForwardCore> core_;
  const std::string path_;
  conc::Chan<std::shared_ptr<NewChannel>> offers_{kMaxQueuedForwards};
};

class ForwardView {
 public:
  using Offers = conc::Chan<std::shared_ptr<NewChannel>>;

  // A view over conn whose forwarded-channel offers arrive on offers. An
  // offer for a path nobody listens on, or whose data does not decode, is
  // refused with kOpenConnectFailed. Fails (ErrThreadNotStarted) when no
  // thread can dispatch the offers.
  static errors::Result<std::unique_ptr<ForwardView>> Start(std::shared_ptr<Client> conn,
                                                            std::shared_ptr<Offers> offers);
  // Stops the dispatcher and joins it; listeners made by the view stay
  // usable for Close, and get no more offers.
  ~ForwardView();
  ForwardView(const ForwardView&) = delete;
  ForwardView& operator=(const ForwardView&) = delete;

  // Asks the peer to listen on path (want-reply) and returns the listener.
  // Fails with the send's error, or ErrListenDenied.
  errors::Result<std::shared_ptr<UnixListener>> ListenUnix(const ctx::Context& c,
                                                           const std::string& path);

 private:
  ForwardView(std::shared_ptr<Client> conn, std::shared_ptr<Offers> offers);
  void Dispatch();
  std::shared_ptr<detail::ForwardCore> core_;
  std::shared_ptr<Offers> offers_;
  ctx::Context ctx_;
  ctx::CancelFunc stop_;
  std::thread dispatcher_;
};

}  // namespace ssh
