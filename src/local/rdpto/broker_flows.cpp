// Brokered and vaulted-password RDP: the session goes through the target's
// RDP broker over mutual TLS, pinned to the broker certificates of the
// target's server record. In the brokered flow the broker makes the logon
// password; in the vaulted-password flow the service seals the account's
// password to this request's client key and the broker is told the session
// logs on with a password.
#include <utility>

#include "jose/jose.h"
#include "local/rdpto/launcher_internal.h"
#include "logfields/logfields.h"
#include "text/sprintf.h"

namespace local::rdpto {

namespace {

// Without the target's server record there is nothing to pin the broker
// to, and a broker that is not verified must never see the session.
errors::Error NoServerRecord(std::string_view target) {
  return errors::Errorf(
      "cannot verify the RDP broker of %q: the service has no server record for it", target);
}

// The hop's details for log records, in the form "%+v" gives a record.
std::string HopText(const client::sdk::RDPConnectionHop& hop) {
  return text::Sprintf("{RDPType:%s Address:%s BrokerPort:%d CredentialKey:%s}",
                       hop.RDPType.String(), hop.Address, hop.BrokerPort, hop.CredentialKey);
}

}  // namespace

ViewerSetup defaultClientLauncher::baseSetup() const {
  ViewerSetup s;
  s.dest = rdpTargetServer_;
  s.title = serverDisplayName(server_.get(), rdpTargetServer_);
  s.conf = conf_;
  s.proxyPort = localPort_;
  s.proxyAddress = "127.0.0.1";
  s.share = share_;
  s.fullscreen = localFullscreen_;
  s.hasResolution = localHasResolution_;
  s.width = localWidth_;
  s.height = localHeight_;
  return s;
}

errors::Status defaultClientLauncher::performBrokeredRDP(const ctx::Context& c,
                                                         const client::sdk::RDPConnectionHop& hop,
                                                         Viewer& viewer,
                                                         const std::string& destination) {
  auto cred = connectionInfo_.GetBrokerRDPCredential(hop.CredentialKey);
  if (!cred) return errors::Fail(cred.error());
  return runBrokerSession(c, hop, viewer, destination, cred->Details.Certificate,
                          cred->Details.PrivateKey, /*passwordLogin=*/false, std::nullopt,
                          cred->Details.ServerUserName);
}

errors::Status defaultClientLauncher::performPasswordRDP(const ctx::Context& c,
                                                         const client::sdk::RDPConnectionHop& hop,
                                                         Viewer& viewer,
                                                         const std::string& destination) {
  auto cred = connectionInfo_.GetRDPConnectionCred(hop.CredentialKey);
  if (!cred) return errors::Fail(cred.error());
  if (cred->Type.Value() != client::sdk::CredentialTypeRDPPassword) {
    return errors::Fail(
        errors::Errorf("invalid rdp type for password rdp: %s", cred->Type.Value()));
  }
  const auto* details = std::get_if<client::sdk::PasswordCredentialDetails>(&cred->Details);
  if (details == nullptr) {
    return errors::Fail(errors::New("invalid credential details for password rdp"));
  }
  if (!details->BrokerCredentialDetails) {
    return errors::Fail(errors::New("invalid broker credential details for password rdp"));
  }
  // Only RSA-OAEP-256 with A256GCM opens; the text is read before the key
  // is looked at, so a malformed text fails as such even without a key.
  auto password = jose::Decrypt(details->EncryptedPassword,
                                connectionInfo_.ClientPrivateKey.value_or(keyutil::Key()));
  if (!password) return errors::Fail(password.error());
  return runBrokerSession(c, hop, viewer, destination,
                          details->BrokerCredentialDetails->Certificate,
                          details->BrokerCredentialDetails->PrivateKey, /*passwordLogin=*/true,
                          std::move(*password), details->Username);
}

errors::Status defaultClientLauncher::runBrokerSession(
    const ctx::Context& c, const client::sdk::RDPConnectionHop& hop, Viewer& viewer,
    const std::string& destination, const std::string& certificate, const std::string& privateKey,
    bool passwordLogin, std::optional<std::string> password, const std::string& username) {
  if (!server_) return errors::Fail(NoServerRecord(rdpTargetServer_));

  local::clientproxy::ClientOptions co;
  co.Destination = destination;
  co.ClientCertificate = certificate;
  co.ClientPrivateKey = privateKey;
  // The target's record names the broker's certificates; the hop's own list
  // is not trusted for this.
  co.TrustedServerCA = server_->BrokerHostCerts.value_or(std::vector<std::string>{});
  l_.Debug("broker_client_options", slog::String("co.Destination", co.Destination),
           slog::String("co.ClientCertificate", co.ClientCertificate));

  const std::string target = HopText(hop);
  auto client = local::clientproxy::NewTransportClient(std::move(co));
  if (!client) {
    l_.Error("Failed to connect clientproxy.NewClient", slog::String("target", target),
             logfields::Error(client.error()));
    return errors::Fail(client.error());
  }
  (*client)->SetLogger(l_);
  auto session = (*client)->CreateSession(c, passwordLogin);
  if (!session) {
    l_.Error("Failure in CreateSession call", slog::String("target", target),
             logfields::Error(session.error()));
    return errors::Fail(session.error());
  }
  if (password) session->Password = std::move(*password);
  auto fingerprint = (*client)->GetRemoteServerCert(c);
  if (!fingerprint) {
    l_.Error("Failure in GetRDPServerCert call", slog::String("target", target),
             logfields::Error(fingerprint.error()));
    return errors::Fail(fingerprint.error());
  }

  auto proxy = local::clientproxy::NewRDPClientProxy(*client);
  proxy->SetLogger(l_);
  proxy->UseListener(localListener_);

  ViewerSetup setup = baseSetup();
  setup.serverFingerprint = std::move(*fingerprint);
  setup.username = username;
  setup.session = std::move(*session);
  setup.authenticationLevel = 3;
  setup.gatewayConnection = false;
  auto st = setupAndRunViewer(l_, c, *proxy, viewer, setup, connectionInfo_.SignedRDPFile);
  // The proxy joins its accept task when it goes, which the closed listener
  // ends.
  proxy->CloseListener();
  return st;
}

}  // namespace local::rdpto
