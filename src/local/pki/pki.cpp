#include "local/pki/pki.h"

namespace local::pki {
namespace {

struct Entries {
  std::string_view bucket, key, cert;
};

std::optional<Entries> EntriesOf(GatherMode mode) {
  if (mode == GatherModeServer) return Entries{kBrokerBucket, kBrokerKeyEntry, kBrokerCertEntry};
  if (mode == GatherModeGateway) {
    return Entries{kGatewayBucket, kGatewayKeyEntry, kGatewayCertEntry};
  }
  return std::nullopt;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

const errors::Error& ErrNoDBBucket() {
  static const errors::Error err = errors::New("Unable to get DB Bucket!");
  return err;
}

Loader New(std::shared_ptr<LocalStore> store, GatherMode mode) {
  auto entries = EntriesOf(mode);
  return Loader(std::move(store), std::string(entries ? entries->bucket : kUnsupportedBucket));
}

errors::Result<std::optional<CertKey>> Loader::LoadCredentials(GatherMode mode) const {
  auto entries = EntriesOf(mode);
  if (!entries) return errors::Fail(errors::New(std::string(kMsgUnsupportedMode)));
  auto key = store_->Get(bucket_, entries->key);
  if (!key) {
    if (errors::Is(key.error(), ErrNoDBBucket())) return std::nullopt;
    return errors::Fail(key.error());
  }
  if (key->empty()) return std::nullopt;
  auto cert = store_->Get(bucket_, entries->cert);
  if (!cert) return errors::Fail(cert.error());
  if (cert->empty()) return errors::Fail(errors::New(std::string(kMsgHostCertNotSet)));
  return CertKey{Bytes(*key), Bytes(*cert)};
}

}  // namespace local::pki
