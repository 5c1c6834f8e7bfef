/*
 * Lets a client hold Unix socket listens on its peer. ListenUnix sends the global request and
 * enters a listener under its path; the dispatcher thread moves each offer from the shared queue
 * to the queue of the listener for its path, and Accept turns an offer into a stream. The view and
 * its listeners share a ForwardCore, so either can be destroyed first. Its mutex guards the map of
 * listeners, which holds plain pointers: a listener takes its own entry out before it is gone.
 */
#include "ssh/unix_forward.h"

#include <map>
#include <mutex>
#include <thread>

#include "conc/thread.h"
#include "ssh/agent.h"
#include "ssh/connection_msgs.h"

namespace ssh {

const errors::Error& ErrListenerClosed() {
  static const errors::Error e = errors::New("ssh: listener closed");
  return e;
}

const errors::Error& ErrListenDenied() {
  static const errors::Error e = errors::New("ssh: streamlocal-forward request denied by peer");
  return e;
}

namespace detail {

// What the view and its listeners share: the connection and the listeners
// by path. A listener outlives neither; either may go first.
struct ForwardCore {
  std::shared_ptr<Client> conn;
  std::mutex mu;
  std::map<std::string, UnixListener*> listeners;
};

}  // namespace detail

namespace {

// Uses a context of its own, so that a refusal can still be sent when the caller has none or its
// own is cancelled; the timeout bounds the wait.
void Refuse(const std::shared_ptr<NewChannel>& offer, uint32_t reason, std::string_view why) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), kDisconnectTimeout);
  (void)offer->Reject(c, reason, why);
  cancel();
}

}  // namespace

UnixListener::UnixListener(std::shared_ptr<detail::ForwardCore> core, std::string path)
    : core_(std::move(core)), path_(std::move(path)) {}

UnixListener::~UnixListener() { Close(); }

errors::Result<std::shared_ptr<Stream>> UnixListener::Accept(const ctx::Context& c) {
  auto offer = offers_.Recv(c);
  if (!offer) {
    // Callers see the listener's own error for a closed queue; a context error passes through as
    // it is.
    if (errors::Is(offer.error(), conc::ErrClosed())) return errors::Fail(ErrListenerClosed());
    return errors::Fail(offer.error());
  }
  auto ch = (*offer)->Accept(c);
  if (!ch) return errors::Fail(ch.error());
  return NewChannelStream(*ch);
}

void UnixListener::Close() {
  {
    std::lock_guard lock(core_->mu);
    auto it = core_->listeners.find(path_);
    // A second Close finds no entry and returns here, before it could send another cancel request.
    if (it == core_->listeners.end() || it->second != this) return;
    core_->listeners.erase(it);
  }
  // Dispatch queues offers only under the lock and through the map, so with the entry erased no
  // new one can follow those drained here. The lock is already released because refusing and
  // cancelling may wait on the peer.
  offers_.Close();
  while (auto left = offers_.TryRecv()) Refuse(*left, kOpenConnectFailed, "listener closed");
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), kDisconnectTimeout);
  (void)core_->conn->Conn().SendGlobalRequest(c, kRequestCancelStreamLocalForward, true,
                                              StringPayload(path_));
  cancel();
}

ForwardView::ForwardView(std::shared_ptr<Client> conn, std::shared_ptr<Offers> offers)
    : core_(std::make_shared<detail::ForwardCore>()), offers_(std::move(offers)) {
  core_->conn = std::move(conn);
  std::tie(ctx_, stop_) = ctx::WithCancel(ctx::Background());
}

errors::Result<std::unique_ptr<ForwardView>> ForwardView::Start(std::shared_ptr<Client> conn,
                                                                std::shared_ptr<Offers> offers) {
  std::unique_ptr<ForwardView> v(new ForwardView(std::move(conn), std::move(offers)));
  // The thread holds a plain pointer to the view, which is why the destructor must join it.
  if (auto st = conc::StartThreadInto(v->dispatcher_, [p = v.get()] { p->Dispatch(); }); !st) {
    return errors::Fail(errors::Errorf("ssh: starting the forward dispatcher: %w", st.error()));
  }
  return v;
}

ForwardView::~ForwardView() {
  // Cancelling first ends the Recv that Dispatch may be waiting in; otherwise the join could wait
  // without end.
  stop_();
  if (dispatcher_.joinable()) dispatcher_.join();
}

void ForwardView::Dispatch() {
  while (true) {
    auto offer = offers_->Recv(ctx_);
    if (!offer) return;
    auto data = ParseForwardedStreamLocalData((*offer)->ExtraData());
    if (!data) {
      Refuse(*offer, kOpenConnectFailed, "malformed forwarded-streamlocal data");
      continue;
    }
    bool queued = false, known = false;
    {
      // Held over TrySend too, so that the listener cannot be closed and destroyed between lookup
      // and use. Refusals wait until the lock is released, hence the two flags.
      std::lock_guard lock(core_->mu);
      auto it = core_->listeners.find(data->SocketPath);
      if (it != core_->listeners.end()) {
        known = true;
        queued = it->second->offers_.TrySend(*offer);
      }
    }
    if (!known) {
      Refuse(*offer, kOpenConnectFailed, "no listener for this socket path");
    } else if (!queued) {
      Refuse(*offer, kOpenResourceShortage, "too many connections waiting");
    }
  }
}

errors::Result<std::shared_ptr<UnixListener>> ForwardView::ListenUnix(const ctx::Context& c,
                                                                      const std::string& path) {
  auto reply = core_->conn->Conn().SendGlobalRequest(c, kRequestStreamLocalForward, true,
                                                     StringPayload(path));
  if (!reply) return errors::Fail(reply.error());
  if (!reply->OK) return errors::Fail(ErrListenDenied());
  auto l = std::shared_ptr<UnixListener>(new UnixListener(core_, path));
  std::lock_guard lock(core_->mu);
  // The map does not own the listener: when the caller drops the last reference, the destructor
  // removes this entry.
  core_->listeners[path] = l.get();
  return l;
}

}  // namespace ssh
