/*
 * Dials the target in stages: plan the hops, open the raw transport, start a thread that closes
 * the client when the context ends, then complete the connection with channel and global-request
 * delivery switched on. The planned client is stored under mu_ before it connects, so Done, Err
 * and ForwardAgent, which fetch it through client(), see the same object that Dial is working on.
 * ForwardAgent also relies on the session binding saved by Dial. The context given to Dial has to
 * end before the destructor can return, because the destructor joins the closing thread.
 */
#include "local/proxycommand/fake_client.h"

#include "client/sdk/errors.h"
#include "conc/thread.h"
#include "local/proxycommand/bridge.h"
#include "local/sshclient/transport_client.h"
#include "logfields/logfields.h"
#include "trace/trace.h"
#include "vdk/interaction/activities.h"

namespace local::proxycommand {

namespace {

trace::Tracer AgentTracer() {
  return trace::GetTracerProvider()->GetTracer("vdk/local/proxycommand");
}

}  // namespace

FakeClient::FakeClient(slog::Logger l, FakeClientParams params)
    : l_(std::move(l)), p_(std::move(params)) {
  // Defaults are filled in once here, so later code calls both without testing for empty.
  if (!p_.requestObserver) p_.requestObserver = NullRequestObserver();
  if (!p_.planner) p_.planner = DefaultPlannerFactory();
  // Until a dial succeeds in planning: ended from the start, no error.
  sshClient_ = sshclient::NewNoOpClient(l_);
}

FakeClient::~FakeClient() {
  // Blocks until the context passed to Dial ends, since the closer does nothing but wait for it.
  if (closer_.joinable()) closer_.join();
  // The trust task captures this and logs through l_, so it must finish before the members are
  // destroyed.
  if (trustService_.joinable()) trustService_.join();
}

// Hands out a copy of the pointer, so mu_ is held only for the copy and the caller's client stays
// alive if Dial replaces the member.
std::shared_ptr<sshclient::Client> FakeClient::client() const {
  std::lock_guard lock(mu_);
  return sshClient_;
}

errors::Status FakeClient::ConfirmToExit(const ctx::Context& c) {
  if (!p_.viaURLHandler) return {};
  auto answer = vdk::interaction::Receive(
      c, vdk::interaction::User()->ConfirmToExit(c, std::string(kConfirmToExitText)));
  // Tested before the answer itself: once c has ended, that is the result even if an answer
  // arrived.
  if (c.Done()) return errors::Fail(errors::Errorf("context cancelled: %w", c.Err()));
  if (!answer) return errors::Fail(answer.error());
  if (!answer->Err.IsNil()) {
    // c is still live here, so the cancellation came from the question. The new error does not
    // wrap it, unlike the one above.
    if (errors::Is(answer->Err, ctx::Canceled()))
      return errors::Fail(errors::New("context cancelled during ConfirmToExit interaction"));
    return errors::Fail(answer->Err);
  }
  return {};
}

errors::Result<PeerConn> FakeClient::Dial(const ctx::Context& c) {
  auto planner = p_.planner(p_.conf, p_.options);
  if (!planner) {
    l_.Error("Failed basic SSH setup", logfields::Error(planner.error()));
    return errors::Fail(planner.error());
  }
  client::sdk::RequestOptions ro;
  ro.UserAccessMethodFilters = p_.userAccessMethodFilters;
  auto planned = (*planner)->GetInProcessClient(c, p_.proxyCommandClient, p_.target,
                                                p_.userAccessMethod, ro, p_.bastions);
  if (!planned) {
    // The bridge turns a pending condition into its terminator mode.
    if (client::sdk::AsConditionalError(planned.error())) return errors::Fail(planned.error());
    l_.Error("Failed client SSH setup", logfields::Error(planned.error()));
    return errors::Fail(errors::Errorf("SSH client setup: %w", planned.error()));
  }
  std::shared_ptr<sshclient::Client> sc = *planned;
  {
    // Stored before connecting, so after a failed connection Done and Err report on this client
    // and not on the no-op one.
    std::lock_guard lock(mu_);
    sshClient_ = sc;
  }
  auto raw = sc->ConnectRaw(c);
  if (!raw) {
    l_.Error("SSH connection failed", logfields::Error(raw.error()));
    return errors::Fail(errors::Errorf("SSH connection: %w", raw.error()));
  }
  // Started before the trust question and ConnectWith, so the end of c closes the client during
  // those steps too. It captures the client and not this.
  auto closer = conc::StartThread([sc, c] {
    c.Wait();
    (void)sc->Close();
  });
  if (!closer) {
    // Nothing would close the target's connection with the bridge's end.
    (void)sc->Close();
    l_.Error("SSH connection failed", logfields::Error(closer.error()));
    return errors::Fail(errors::Errorf("SSH connection: %w", closer.error()));
  }
  // Only one Dial per object may get this far: assigning over a std::thread that is still joinable
  // terminates the program.
  closer_ = std::move(*closer);
  {
    // Read now because raw is moved into ConnectWith below.
    std::lock_guard lock(mu_);
    hop_ = raw->Transport->Binding();
  }
  // Asked now, before the local ssh owns the terminal.
  confirmTrust(c, *sc);
  // The bridge takes the target's channels and requests, agent channels
  // among them.
  raw->Config.AcceptChannels = true;
  raw->Config.AcceptGlobalRequests = true;
  auto conn = sc->ConnectWith(c, std::move(*raw));
  if (!conn) {
    l_.Error("SSH connection failed", logfields::Error(conn.error()));
    return errors::Fail(errors::Errorf("SSH connection: %w", conn.error()));
  }
  return conn;
}

std::shared_ptr<const conc::Event> FakeClient::Done() const { return client()->Done(); }

errors::Error FakeClient::Err() const { return client()->Err(); }

errors::Result<std::shared_ptr<ssh::Keyring>> FakeClient::ForwardAgent(const ctx::Context& parent,
                                                                       ssh::Channel& session,
                                                                       bool want_agent_forward) {
  auto [c, span] = AgentTracer().Start(parent, "proxy.client.ForwardAgent");
  struct SpanEnd {
    trace::Span& s;
    ~SpanEnd() { s.End(); }
  } end{*span};
  auto sc = client();
  // A null agent is a success meaning there is nothing to serve; either the hop settings or the
  // caller's wish is enough to go on.
  if (!(sc->IsForwardAgentEnabled() || want_agent_forward)) return std::shared_ptr<ssh::Keyring>();
  ssh::SessionBinding hop;
  {
    std::lock_guard lock(mu_);
    hop = hop_;
  }
  // The agent is obtained before the target is asked, so a failure here leaves no forwarding
  // request behind.
  auto agent = sc->ForwardingAgent(c, hop);
  if (!agent) {
    l_.Error("Failed to get SSH Agents for forwarding", logfields::Error(agent.error()));
    return errors::Fail(agent.error());
  }
  l_.Debug("Forwarding SSH Agent enabled");
  l_.Info("SSH Agent: Sending auth-agent-req@openssh.com Request");
  auto ok = session.SendRequest(c, kAgentForwardRequest, true);
  if (!ok) return errors::Fail(ok.error());
  // A denial is not an error: the agent is still returned and the session goes on.
  if (!*ok) l_.Warn("SSH Agent: forwarding request denied");
  return *agent;
}

}  // namespace local::proxycommand
