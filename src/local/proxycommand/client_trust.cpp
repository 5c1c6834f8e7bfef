// Client trust forwarding on the target: deciding whether to forward, the
// socket path on the target, VDK_AUTH_SOCK in the session, the target's
// listen on the socket, the forwarded connections among the target's
// channel offers, and the trust-forwarding server that answers them.
#include "clienttrustforwarding/client/client.h"
#include "clienttrustforwarding/server/server.h"
#include "conc/thread.h"
#include "local/proxycommand/fake_client.h"
#include "logfields/logfields.h"
#include "ssh/connection_msgs.h"
#include "ssh/unix_forward.h"
#include "text/text.h"
#include "trace/trace.h"
#include "vdk/interaction/activities.h"

namespace local::proxycommand {

namespace ctf = clienttrustforwarding::client;

namespace detail {

// The trust listener of one session: the queue on which the routing loop
// hands the forwarded offers to the view, the socket path and target, the
// upstream client when this process runs under forwarded trust, and, once
// the target listens, the view and its listener.
struct TrustListener {
  std::shared_ptr<ssh::ForwardView::Offers> chans = std::make_shared<ssh::ForwardView::Offers>();
  std::string socketPath;
  std::string target;
  std::shared_ptr<ctf::Client> ctfClient;
  std::unique_ptr<ssh::ForwardView> view;
  std::shared_ptr<ssh::UnixListener> listener;
};

}  // namespace detail

namespace {

trace::Tracer Tracer() { return trace::GetTracerProvider()->GetTracer("vdk/local/proxycommand"); }

struct SpanEnd {
  trace::Span& s;
  ~SpanEnd() { s.End(); }
};

constexpr std::string_view kAsk = "ask";
constexpr std::string_view kNever = "never";

// The server's view of the target's listener.
class ListenerAdapter : public utils::ugrpc::Listener {
 public:
  explicit ListenerAdapter(std::shared_ptr<ssh::UnixListener> l) : l_(std::move(l)) {}
  errors::Result<std::shared_ptr<ssh::Stream>> Accept(const ctx::Context& c) override {
    return l_->Accept(c);
  }
  void Close() override { l_->Close(); }
  std::string Addr() const override { return l_->Path(); }

