// Connecting an in-process client: the library settings from the block, the
// handshake and authentication over the dialled stream, the connection
// protocol over the result, and the two handlers that carry the library's
// password and keyboard-interactive requests to the authentication manager.
#include <string>
#include <vector>

#include "local/sshclient/auth_manager.h"
#include "local/sshclient/client.h"
#include "local/sshclient/keepalive.h"
#include "local/sshclient/port_forward.h"
#include "local/sshclient/transport_common.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "ssh/userauth.h"
#include "sshutils/client_config.h"
#include "sshutils/conf/expand.h"
#include "sshutils/known_hosts.h"
#include "xclient/conf/vdkopts.h"

namespace local::sshclient {

namespace {

// Tries of each interactive method when the block does not say.
constexpr int kDefaultPasswordPrompts = 3;

// One failure path: the record, the span ended, the error returned.
template <typename T>
errors::Result<T> logFail(const char* message, const errors::Error& err, trace::Span& span) {
  slog::Default().Error(message, logfields::Error(err));
  span.End();
  return errors::Fail(err);
}

// Each password and keyboard-interactive entry after the override's, n
// times in a row: the library tries an entry once, so a rejected attempt
// moves on to the next copy.
void repeatInteractive(std::vector<ssh::AuthMethod>& methods, size_t first, int n) {
  std::vector<ssh::AuthMethod> out(methods.begin(), methods.begin() + first);
  for (size_t i = first; i < methods.size(); ++i) {
    const bool interactive =
        methods[i].Name == ssh::kAuthPassword || methods[i].Name == ssh::kAuthKeyboardInteractive;
    for (int k = 0; k < (interactive ? n : 1); ++k) out.push_back(methods[i]);
  }
  methods = std::move(out);
}

}  // namespace

ssh::Client::Ends InProcessClient::ends() const {
  if (StreamEnds.Remote.kind != netaddr::Addr::Kind::kNone) return StreamEnds;
  if (auto* a = dynamic_cast<AddressedStream*>(conn_.get())) {
    return {a->LocalAddr(), a->RemoteAddr()};
  }
  return StreamEnds;
}

ssh::KeyboardInteractiveFunc InProcessClient::keyboardInteractiveChallengeFunc(
    const ctx::Context& c) {
  return [this, c](
             const std::string& name, const std::string& instruction,
             const std::vector<ssh::Prompt>& prompts) -> errors::Result<std::vector<std::string>> {
    slog::Default().Debug("Attempting keyboard-interactive auth");
    std::vector<std::string> texts;
    std::vector<bool> echos;
    for (const auto& p : prompts) {
      texts.push_back(p.Text);
      echos.push_back(p.Echo);
    }
    auto r = auth_manager_->TryAuthMethod(auth_manager_->NewAuthKBInt(
        c, callbacks_.KBInteractiveCallback, name, target_, instruction, texts, echos));
    if (!r) {
      slog::Default().Debug("error", logfields::Error(r.error()));
      return errors::Fail(r.error());
    }
    if (r->err) return errors::Fail(r->err);
    return r->answers;
  };
}

std::function<errors::Result<std::string>()> InProcessClient::passwordCallbackFunc(
    const ctx::Context& c) {
  return [this, c]() -> errors::Result<std::string> {
    auto d = auth_manager_->NewPasswordCb(c, callbacks_.PasswordCallback, GetUser(), target_);
    slog::Default().Debug("Attempting password auth");
    auto r = auth_manager_->TryAuthMethod(std::move(d));
    if (!r) {
      slog::Default().Debug("error", logfields::Error(r.error()));
      return errors::Fail(r.error());
    }
    return r->secret;
  };
}

errors::Result<sshutils::ClientSettings> InProcessClient::clientConfig(const ctx::Context& c) {
  auto [sc, span] = detail::Tracer().Start(c, "sshclient.clientConfig");
  // Expanded once more with no facts of the destination; a copy, since the
  // getters read the block from other threads while this client connects.
  auto block = std::make_shared<sshutils::conf::Host>(*cfg_);
  sshutils::conf::ExpandCtx facts;
  sshutils::conf::Expand(*block, facts);

  auto agents = GetSSHAgentSigners(sc);
  if (!agents) {
    return logFail<sshutils::ClientSettings>("Error setting up SSH Agents for local signing",
                                             agents.error(), *span);
  }
  const bool save = xclient::conf::GetVDKOpts(*cfg_)->SavePrivatekeyPasswords.value_or(false);

  ssh::HostKeyCallbackFunc host_key = callbacks_.HostKeyCallback;
  if (!host_key) {
    host_key = [this, sc, block, host = target_,
                remote = ends().Remote](const ssh::PublicKey& key) {
      return hostKeyCallbackFunc(sc, *block, host, remote, key);
    };
  }

  ssh::AuthMethod ki;
  ki.Name = ssh::kAuthKeyboardInteractive;
  ki.KeyboardInteractive = keyboardInteractiveChallengeFunc(sc);
  ssh::AuthMethod pw;
  pw.Name = ssh::kAuthPassword;
  pw.Password = passwordCallbackFunc(sc);
  // The preference word "password" brings the keyboard-interactive method
  // and "keyboard-interactive" the password one: vaulted-password hops
  // prefer "password" alone and rely on this.
  auto settings = sshutils::HostToClientConfig(sc, *block, agents->Signers, AProvider, host_key,
                                               &ki, &pw, callbacks_.BannerCallback,
                                               callbacks_.KBInteractiveCallback, save);
  if (!settings) {
    return logFail<sshutils::ClientSettings>("Error building SSH configuration", settings.error(),
                                             *span);
  }
  if (settings->HostKeyOrderFromKnownHosts) {
    // The key types known_hosts records for the host are asked for first,
    // so that a server with several keys shows the one recorded. A file
    // that cannot be read leaves the order; the host-key check reports it.
    auto checker = sshutils::NewHostkeyChecker(*block);
    if (checker) {
      settings->Transport.HostKeyAlgorithms = (*checker)->OrderHostKeyAlgorithms(
          target_, ends().Remote, settings->Transport.HostKeyAlgorithms);
    } else {
      slog::Default().Debug("error", logfields::Error(checker.error()));
    }
  }
  const int tries = std::max(1, block->NumberOfPasswordPrompts.value_or(kDefaultPasswordPrompts));
  repeatInteractive(settings->Auth.Methods, AProvider ? 1 : 0, tries);
  span->End();
  return settings;
}

errors::Result<RawConnection> InProcessClient::ConnectRaw(const ctx::Context& c) {
  auto [sc, span] = detail::Tracer().Start(c, "sshclient.ConnectRaw");
  auto log = slog::Default();
  log.Debug("Preparing SSH configuration", slog::String("target", target_));
  auto settings = clientConfig(sc);
  if (!settings)
    return logFail<RawConnection>("Failed to setup SSH Client", settings.error(), *span);

  log.Debug("Attempting to Connect", slog::String("target", target_));
  auto t = ssh::Transport::NewClient(sc, conn_, settings->Transport);
  if (!t) return logFail<RawConnection>("SSH connection failed", t.error(), *span);
  if (auto a = ssh::Authenticate(sc, **t, settings->Auth); !a) {
    (*t)->Close();
    return logFail<RawConnection>("SSH connection failed", a.error(), *span);
  }
  auth_manager_->done();
  log.Debug("Connection Established", slog::String("target", target_));
  span->End();
  return RawConnection{std::move(*t), ends(), {.WindowSize = ChannelWindow}};
}

errors::Result<std::shared_ptr<ssh::Client>> InProcessClient::ConnectWith(const ctx::Context& c,
                                                                          RawConnection conn) {
  // Whether to forward is known before the connection runs, since only a
  // connection that takes the peer's channel opens can serve agent channels.
  // A caller that takes them itself also decides on the agent.
  std::shared_ptr<ssh::Keyring> agent;
  if (IsForwardAgentEnabled() && !conn.Config.AcceptChannels) {
    auto forwarded = ForwardingAgent(c, conn.Transport->Binding());
    if (!forwarded) {
      slog::Default().Error("Vardeko SSH Agent setup failed", logfields::Error(forwarded.error()));
      conn.Transport->Close();
      return errors::Fail(forwarded.error());
    }
    agent = *forwarded;
  }
  if (agent) conn.Config.AcceptChannels = true;
  auto made = ssh::Client::New(std::move(conn.Transport), conn.Ends, conn.Config);
  if (!made) return errors::Fail(made.error());
  std::shared_ptr<ssh::Client> client = std::move(*made);
  {
    auto alive =
        ServerAlive::Start(client, ServerAliveInterval(), ServerAliveCountMax(), GetTarget());
    if (!alive) {
      client->Close();
      return errors::Fail(alive.error());
    }
    std::lock_guard lock(mu_);
    std::swap(alive_, *alive);
  }
  if (agent) {
    if (auto s = forwardAgent(c, client, std::move(agent)); !s) {
      slog::Default().Error("Vardeko SSH Agent setup failed", logfields::Error(s.error()));
      client->Close();
      return errors::Fail(s.error());
    }
  }
  return client;
}

errors::Result<std::shared_ptr<ssh::Client>> InProcessClient::Connect(const ctx::Context& c) {
  auto raw = ConnectRaw(c);
  if (!raw) {
    slog::Default().Error("SSH client connection failed", logfields::Error(raw.error()));
    return errors::Fail(raw.error());
  }
  return ConnectWith(c, std::move(*raw));
}

}  // namespace local::sshclient
