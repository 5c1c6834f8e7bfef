/*
 * Saves and looks up SSH key passphrases in the context's keyring, under one service name and by
 * key path.
 */
#include "keyring/keyring.h"
#include "pkistore/pkistore.h"

namespace pkistore {

errors::Status SaveSSHKeyPassphrase(const ctx::Context& c, std::string_view path,
                                    std::string_view passphrase) {
  auto k = keyring::GetKeyring(c);
  if (!k) return errors::Fail(k.error());
  return (*k)->StorePassword(c, kPassphraseService, path, passphrase);
}

// The path is passed on unnormalized, so spell it as it was when saved.
errors::Result<std::string> GetSSHKeyPassphrase(const ctx::Context& c, std::string_view path) {
  auto k = keyring::GetKeyring(c);
  if (!k) return errors::Fail(k.error());
  return (*k)->GetPassword(c, kPassphraseService, path);
}

}  // namespace pkistore
