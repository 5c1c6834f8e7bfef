#include "local/sshclient/ondemand/ondemand.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <any>

#include "logfields/logfields.h"
#include "slog/slog.h"
#include "sshutils/conf/defaults.h"
#include "urlparse/urlparse.h"
#include "version/version.h"

namespace local::sshclient::ondemand {

namespace {

ossl::BioPtr MemBio(const std::string& pem) {
  return ossl::BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// The first CERTIFICATE block of pem.
errors::Result<std::shared_ptr<X509>> ParseCertificate(const std::string& pem) {
  auto bio = MemBio(pem);
  X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (cert == nullptr) return errors::Fail(ossl::Error("x509: failed to parse certificate PEM"));
  return std::shared_ptr<X509>(cert, X509_free);
}

// The client certificate and its private key, which must belong together.
errors::Status ParseKeyPair(const client::sdk::BrokerCredential* cred, std::shared_ptr<X509>* cert,
                            std::shared_ptr<EVP_PKEY>* key) {
  if (cred == nullptr) return errors::Fail(errors::New("tls: no broker credential"));
  auto c = ParseCertificate(cred->Details.Certificate);
  if (!c) return errors::Fail(c.error());
  auto bio = MemBio(cred->Details.PrivateKey);
  EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (k == nullptr) return errors::Fail(ossl::Error("tls: failed to parse private key"));
  std::shared_ptr<EVP_PKEY> pkey(k, EVP_PKEY_free);
  if (X509_check_private_key(c->get(), k) != 1) {
    return errors::Fail(ossl::Error("tls: private key does not match public key"));
  }
  *cert = *c;
  *key = std::move(pkey);
  return {};
}

class UnavailableConnector : public BrokerConnector {
 public:
  errors::Result<std::unique_ptr<BrokerSession>> NewClient(const ctx::Context&,
                                                           BrokerTarget) override {
    return errors::Fail(errors::New("on-demand user creation: broker client not available"));
  }
};

}  // namespace

std::shared_ptr<Options> GetOptions(const sshutils::conf::Host& block) {
  auto v = sshutils::conf::GetCustomOpts(block, kOptionsNamespace);
  if (!v) return nullptr;
  auto* opts = std::any_cast<std::shared_ptr<Options>>(v.get());
  return opts ? *opts : nullptr;
}

void SetOptions(sshutils::conf::Host& block, std::shared_ptr<Options> opts) {
  sshutils::conf::SetCustomOpts(block, kOptionsNamespace,
                                std::make_shared<std::any>(std::move(opts)));
}

BrokerConnector& DefaultBrokerConnector() {
  static UnavailableConnector connector;
  return connector;
}

errors::Status TriggerUserCreation(const ctx::Context& c, DialFunc dial, const Options& opts) {
  return TriggerUserCreation(c, std::move(dial), opts, DefaultBrokerConnector());
}

errors::Status TriggerUserCreation(const ctx::Context& c, DialFunc dial, const Options& opts,
                                   BrokerConnector& connector) {
  auto [cc, cancel] = ctx::WithCancel(c);
  struct CancelOnReturn {
    ctx::CancelFunc& f;
    ~CancelOnReturn() { f(); }
  } cancel_on_return{cancel};
  auto log = slog::Default();
  const std::string dest =
      urlparse::JoinHostPort(opts.BrokerAddress, std::to_string(opts.BrokerPort));

  BrokerTarget target;
  target.Target = dest;
  if (auto s = ParseKeyPair(opts.Credentials.get(), &target.ClientCert, &target.ClientKey); !s) {
    log.Error("TriggerUserCreation: invalid X509KeyPair", logfields::Error(s.error()));
    return s;
  }
  for (const auto& pem : opts.HostCerts) {
    auto cert = ParseCertificate(pem);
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
  if (auto s = (*session)->CreateSession(cc, opts.Payload); !s) {
    log.Error("Failed to RPC CreateSession", logfields::Error(s.error()),
              slog::String("dest", dest));
    return s;
  }
  return {};
}

}  // namespace local::sshclient::ondemand
