#include "clienttrustforwarding/tokencache/tokencache.h"

#include "clienttrustforwarding/client/client.h"
#include "keyring/keyring.h"

namespace clienttrustforwarding::tokencache {

errors::Result<std::optional<client_trust_forwarding::TrustForwardResponse>> Read(
    const ctx::Context& c, localstore::dcache::Cache& cache, std::string_view key,
    const OpenFailed& on_open_failure) {
  auto stored = cache.Get(c, key);
  if (!stored) {
    if (errors::Is(stored.error(), localstore::dcache::ErrNotFound())) return std::nullopt;
    return errors::Fail(stored.error());
  }
  auto box = keyring::GetSecretBox(c);
  if (!box) return errors::Fail(box.error());
  auto opened = (*box)->DecryptBytes(c, *stored);
  if (!opened) {
    if (on_open_failure) on_open_failure(opened.error(), *stored);
    return errors::Fail(opened.error());
  }
  client_trust_forwarding::TrustForwardResponse resp;
  if (!resp.ParseFromString(*opened)) {
    return errors::Fail(
        errors::New("proto: cannot parse invalid wire-format data for a cached forwarded token"));
  }
  if (client::IsTrustForwardResponseExpired(resp)) return std::nullopt;
  return resp;
}

errors::Status Write(const ctx::Context& c, localstore::dcache::Cache& cache, std::string_view key,
                     const client_trust_forwarding::TrustForwardResponse& resp) {
  std::string encoded;
  if (!resp.SerializeToString(&encoded))
    return errors::Fail(errors::New("proto: cannot marshal a forwarded token"));
  auto box = keyring::GetSecretBox(c);
  if (!box) return errors::Fail(box.error());
  auto sealed = (*box)->Encrypt(c, encoded);
  if (!sealed) return errors::Fail(sealed.error());
  return cache.Set(c, key, *sealed);
}

}  // namespace clienttrustforwarding::tokencache
