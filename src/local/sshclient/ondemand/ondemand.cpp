/*
 * Creates a user's session at a broker with one RPC, made over a stream from the caller's dialer.
 * TriggerUserCreation parses the PEM text of an Options record, hands the results and the dialer
 * to a connector, calls CreateSession once on the session it gets back and drops that session on
 * return. Parsing comes first, so bad certificates fail before the connector is involved. The
 * record itself travels on a config block inside a std::any, whose type the reading and writing
 * sides must agree on.
 */
#include "local/sshclient/ondemand/ondemand.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <any>

#include "logfields/logfields.h"
#include "slog/slog.h"
#include "sshutils/conf/defaults.h"
#include "svc/tunnel/tunnel.h"
#include "urlparse/urlparse.h"
#include "utils/ugrpc/client.h"
#include "version/version.h"

namespace local::sshclient::ondemand {

namespace {

// The client certificate and its private key, which must belong together.
errors::Status ParseKeyPair(const client::sdk::BrokerCredential* cred, std::shared_ptr<X509>* cert,
                            std::shared_ptr<EVP_PKEY>* key) {
  if (cred == nullptr) return errors::Fail(errors::New("tls: no broker credential"));
  auto pair = utils::ugrpc::X509KeyPair(cred->Details.Certificate, cred->Details.PrivateKey);
  // The outputs are written only past this point, so on failure the caller's pointers keep the
  // values they had.
  if (!pair) return errors::Fail(pair.error());
  *cert = pair->Chain.front();
  *key = pair->PrivateKey;
  return {};
}

// A broker session over our RPC connection: mutual TLS with the broker's
// certificate pinned, every connection through the caller's dialer.
class RPCSession : public BrokerSession {
 public:
  explicit RPCSession(std::unique_ptr<utils::ugrpc::ClientConn> conn) : conn_(std::move(conn)) {}
  // Closing the connection closes the dialled stream and the hops under it.
  ~RPCSession() override { conn_->Close(); }

  errors::Status CreateSession(const ctx::Context& c, const std::string& payload) override {
    svc::tunnel::CreateSessionRequest req;
    req.set_payload(payload);
    auto resp = svc::tunnel::RDPTunnelClient(*conn_).CreateSession(c, req);
    if (!resp) return errors::Fail(resp.error());
    return {};
  }

 private:
  std::unique_ptr<utils::ugrpc::ClientConn> conn_;
};

class RPCConnector : public BrokerConnector {
 public:
  errors::Result<std::unique_ptr<BrokerSession>> NewClient(const ctx::Context&,
                                                           BrokerTarget target) override {
    utils::ugrpc::Certificate client{{target.ClientCert}, target.ClientKey};
    auto creds = utils::ugrpc::NewProxyTLSAuthenticator(target.HostCerts, std::move(client));
    // The RPC layer's address is the target text only: the broker is
    // reached through the hops, never resolved here.
    utils::ugrpc::Dialer dialer = [dial = std::move(target.Dial)](const ctx::Context& c,
                                                                  const std::string&) {
      return dial(c);
    };
    // The user agent is captured by value: target is gone once this call returns, while the
    // connection may still hold its options.
    std::vector<utils::ugrpc::DialOption> opts = {
        utils::ugrpc::WithTransportCredentials(std::move(creds)),
        [ua = target.UserAgent](utils::ugrpc::DialOptions& o) { o.UserAgent = ua; },
        utils::ugrpc::DefaultKeepAliveParams(),
        utils::ugrpc::WithContextDialer(std::move(dialer)),
    };
    return std::unique_ptr<BrokerSession>(std::make_unique<RPCSession>(
        std::make_unique<utils::ugrpc::ClientConn>(target.Target, std::move(opts))));
  }
};

}  // namespace

std::shared_ptr<Options> GetOptions(const sshutils::conf::Host& block) {
  auto v = sshutils::conf::GetCustomOpts(block, kOptionsNamespace);
  if (!v) return nullptr;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing. The match is
  // exact: a std::any holding a plain Options or a shared_ptr<const Options> would read as no
  // record.
  auto* opts = std::any_cast<std::shared_ptr<Options>>(v.get());
  return opts ? *opts : nullptr;
}

void SetOptions(sshutils::conf::Host& block, std::shared_ptr<Options> opts) {
  sshutils::conf::SetCustomOpts(block, kOptionsNamespace,
                                std::make_shared<std::any>(std::move(opts)));
}

BrokerConnector& DefaultBrokerConnector() {
  static RPCConnector connector;
  return connector;
}

errors::Status TriggerUserCreation(const ctx::Context& c, DialFunc dial, const Options& opts) {
  return TriggerUserCreation(c, std::move(dial), opts, DefaultBrokerConnector());
}

errors::Status TriggerUserCreation(const ctx::Context& c, DialFunc dial, const Options& opts,
                                   BrokerConnector& connector) {
  auto [cc, cancel] = ctx::WithCancel(c);
  // Ends cc on every way out, early returns included. It is declared before session, and locals
  // are destroyed in reverse order, so the session closes its connection first and cc is cancelled
  // after that.
  struct CancelOnReturn {
    ctx::CancelFunc& f;
    ~CancelOnReturn() { f(); }
  } cancel_on_return{cancel};
  auto log = slog::Default();
  // Kept apart from target.Target, since target is moved into the connector below and the later
  // log lines still need the text.
  const std::string dest =
      urlparse::JoinHostPort(opts.BrokerAddress, std::to_string(opts.BrokerPort));

  BrokerTarget target;
  target.Target = dest;
  if (auto s = ParseKeyPair(opts.Credentials.get(), &target.ClientCert, &target.ClientKey); !s) {
    log.Error("TriggerUserCreation: invalid X509KeyPair", logfields::Error(s.error()));
    return s;
  }
  // The first entry that does not parse ends the call, even when the others are good. An empty
  // list passes through and leaves no pins, and the default connector's broker call then fails
  // with a certificate mismatch.
  for (const auto& pem : opts.HostCerts) {
    auto cert = utils::ugrpc::UnmarshalX509Certificate(pem);
    if (!cert) {
      log.Error("TriggerUserCreation: invalid UnmarshalX509Certificate",
                logfields::Error(cert.error()));
      return errors::Fail(cert.error());
    }
    target.HostCerts.push_back(*cert);
  }
  target.UserAgent = "vdk-" + std::string(kUserAgentName) + "/" + version::Version();
  target.Dial = std::move(dial);

  auto session = connector.NewClient(cc, std::move(target));
  if (!session) {
    log.Error("TriggerUserCreation: NewClient failed", logfields::Error(session.error()),
              slog::String("dest", dest));
    return errors::Fail(session.error());
  }
  // With the default connector a failed dial or a certificate mismatch shows up here and not in
  // NewClient, which builds the client without connecting.
  if (auto s = (*session)->CreateSession(cc, opts.Payload); !s) {
    log.Error("Failed to RPC CreateSession", logfields::Error(s.error()),
              slog::String("dest", dest));
    return s;
  }
  return {};
}

}  // namespace local::sshclient::ondemand
