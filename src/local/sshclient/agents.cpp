// The client's agents: its own in-memory keyring loaded from the block's
// agent key files, joined with the user's local agent (unless in proxy
// mode), built once per client; and the service that answers the server's
// forwarded-agent channels from that joined agent.
#include <atomic>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "conc/thread.h"
#include "local/sshclient/client.h"
#include "local/sshclient/transport_common.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "ssh/agent.h"
#include "sshagent/sshagent.h"
#include "sshutils/agent_keyring.h"
#include "sshutils/errors.h"
#include "sshutils/identity.h"
#include "xclient/conf/vdkopts.h"

namespace local::sshclient {

namespace {

// Forwarded-agent channels served at once; more are refused until one ends.
constexpr size_t kMaxAgentChannels = 16;
constexpr char kAgentChannelType[] = "auth-agent@openssh.com";
constexpr char kAgentRequestType[] = "auth-agent-req@openssh.com";

// Accepts the peer's channel opens until the connection or c ends, serving
// agent channels from agent, each on a thread joined before returning.
void serveAgentChannels(const ctx::Context& c, const std::shared_ptr<ssh::Client>& client,
                        const std::shared_ptr<ssh::Keyring>& agent) {
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  };
  std::list<Worker> workers;
  auto reap = [&workers](bool all) {
    for (auto it = workers.begin(); it != workers.end();) {
      if (all || it->ended->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  };
  for (;;) {
    auto nc = client->Conn().AcceptChannel(c);
    if (!nc) break;
    reap(false);
    if (nc->Type() != kAgentChannelType) {
      (void)nc->Reject(c, ssh::kOpenUnknownChannelType, "unsupported channel type");
      continue;
    }
    if (workers.size() >= kMaxAgentChannels) {
      (void)nc->Reject(c, ssh::kOpenResourceShortage, "too many agent channels");
      continue;
    }
    auto ch = nc->Accept(c);
    if (!ch) continue;
    Worker w;
    auto started = conc::StartThread([c, agent, ch = *ch, ended = w.ended] {
      auto stream = ssh::NewChannelStream(ch);
      if (auto s = ssh::ServeAgent(c, *stream, *agent); !s) {
        slog::Default().Debug("forwarded agent channel ended", logfields::Error(s.error()));
      }
      stream->Close();
      ended->store(true);
    });
    if (!started) {
      // This channel alone goes without its agent.
      slog::Default().Warn("no thread to serve a forwarded agent channel",
                           logfields::Error(started.error()));
      (void)(*ch)->Close(c);
      continue;
    }
    w.thread = std::move(*started);
    workers.push_back(std::move(w));
  }
  reap(true);
}

}  // namespace

errors::Result<std::shared_ptr<ssh::Keyring>> InProcessClient::newVardekoAgent(
    const ctx::Context& c) {
  auto opts = xclient::conf::GetVDKOpts(*cfg_);
  const bool save = opts->SavePrivatekeyPasswords.value_or(false);
  if (!opts->AgentEnable.value_or(false)) return std::shared_ptr<ssh::Keyring>();
  auto keyring = sshutils::NewSignersKeyring();
  auto log = slog::Default();
  for (const auto& path : opts->AgentKeys) {
    auto signer = sshutils::LoadIdentityFile(c, path, callbacks_.KBInteractiveCallback, save);
    if (!signer) {
      log.Error("SSH Agent: failed to load key", logfields::Error(signer.error()),
                slog::String("path", path));
      return errors::Fail(signer.error());
    }
    log.Debug("SSH Agent: loaded key", slog::String("path", path));
    if (auto s = keyring->AddSigner(sshutils::AddedSigner{*signer, "", 0, false}); !s) {
      log.Error("SSH Agent: failed to add key", logfields::Error(s.error()),
                slog::String("path", path));
      return errors::Fail(s.error());
    }
  }
  return std::shared_ptr<ssh::Keyring>(keyring);
}

errors::Result<AgentSigners> InProcessClient::GetSSHAgentSigners(const ctx::Context& c) {
  auto [sc, span] = detail::Tracer().Start(c, "sshclient.GetSSHAgentSigners");
  detail::SpanEnd end_span{*span};
  auto log = slog::Default();

  std::shared_ptr<ssh::Keyring> built;
  {
    std::lock_guard lock(mu_);
    built = agent_;
  }
  if (built) {
    auto signers = built->Signers(sc);
    if (!signers) return errors::Fail(signers.error());
    return AgentSigners{built, std::move(*signers)};
  }

  AgentSigners out;
  std::vector<std::shared_ptr<ssh::Keyring>> members;
  auto own = newVardekoAgent(sc);
  if (!own) {
    log.Error("Failed to setup Vardeko Agent", logfields::Error(own.error()));
    return errors::Fail(own.error());
  }
  if (*own) {
    auto signers = (*own)->Signers(sc);
    if (!signers) {
      log.Error("Failed to fetch Vardeko Agent signers", logfields::Error(signers.error()));
      return errors::Fail(signers.error());
    }
    out.Signers = std::move(*signers);
    members.push_back(*own);
    log.Debug("Vardeko SSH Agent Enabled");
  }

  std::shared_ptr<ssh::AgentClient> local;
  if (!proxy_mode_) {
    auto dialled = sshutils::LocalHostAgent();
    if (!dialled && !errors::Is(dialled.error(), sshutils::ErrNoAgentFound())) {
      log.Error("Failed opening local SSH Agent", logfields::Error(dialled.error()));
      return errors::Fail(dialled.error());
    }
    if (dialled) local = *dialled;
  }
  std::shared_ptr<ssh::AgentClient> earlier;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    // A build that found no member keeps its connection; a later build
    // replaces it, so the earlier one is closed rather than leaked.
    earlier = std::exchange(agent_conn_, local);
    closed = closed_;
  }
  if (earlier) earlier->Close();
  if (closed && local) local->Close();  // Close ran meanwhile: nothing may stay open
  if (local) {
    auto signers = local->Signers(sc);
    if (!signers) {
      log.Debug("Failed to fetch Local SSH Agent signers", logfields::Error(signers.error()));
    } else {
      out.Signers.insert(out.Signers.end(), signers->begin(), signers->end());
      members.push_back(local);
      log.Debug("Host Local SSH Agent Enabled");
    }
  }
  if (members.empty()) return out;
  out.Agent = sshagent::NewUnionAgent(std::move(members));
  std::lock_guard lock(mu_);
  agent_ = out.Agent;
  own_agent_ = *own;
  return out;
}

errors::Result<std::shared_ptr<ssh::Keyring>> InProcessClient::ForwardingAgent(
    const ctx::Context& c, const ssh::SessionBinding& hop) {
  auto log = slog::Default();
  auto joined = GetSSHAgentSigners(c);
  if (!joined) return errors::Fail(joined.error());
  std::vector<std::shared_ptr<ssh::Keyring>> members;
  {
    std::lock_guard lock(mu_);
    if (own_agent_) members.push_back(own_agent_);
  }
  if (!proxy_mode_) {
    // Not the connection our own logins use: once bound as a forwarding, the
    // agent judges every request on it as coming from the hop.
    auto local = sshutils::LocalHostAgent();
    if (!local && !errors::Is(local.error(), sshutils::ErrNoAgentFound()))
      return errors::Fail(local.error());
    if (local) {
      auto bound = (*local)->BindSession(c, hop, true);
      if (!bound && !errors::Is(bound.error(), ssh::ErrAgentFailure())) {
        // An agent that cannot answer is left out, as for our own logins;
        // never served unbound.
        log.Debug("Failed binding the forwarded SSH Agent", logfields::Error(bound.error()));
        (*local)->Close();
        local = errors::Fail(bound.error());
      } else if (!bound) {
        log.Debug("SSH Agent: the local agent does not bind sessions");
      }
    }
    if (local) {
      bool closed = false;
      {
        std::lock_guard lock(mu_);
        closed = closed_;
        if (!closed) forwarding_conns_.push_back(*local);
      }
      if (closed) {
        (*local)->Close();
      } else {
        members.push_back(*local);
      }
    }
  }
  if (members.empty()) return std::shared_ptr<ssh::Keyring>();
  return sshagent::NewUnionAgent(std::move(members));
}

errors::Status InProcessClient::forwardAgent(const ctx::Context& c,
                                             const std::shared_ptr<ssh::Client>& client,
                                             std::shared_ptr<ssh::Keyring> agent) {
  auto [sc, span] = detail::Tracer().Start(c, "sshclient.forwardAgent");
  detail::SpanEnd end_span{*span};
  auto log = slog::Default();
  {
    // The service outlives this call: it runs under the client's own
    // context, which Close cancels, and ends with the connection.
    std::lock_guard lock(mu_);
    if (closed_ || forward_thread_.joinable()) {
      auto err = errors::New("agent forwarding: client closed or already forwarding");
      log.Error("SSH client Agent Forwarding failed", logfields::Error(err));
      return errors::Fail(err);
    }
    auto [fc, cancel] = ctx::WithCancel(ctx::Background());
    forward_cancel_ = cancel;
    forward_thread_ = std::thread([fc, client, agent] { serveAgentChannels(fc, client, agent); });
  }
  auto session = client->OpenChannel(sc, "session");
  if (!session) {
    log.Error("SSH session for Agent Forwarding failed", logfields::Error(session.error()));
    return errors::Fail(session.error());
  }
  auto [rc, rspan] = detail::Tracer().Start(sc, "sshclient.forwardAgent.RequestAgentForwarding");
  auto ok = (*session)->SendRequest(rc, kAgentRequestType, true);
  rspan->End();
  if (!ok || !*ok) {
    auto err = ok ? errors::New("agent forwarding request refused by the server") : ok.error();
    log.Error("SSH Agent Forwarding request failed", logfields::Error(err));
    return errors::Fail(err);
  }
  std::lock_guard lock(mu_);
  forward_session_ = *session;
  return {};
}

}  // namespace local::sshclient
