#include "utils/sshkeygen/sshkeygen.h"

#include "crypto/crypto.h"
#include "keyutil/keyutil.h"
#include "ssh/keys.h"

namespace utils::sshkeygen {

errors::Result<std::pair<std::string, std::string>> GenerateRSAKeyPairWithPassphrase(
    int bits, std::string_view passphrase) {
  auto key = crypto::GenerateRSAKeyPair(bits);
  if (!key) return errors::Fail(key.error());
  auto pem = passphrase.empty() ? keyutil::MarshalRSAPrivateKey(*key)
                                : keyutil::MarshalRSAPrivateKeyWithPassphrase(*key, passphrase);
  if (!pem) return errors::Fail(pem.error());
  auto pub = ssh::PublicKeyFromPkey(key->get());
  if (!pub) return errors::Fail(pub.error());
  return std::make_pair(std::move(*pem), pub->AuthorizedKey());
}

errors::Result<std::pair<std::string, std::string>> GenerateRSAKeyPair(int bits) {
  return GenerateRSAKeyPairWithPassphrase(bits, "");
}

}  // namespace utils::sshkeygen
