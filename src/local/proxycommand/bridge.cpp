// The bridge's lifecycle: dial, listen on standard input and output, serve,
// close; and terminator mode after a conditional dial failure.
#include "local/proxycommand/bridge.h"

#include "client/sdk/errors.h"
#include "conc/thread.h"
#include "local/proxycommand/bridge_server.h"
#include "local/proxycommand/cleanup.h"
#include "logfields/logfields.h"
#include "ssh/userauth.h"
#include "sshutils/bridge_key.h"
#include "utils/utils.h"
#include "vdk/interaction/activities.h"

namespace local::proxycommand {

namespace detail {

bool IsSessionStartingRequest(std::string_view type) {
  return type == "subsystem" || type == "exec" || type == "shell";
}

BridgeServer::BridgeServer(const ctx::Context& c, slog::Logger l, BridgeSettings settings)
    : l_(std::move(l)),
      requestObserver_(settings.Observer ? std::move(settings.Observer) : NullRequestObserver()),
      fakeClient_(std::move(settings.Dialer)),
      bridgeV3_(settings.BridgeV3),
      gatewayMode_(settings.GatewayMode),
      cleanupDelay_(settings.CleanupDelay),
      sshConnectionFailedProcessTimeout_(settings.ConfirmTimeout) {
  // The host is what follows the last at sign; the user what precedes it.
  size_t at = settings.Target.rfind('@');
  if (at == std::string::npos) {
    clientHostname_ = settings.Target;
  } else {
    clientUsername_ = settings.Target.substr(0, at);
    clientHostname_ = settings.Target.substr(at + 1);
  }
  auto [bc, cancel] = ctx::WithCancel(c);
  ctx_ = bc;
  cfunc_ = cancel;
  if (cleanupDelay_ == ctx::Duration::zero())
    cleanupDelay_ = utils::Random(kCleanupDelayMin, kCleanupDelayMax);
}

BridgeServer::~BridgeServer() {
  cfunc_();
  close();
}

errors::Status BridgeServer::ListenAndServe(std::shared_ptr<stream::ReadCloser> in,
                                            std::shared_ptr<stream::WriteCloser> out) {
  // Whatever way out, the bridge's tasks (and the target client's closer)
  // end with its context, and what it holds is closed.
  struct End {
    BridgeServer* b;
    ~End() {
      b->cfunc_();
      b->close();
    }
  } end{this};

  if (auto d = dial(); !d) {
    const errors::Error& err = d.error();
    if (!client::sdk::AsConditionalError(err)) {
      if (errors::Is(err, vdk::interaction::ErrNonInteractiveMode())) return d;
      // Stopped (the local ssh hung up, say): nobody to tell.
      if (ctx_.Err()) return d;
      // The command's end says it, with "error:" and what to do about it;
      // shown on the terminal here as well, it would be read twice.
      return errors::Fail(
          errors::Errorf("non-conditional dial error trying to reach target: %w", err));
    }
    auto [confirm_ctx, release] = ctx::WithTimeout(ctx_, sshConnectionFailedProcessTimeout_);
    auto confirmed = fakeClient_->ConfirmToExit(confirm_ctx);
    release();
    if (!confirmed) {
      l_.Error("error while confirming to exit", logfields::Error(confirmed.error()));
      return errors::Fail(errors::Errorf("ConfirmToExit: %w", confirmed.error()));
    }
    terminatorMode_ = true;
  }
  if (auto s = listen(std::move(in), std::move(out)); !s)
    return errors::Fail(errors::Errorf("bridge listen failed: %w", s.error()));
  return Serve();
}

errors::Status BridgeServer::dial() {
  conc::ThreadRole role(kDialThreads);
  auto conn = fakeClient_->Dial(ctx_);
  if (!conn) return errors::Fail(errors::Errorf("dial: %w", conn.error()));
  clientConn_ = std::move(*conn);
  return {};
}

errors::Status BridgeServer::listen(std::shared_ptr<stream::ReadCloser> in,
                                    std::shared_ptr<stream::WriteCloser> out) {
  auto host_key = sshutils::GetProxyCommandHostKey(ctx_, clientHostname_);
  if (!host_key) {
    l_.Error("bridge: GetProxyCommandHostKey failed", logfields::Error(host_key.error()));
    return errors::Fail(host_key.error());
  }
  conc::ThreadRole role(kServerThreads);
  fakeConn_ = std::make_shared<FakeConn>(std::move(in), std::move(out));
  auto watcher = conc::StartThread([conn = fakeConn_, c = ctx_] { conn->Run(c); });
  if (!watcher) return errors::Fail(watcher.error());
  stdioWatcher_ = std::move(*watcher);
  l_.Debug("bridge: Starting Server on stdio");

  ssh::ServerConfig config;
  config.Version = std::string(kBridgeVersion);
  config.HostKeys = {*host_key};
  auto transport = ssh::Transport::NewServer(ctx_, SSHStreamOf(fakeConn_), std::move(config));
  errors::Error failed;
  if (!transport) {
    failed = transport.error();
  } else {
    // The local ssh is our own user's: nothing to prove, whatever it offers.
    ssh::ServerAuthConfig auth;
    auth.NoneCallback = [](const std::string&) { return ssh::AuthDecision::kSuccess; };
    auth.PasswordCallback = [](const std::string&, const std::string&) {
      return ssh::AuthDecision::kSuccess;
    };
    auth.PublicKeyCallback = [](const std::string&, const ssh::PublicKey&) {
      return ssh::AuthDecision::kSuccess;
    };
    if (auto a = ssh::ServeAuthentication(ctx_, **transport, auth); !a) failed = a.error();
  }
  if (!failed.IsNil()) {
    l_.Error("bridge: NewServerConn failed", logfields::Error(failed));
    return errors::Fail(failed);
  }
  ssh::ConnectionConfig cc;
  cc.AcceptChannels = true;
  cc.AcceptGlobalRequests = true;
  auto made = ssh::Client::New(std::move(*transport), {}, cc);
  if (!made) {
    l_.Error("bridge: NewServerConn failed", logfields::Error(made.error()));
    return errors::Fail(made.error());
  }
  serverConn_ = std::move(*made);
  l_.Info("bridge: Server started");
  return {};
}

void BridgeServer::go(std::function<void()> task) {
  if (auto started = startTask(std::move(task)); !started) endRefused(started.error());
}

errors::Status BridgeServer::startTask(std::function<void()> task) {
  auto started = wg_.Go([task = std::move(task)] {
    task();
    return errors::Status();
  });
  if (!started)
    l_.Error("bridge: cannot run a task of its own, ending", logfields::Error(started.error()));
  return started;
}

void BridgeServer::endRefused(const errors::Error& err) {
  {
    std::lock_guard lock(unstarted_mu_);
    if (unstarted_.IsNil()) unstarted_ = err;
  }
  cfunc_();
}

void BridgeServer::goOffer(const std::shared_ptr<ssh::NewChannel>& offer,
                           std::function<void()> task) {
  auto started = goChannel(std::move(task));
  if (started) return;
  l_.Error("Refused a channel that no thread can relay", slog::String("type", offer->Type()),
           logfields::Error(started.error()));
  if (auto s = offer->Reject(ctx_, ssh::kOpenResourceShortage, started.error().Message()); !s)
    l_.Error("Reject message failed", logfields::Error(s.error()));
}

errors::Status BridgeServer::goChannel(std::function<void()> task) {
  // Released when the task is done with, also when no thread could run it.
  struct Counted {
    BridgeServer* b;
    explicit Counted(BridgeServer* b) : b(b) {
      std::lock_guard lock(b->channels_mu_);
      ++b->channels_;
    }
    ~Counted() {
      std::lock_guard lock(b->channels_mu_);
      if (--b->channels_ == 0) b->channels_cv_.notify_all();
    }
  };
  return wg_.Go([task = std::move(task), counted = std::make_shared<Counted>(this)]() mutable {
    task();
    counted.reset();
    return errors::Status();
  });
}

void BridgeServer::endAfterChannels() {
  if (targetEnded_.exchange(true)) return;
  l_.Debug("bridge: target connection ended, relaying what its channels hold");
  {
    // The callback takes the lock: registered and dropped without it.
    ctx::Registration woken = ctx_.OnDone([this] {
      std::lock_guard lock(channels_mu_);
      channels_cv_.notify_all();
    });
    std::unique_lock lock(channels_mu_);
    channels_cv_.wait(lock, [&] { return channels_ == 0 || ctx_.Done(); });
    // ssh sends its disconnect right after the CLOSE of its last session;
    // a pipe closed under it fails that write, and ssh then ends with 255
    // instead of the session's status. It hangs up itself, or is cut off
    // after a while. An OpenSSH master never hangs up: it is told from a
    // lone ssh by the promise of no further session that only the latter
    // makes, and goes at once. Any other client that offers a session
    // instead of hanging up goes at that offer (refused).
    if (sessionClosed_.load() && !localIsMaster())
      channels_cv_.wait_for(lock, kLocalHangUpWait,
                            [&] { return sessionOfferedAfterTargetEnded_ || ctx_.Done(); });
  }
  cfunc_();
}

bool BridgeServer::localIsMaster() const {
  return !noMoreSessions_.load() && serverConn_ &&
         serverConn_->PeerVersion().starts_with("SSH-2.0-OpenSSH");
}

errors::Status BridgeServer::Serve() {
  {
    // The request service last: from it on, a session may reach the
    // target, and no refusal that ends the bridge may follow.
    conc::ThreadRole role(kServerThreads);
    go([this] { CleanupCruft(ctx_, cleanupDelay_); });
    go([this] { serviceRequests(); });
  }
  (void)wg_.Wait();
  (void)fakeClient_->Done()->Wait(ctx::Background());
  errors::Error err = fakeClient_->Err();
  close();
  {
    // What ended the bridge comes first: the target's end follows from it.
    std::lock_guard lock(unstarted_mu_);
    if (!unstarted_.IsNil())
      return errors::Fail(errors::Errorf("bridge: cannot serve: %w", unstarted_));
  }
  if (!err.IsNil()) return errors::Fail(err);
  return {};
}

void BridgeServer::close() {
  if (clientConn_) {
    clientConn_->Close();
    clientConn_.reset();
  }
  if (serverConn_) {
    serverConn_->Close();
    serverConn_.reset();
  }
  if (fakeConn_) {
    (void)fakeConn_->Close();
    fakeConn_.reset();
  }
  requestObserver_->Close();
  // Ends with the context, and with the close above.
  if (stdioWatcher_.joinable()) stdioWatcher_.join();
}

void BridgeServer::execTerminatorMode() {
  l_.Debug("attempting to close conn with terminator mode");
  ssh::Connection& conn = serverConn_->Conn();
  // Ends with the local connection.
  auto channels = conc::StartThread<std::jthread>([this, &conn] {
    l_.Debug("terminator mode: closing every channel of the local ssh");
    while (true) {
      auto nc = conn.AcceptChannel(ctx::Background());
      if (!nc) return;
      l_.Debug("opening and immediately closing channel request in terminator mode",
               slog::String("channelType", nc->Type()));
      auto ch = nc->Accept(ctx::Background());
      if (!ch) {
        l_.Debug(
            "error accepting channel in terminator mode, ignoring error and continuing to "
            "process channel requests",
            logfields::Error(ch.error()));
        continue;
      }
      (void)(*ch)->Close(ctx::Background());
    }
  });
  if (!channels) {
    // Channels nobody answers would hold the local ssh: it is hung up on,
    // and told why.
    l_.Error("terminator mode: cannot close the local ssh's channels",
             logfields::Error(channels.error()));
    endRefused(errors::Errorf("closing the local ssh's channels: %w", channels.error()));
    serverConn_->Close();
    return;
  }
  while (true) {
    auto r = conn.NextGlobalRequest(ctx::Background());
    if (!r) break;
    if (r->Type == "service") {
      // The name follows the payload's first byte.
      std::string name;
      if (!r->Payload.empty()) name.assign(r->Payload.begin() + 1, r->Payload.end());
      l_.Debug("replying to service request in terminator mode for serviceName",
               slog::String("serviceName", name));
      if (name == "ssh-userauth") {
        if (auto s = conn.ReplyGlobal(ctx::Background(), true); !s)
          l_.Debug("error replying to ssh-userauth request in terminator mode",
                   logfields::Error(s.error()));
      } else if (auto s = conn.ReplyGlobal(ctx::Background(), false); !s) {
        l_.Debug("error replying to request in terminator mode", logfields::Error(s.error()),
                 slog::String("serviceName", name));
      }
    } else if (r->Type == "userauth") {
      l_.Debug("replying to userauth request in terminator mode");
      if (auto s = conn.ReplyGlobal(ctx::Background(), true); !s)
        l_.Debug("error replying to userauth request in terminator mode",
                 logfields::Error(s.error()));
    } else {
      l_.Debug("ignoring unhandled request type in terminator mode",
               slog::String("requestType", r->Type));
      // Refused, as every request nobody handles is: unanswered, each later
      // answer would be taken for the one before it.
      if (r->WantReply) {
        if (auto s = conn.ReplyGlobal(ctx::Background(), false); !s)
          l_.Debug("error refusing request in terminator mode", logfields::Error(s.error()),
                   slog::String("requestType", r->Type));
      }
    }
  }
  serverConn_->Close();
}

}  // namespace detail

std::unique_ptr<ProxyService> NewBridgeServer(const ctx::Context& c, slog::Logger l,
                                              BridgeSettings settings) {
  return std::make_unique<detail::BridgeServer>(c, std::move(l), std::move(settings));
}

}  // namespace local::proxycommand
