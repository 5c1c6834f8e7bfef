// RDP through an access gateway: a mutual-TLS RPC connection to the pinned
// gateway carries the sealed route and the RDP handshake, then the viewer's
// bytes. The viewer logs on with placeholder credentials: the real logon
// material travels to the gateway inside the sealed hops, or is asked of the
// user during the handshake.
#include <openssl/x509.h>

#include <utility>

#include "local/gwclient/gwclient.h"
#include "local/rdpto/launcher_internal.h"

namespace local::rdpto {

namespace detail {

std::string placeholderPassword() {
  // Two overlapping pieces, so that the text is not one literal in the
  // program.
  const char head[] = {'G', 'w', '7', '#'};
  const char tail[] = {'#', 'q', 'R', '4'};
  std::string p(head, sizeof head);
  p.append(tail + 1, sizeof tail - 1);
  return p;
}

}  // namespace detail

namespace {

constexpr std::string_view kGatewayUsername = "Ignored";
constexpr std::string_view kGatewayMode = "forward";

}  // namespace

errors::Status defaultClientLauncher::performGatewayedRDP(
    const ctx::Context& c, const client::sdk::GatewayConnectionHop& hop, Viewer& viewer,
    const std::string& destination,
    const std::optional<client::sdk::UserAccessMethod>& chosenUserAccessMethod) {
  // The only certificates the gateway may present.
  std::vector<std::shared_ptr<X509>> pinned;
  for (const std::string& pem : hop.HostCertificates.value_or(std::vector<std::string>{})) {
    auto cert = keyutil::UnmarshalX509Certificate(pem);
    if (!cert) return errors::Fail(cert.error());
    X509_up_ref(cert->get());
    pinned.emplace_back(cert->get(), X509_free);
  }
  auto cred = connectionInfo_.GetBrokerConnectionCred(hop.CredentialKey);
  if (!cred) return errors::Fail(cred.error());
  auto gw = local::gwclient::New(l_, destination, std::move(pinned), cred->Details.Certificate,
                                 cred->Details.PrivateKey, std::string(kGatewayMode), {});
  if (!gw) return errors::Fail(gw.error());

  // Declared before the guard: the guard closes the client (ending the
  // relay's far side) and the listener before the proxy joins its tasks.
  std::unique_ptr<local::clientproxy::ClientProxy> proxy;
  struct CloseAll {
    local::gwclient::GatewayClient& gw;
    std::unique_ptr<local::clientproxy::ClientProxy>& proxy;
    ~CloseAll() {
      if (proxy) proxy->CloseListener();
      (void)gw.Close();
    }
  } close_all{**gw, proxy};

  auto handshake =
      (*gw)->ConnectRDP(c, hop.EncryptedHops,
                        client::sdk::IsVaultedPasswordLogin(
                            chosenUserAccessMethod ? &*chosenUserAccessMethod : nullptr));
  if (!handshake) return errors::Fail(handshake.error());

  proxy = local::clientproxy::NewGatewayClientProxy(local::clientproxy::GatewayTunnel(**gw));
  proxy->SetLogger(l_);
  proxy->UseListener(localListener_);

  ViewerSetup setup = baseSetup();
  setup.serverPublicCert = handshake->PublicCert;
  setup.username = kGatewayUsername;
  setup.session = RemoteSession{"", detail::placeholderPassword(), ""};
  setup.authenticationLevel = 1;
  setup.gatewayConnection = true;
  return setupAndRunViewer(l_, c, *proxy, viewer, setup, connectionInfo_.SignedRDPFile);
}

}  // namespace local::rdpto