 private:
  std::shared_ptr<ssh::UnixListener> l_;
};

// The socket's directory is named by the user: a name that is not exactly
// one path segment would put the socket somewhere else on the target.
bool OneSegment(std::string_view user) {
  return !user.empty() && user != "." && user != ".." && user.find('/') == std::string_view::npos &&
         user.find('\0') == std::string_view::npos;
}

}  // namespace

bool FakeClient::trustAsks(const sshclient::Client& sc) const {
  return sc.ForwardClientTrustSetting() == kAsk ||
         p_.conf.ClientTrustForwarding.Enable.Value() == kAsk;
}

void FakeClient::confirmTrust(const ctx::Context& c, const sshclient::Client& sc) {
  if (!p_.options.allowClientTrustForwarding || sc.IsServiceAuthEnabled() ||
      !sc.IsForwardClientTrustEnabled() || p_.conf.ClientTrustForwarding.Enable.Value() == kNever ||
      !trustAsks(sc)) {
    return;
  }
  bool yes = false;
  // Without a terminal nobody can answer: the non-interactive form would
  // say yes on the user's behalf.
  if (vdk::interaction::HasTTY()) {
    auto answer = vdk::interaction::Receive(
        c, vdk::interaction::User()->ConfirmWithWarning(
               c, text::Sprintf(std::string(kTrustQuestion), sc.GetTarget())));
    yes = answer && answer->Err.IsNil() && answer->Result;
  }
  std::lock_guard lock(mu_);
  trustConfirmed_ = yes;
}

errors::Result<ClientTrust> FakeClient::ForwardClientTrust(const ctx::Context& parent) {
  auto [c, span] = Tracer().Start(parent, "proxy.client.ForwardClientTrust");
  SpanEnd end{*span};
  if (!p_.options.allowClientTrustForwarding) return ClientTrust{};
  auto sc = client();
  if (sc->IsServiceAuthEnabled()) {
    l_.Debug("Not forwarding client trust: ServiceAuthEnabled");
    return ClientTrust{};
  }
  if (!sc->IsForwardClientTrustEnabled()) {
    l_.Debug("Not forwarding client trust: IsForwardClientTrustEnabled is false");
    return ClientTrust{};
  }
  if (p_.conf.ClientTrustForwarding.Enable.Value() == kNever) {
    l_.Debug("Not forwarding client trust: local client config is Never");
    return ClientTrust{};
  }
  {
    std::lock_guard lock(mu_);
    if (trustAsks(*sc) && !trustConfirmed_.value_or(false)) {
      l_.Debug("Not forwarding client trust: not confirmed");
      return ClientTrust{};
    }
  }
  const std::string user = sc->GetUser();
  if (!OneSegment(user)) {
    return errors::Fail(errors::Errorf(
        "the user name %q cannot name the trust socket's directory on the target", user));
  }
  auto listener = std::make_shared<detail::TrustListener>();
  listener->target = sc->GetTarget();
  if (const std::string upstream = ctf::GetSocketFile(); !upstream.empty()) {
    auto made = ctf::MakeClient(c, upstream);
    if (!made) return errors::Fail(made.error());
    listener->ctfClient = std::move(*made);
  }
  listener->socketPath = ctf::SetSocketFile(user);
  {
    std::lock_guard lock(mu_);
    ctListener_ = listener;
  }
  ClientTrust out;
  out.SocketPath = listener->socketPath;
  out.Callback = [this, c = c](const PeerConn& conn, ssh::Channel& session) {
    return trustCallback(c, conn, session);
  };
  return out;
}

errors::Status FakeClient::trustCallback(const ctx::Context& c, const PeerConn& conn,
                                         ssh::Channel& session) {
  std::shared_ptr<detail::TrustListener> tl;
  {
    std::lock_guard lock(mu_);
    tl = ctListener_;
  }
  if (!tl) return errors::Fail(errors::New("client trust forwarding was not prepared"));
  tl->view = std::make_unique<ssh::ForwardView>(conn, tl->chans);

  const ssh::Request env{ssh::kRequestEnv, true,
                         ssh::EnvRequest{std::string(ctf::kAuthSockEnv), tl->socketPath}.Marshal()};
  auto observed = p_.requestObserver->ChannelRequest(1, env);
  if (!observed.Err.IsNil()) {
    l_.Error("Client Trust Forwarding: Error observing request", logfields::Error(observed.Err));
    return errors::Fail(observed.Err);
  }
  auto ok = session.SendRequest(c, env.Type, env.WantReply, env.Payload);
  if (!ok || !*ok) {
    l_.Error("Client Trust Forwarding: Could not set env var",
             logfields::Error(ok ? errors::Error() : ok.error()));
  }
  if (ok) {
    if (auto s = observed.Reply(*ok, {}); !s) {
      l_.Error("Client Trust Forwarding: Error observing reply", logfields::Error(s.error()));
      return errors::Fail(s.error());
    }
  }

  auto [lc, span] = Tracer().Start(c, "proxy.client.ForwardClientTrust.ListenUnix");
  SpanEnd end{*span};
  auto listener = tl->view->ListenUnix(lc, tl->socketPath);
  if (!listener) return errors::Fail(listener.error());
  tl->listener = *listener;
  if (auto s = handleForwardClientTrust(c); !s)
    l_.Error("Client Trust Forwarding: error in handler", logfields::Error(s.error()));
  return {};
}

errors::Status FakeClient::handleForwardClientTrust(const ctx::Context& c) {
  std::shared_ptr<detail::TrustListener> tl;
  {
    std::lock_guard lock(mu_);
    tl = ctListener_;
  }
  if (!tl || !tl->listener) return errors::Fail(errors::New("no trust listener"));
  auto server = clienttrustforwarding::server::MakeServer(
      p_.proxyCommandClient, std::make_shared<ListenerAdapter>(tl->listener), tl->target,
      p_.teamState, tl->ctfClient);
  if (trustService_.joinable()) trustService_.join();
  auto started = conc::StartThread([this, server, c] {
    auto s = server->Run(c);
    l_.Error("Error running client trust forwarding server",
             logfields::Error(s ? errors::Error() : s.error()));
    server->Close();
  });
  if (!started) {
    server->Close();
    return errors::Fail(started.error());
  }
  trustService_ = std::move(*started);
  return {};
}

errors::Result<bool> FakeClient::HandleForwardedLocalStream(
    const ctx::Context& c, const std::shared_ptr<ssh::NewChannel>& offer) {
  auto data = ssh::ParseForwardedStreamLocalData(offer->ExtraData());
  if (!data) return false;
  std::shared_ptr<detail::TrustListener> tl;
  {
    std::lock_guard lock(mu_);
    tl = ctListener_;
  }
  if (!tl || data->SocketPath != tl->socketPath) return false;
  // The view takes the offer; once the bridge is ending nothing will, and
  // the offer is refused rather than left waiting.
  if (auto s = tl->chans->Send(c, offer); !s) {
    auto [rc, cancel] = ctx::WithTimeout(ctx::Background(), ssh::kDisconnectTimeout);
    (void)offer->Reject(rc, ssh::kOpenConnectFailed, "client trust forwarding has ended");
    cancel();
  }
  return true;
}

}  // namespace local::proxycommand
