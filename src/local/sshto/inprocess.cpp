// The last hop of a planned connection and the in-process client for it:
// an SSH server reached through the alias chain, or an access gateway that
// carries the session; the vaulted-password override and the banner printer.
#include <utility>

#include "keyutil/keyutil.h"
#include "local/gwclient/gwclient.h"
#include "local/sshclient/dial.h"
#include "local/sshclient/transport_client.h"
#include "local/sshto/gateway.h"
#include "local/sshto/launcher.h"
#include "local/sshto/resolve.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "terminal/writer.h"
#include "vdk/interaction/activities.h"

namespace local::sshto {

namespace {

// The static empty vector gives a missing hop list the same shape as an empty one, so callers need
// a single empty() check. In the other case the reference points into info, which must outlive it.
const std::vector<client::sdk::ConnectionHop>& hopsOf(const client::sdk::ConnectionInfo& info) {
  static const std::vector<client::sdk::ConnectionHop> kNone;
  return info.Hops ? *info.Hops : kNone;
}

errors::Error noHops() { return errors::New("the connection information holds no hops"); }

}  // namespace

namespace detail {

// Copies the pinned certificates, adapts the banner and hands the broker's key pair to the gateway
// client, then wraps that client as a transport. Because d is held by value, a forward inside it
// is released if the client cannot be built, and passes to the transport otherwise.
errors::Result<std::shared_ptr<sshclient::Transport>> DefaultGatewayTransport(const ctx::Context&,
                                                                              GatewayDial d) {
  std::vector<std::shared_ptr<X509>> pins;
  for (const auto& cert : d.HostCertificates) {
    if (!cert) continue;
    // Each pin holds a reference of its own, given back by X509_free, so the certificate survives
    // when d and its pointers are gone. Without the extra count it would be freed twice.
    X509_up_ref(cert.get());
    pins.emplace_back(cert.get(), X509_free);
  }
  gwclient::Callbacks cb;
  // The gateway client's banner function takes one string and returns a status, while ours takes
  // two strings and returns nothing. The adapter fills the second with "" and reports success, so
  // printing a banner cannot end the session.
  if (d.Banner) {
    cb.Banner = [banner = d.Banner](const std::string& text) -> errors::Status {
      banner(text, "");
      return {};
    };
  }
  auto client =
      gwclient::New(slog::Default(), d.Address, std::move(pins), d.Broker.Details.Certificate,
                    d.Broker.Details.PrivateKey, d.Mode, std::move(cb));
  if (!client) return errors::Fail(client.error());
  return gwclient::NewGatewayTransport(std::move(*client), std::move(d.EncryptedHops),
                                       std::move(d.Forward), d.ChosenMethod);
}

// GetDestination calls through this variable, which lets a test substitute its own function and
// look at the dial settings. It is an unguarded global: change it only while no destination is
// being built.
GatewayTransportFunc newGatewayTransport = DefaultGatewayTransport;

}  // namespace detail

// Options for the last hop's block, which getLastHopInProcessClient merges in for a transport
// destination. A setting that is off adds no key, so whatever the block already says about it
// stays.
apiclient::AnyMap SSHDestination::GetClientConfigOptions() const {
  apiclient::AnyMap out;
  if (InsecureForwardAgentEnabled) out["ssh.insecure_forward_agent"] = jsonw::Value("host");
  if (!CTFConfig.Target.empty()) out["forward_client_trust.enable"] = jsonw::Value("always");
  return out;
}

// A null provider is a successful answer meaning that the ordinary login applies; callers must
// tell it from an error. A provider is built here just for a vaulted password on a plan of one
// hop.
errors::Result<std::shared_ptr<const sshutils::AuthProvider>> maybeSetupAuthProvider(
    const client::sdk::ConnectionInfo& info) {
  // A provider already present in info wins before the hops are even looked at.
  if (info.GatewayAuthProvider) return info.GatewayAuthProvider;
  const auto& hops = hopsOf(info);
  if (hops.empty()) return errors::Fail(noHops());
  const std::string key = hops.back().GetCredentialKey();
  if (key.empty()) return nullptr;
  auto cred = info.GetSSHConnectionCred(key);
  if (!cred) return errors::Fail(cred.error());
  if (cred->Type.Value() != client::sdk::CredentialTypeSSHPassword) return nullptr;
  // This comes before the checks on details and key, so a password target behind a bastion gets
  // this refusal whatever else is wrong with its credential.
  if (hops.size() > 1) return errors::Fail(errors::New(std::string(kBastionPasswordRefused)));
  const auto* details = std::get_if<client::sdk::PasswordCredentialDetails>(&cred->Details);
  if (details == nullptr) {
    return errors::Fail(errors::New("the vaulted password credential has no details"));
  }
  if (!info.ClientPrivateKey) {
    // Without the key the sealed password could never be opened; say so now
    // rather than at the login.
    return errors::Fail(errors::New("no client key to open the vaulted password with"));
  }
  return std::shared_ptr<const sshutils::AuthProvider>(sshutils::NewEncryptedPasswordAuthOverrider(
      details->Username, details->EncryptedPassword, *info.ClientPrivateKey));
}

// The callback keeps a reference to client, which must outlive it, and reads cfg when a banner
// arrives, not when the callback is made. The first block's log level decides; with no blocks or
// no level the banner is shown.
sshutils::BannerCallback CreateBannerCallback(const VDKSSHClient& client) {
  return [&client](const std::string& message, const std::string&) {
    const auto& cfg = client.cfg;
    if (!cfg.empty() && cfg.front()->LogLevel &&
        !sshutils::CanWeShowBanner(*cfg.front()->LogLevel)) {
      return;
    }
    (void)terminal::Stderr().Write(sshutils::TerminalBanner(message));
  };
}

// Decides how the last hop is reached. An SSH hop is named by alias, which leads through the
// blocks PrepareConfig wrote, so that call comes first. A gateway hop gets a transport instead,
// through a local forward when other hops stand before it.
errors::Result<SSHDestination> VDKSSHClient::GetDestination(
    const ctx::Context& c, const std::string& alias, const client::sdk::ConnectionInfo& info) {
  const auto& hops = hopsOf(info);
  if (hops.empty()) return errors::Fail(noHops());
  const auto& last = hops.back();
  if (last.Type == client::sdk::kHopTypeSSH) {
    auto auth = maybeSetupAuthProvider(info);
    if (!auth) return errors::Fail(auth.error());
    SSHDestination dest;
    dest.Type = kDestinationSSHName;
    dest.SSHName = alias;
    dest.AuthProvider = std::move(*auth);
    return dest;
  }
  if (last.Type != client::sdk::kHopTypeGateway)
    return errors::Fail(ErrUnexpectedDestinationType());
  // Type and HopDetails are separate fields, so a hop may call itself a gateway and hold other
  // details; get_if then yields null.
  const auto* gw = std::get_if<client::sdk::GatewayConnectionHop>(&last.HopDetails);
  if (gw == nullptr) return errors::Fail(ErrUnexpectedDestinationType());

  GatewayDial dial;
  dial.Address = gw->GatewayAddress;
  // One certificate that does not parse fails the whole destination, rather than leaving the
  // gateway with fewer pins than the service listed.
  for (const auto& pem : gw->HostCertificates.value_or(std::vector<std::string>{})) {
    auto cert = keyutil::UnmarshalX509Certificate(pem);
    if (!cert) return errors::Fail(cert.error());
    dial.HostCertificates.push_back(std::move(*cert));
  }
  auto broker = info.GetBrokerConnectionCred(gw->CredentialKey);
  if (!broker) return errors::Fail(broker.error());
  dial.Broker = std::move(*broker);
  dial.Mode = gw->Mode;
  dial.EncryptedHops = gw->EncryptedHops;
  dial.ChosenMethod = info.ChosenUserAccessMethod;
  dial.Banner = CreateBannerCallback(*this);
  if (hops.size() > 1) {
    // The forward needs the gateway's real address, so it is made before dial.Address is replaced
    // with the local listening address. The forward then moves into dial, since the local address
    // works only while it lives.
    auto forward = forwardThroughHops(c, alias, dial.Address);
    if (!forward) return errors::Fail(forward.error());
    dial.Address = (*forward)->ListenAddress();
    dial.Forward = std::move(*forward);
  }
  SSHDestination dest;
  dest.Type = kDestinationTransport;
  // Read the address before the next statement moves dial away. Behind a bastion this is the
  // forward's local address, not the gateway's own.
  dest.SSHName = dial.Address;
  auto transport = detail::newGatewayTransport(c, std::move(dial));
  if (!transport) return errors::Fail(transport.error());
  dest.Transport = std::move(*transport);
  dest.CTFConfig = gw->ClientTrustForward;
  dest.InsecureForwardAgentEnabled = gw->InsecureForwardAgentEnabled;
  return dest;
}

errors::Result<std::shared_ptr<sshclient::Client>> VDKSSHClient::getLastHopInProcessClient(
    const ctx::Context& c, const SSHDestination& dest) {
  if (dest.Type == kDestinationSSHName) {
    auto block = sshclient::GetConfigForHost(c, dest.SSHName, cfg);
    auto callbacks = sshclient::DefaultCallbacks();
    if (!callbacks) return errors::Fail(callbacks.error());
    // Callbacks set on the launcher replace the defaults one by one; an unset one leaves its
    // default in force.
    if (hostKeyCallback) callbacks->HostKeyCallback = hostKeyCallback;
    if (bannerCallback) callbacks->BannerCallback = bannerCallback;
    auto client =
        sshclient::DialWithCallbacks(c, dest.SSHName, cfg, proxyMode, std::move(*callbacks));
    if (!client) {
      slog::Default().Error("sshclient.Dial failed", logfields::Error(client.error()),
                            slog::String("targetHostname", block->HostName.value_or("")),
                            slog::String("targetName", dest.SSHName));
      return errors::Fail(client.error());
    }
    // The provider can still be attached here because the login takes place later, in the client's
    // Connect.
    if (dest.AuthProvider) (*client)->AProvider = dest.AuthProvider;
    return std::shared_ptr<sshclient::Client>(std::move(*client));
  }
  if (dest.Type != kDestinationTransport) return errors::Fail(ErrUnexpectedDestinationType());
  // A gateway carries its own authentication; an override would bypass it.
  if (dest.AuthProvider) return errors::Fail(errors::New(std::string(kAuthOverrideOnTransport)));
  // This block is filled in step by step: first the configuration for the name, then the merged
  // options, then the forwarded user, before it is moved into the client.
  auto block = sshclient::GetConfigForHost(c, dest.SSHName, cfg);
  (void)mergeClientConfigOptions(baseConfig, dest.GetClientConfigOptions(), *block, dest.SSHName);
  // With no trust forwarding the target stays "local". With target "db-7" and user "svc" the
  // client is built for db-7 and logs in as svc, as the assignment after the merge replaces any
  // user found there.
  std::string target = "local";
  if (!dest.CTFConfig.Target.empty()) {
    slog::Default().Info("Enabling client trust forwarding",
                         slog::String("target", dest.CTFConfig.Target));
    block->User = dest.CTFConfig.User;
    target = dest.CTFConfig.Target;
  }
  auto client = sshclient::NewInProcessClientWithTransport(c, std::move(target), std::move(block),
                                                           dest.Transport, proxyMode,
                                                           hostKeyCallback, bannerCallback);
  if (!client) return errors::Fail(client.error());
  return std::shared_ptr<sshclient::Client>(std::move(*client));
}

errors::Result<std::shared_ptr<sshclient::Client>> VDKSSHClient::GetInProcessClientWithResolved(
    const ctx::Context& c, const client::sdk::ConnectionInfo& info) {
  // Set before PrepareConfig so that the plan is written with the flag on. It is not reset here,
  // so later plans of the same launcher see it too.
  useInternalClientForPortForwarding = true;
  auto alias = PrepareConfig(c, info);
  if (!alias) return errors::Fail(alias.error());
  auto dest = GetDestination(c, *alias, info);
  if (!dest) return errors::Fail(dest.error());
  return getLastHopInProcessClient(c, *dest);
}

// Resolves the target through the service, then plans and picks the destination as for resolved
// information. The connection information is returned with the destination, so a caller can still
// consult it.
errors::Result<VDKSSHClient::Prepared> VDKSSHClient::prepareInternalClient(
    const ctx::Context& c, std::shared_ptr<const client::sdk::ProxyCommandClient> api,
    std::string_view target, std::optional<client::sdk::UserAccessMethod> uam,
    const client::sdk::RequestOptions* options, const std::vector<std::string>& bastions) {
  useInternalClientForPortForwarding = true;
  auto info = Resolve(c, std::move(api), target, bastions, std::move(uam), options,
                      *vdk::interaction::BrowserLauncher());
  if (!info) return errors::Fail(info.error());
  auto alias = PrepareConfig(c, *info);
  if (!alias) return errors::Fail(alias.error());
  auto dest = GetDestination(c, *alias, *info);
  if (!dest) return errors::Fail(dest.error());
  return Prepared{std::move(*dest), std::move(*info)};
}

errors::Result<std::shared_ptr<sshclient::Client>> VDKSSHClient::GetInProcessClient(
    const ctx::Context& c, std::shared_ptr<const client::sdk::ProxyCommandClient> api,
    std::string_view target, std::optional<client::sdk::UserAccessMethod> uam,
    const client::sdk::RequestOptions* options, const std::vector<std::string>& bastions) {
  auto prepared =
      prepareInternalClient(c, std::move(api), target, std::move(uam), options, bastions);
  if (!prepared) return errors::Fail(prepared.error());
  return getLastHopInProcessClient(c, prepared->Destination);
}

}  // namespace local::sshto
