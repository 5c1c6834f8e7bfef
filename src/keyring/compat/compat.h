// The legacy keychain store of the deprecated compat keyring: SSH key
// passphrases kept as generic passwords identified by service and account
// alone (service "SSH", the identity file's path as account), with the
// keychain's own message texts in its errors. These items are not the
// keychain keyring's, so passphrases saved under one keyring kind are not
// seen under the other. Every operation opens the keychain anew; nothing is
// shared, so the functions are safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "errors/errors.h"
#include "keyring/keychain/keychain.h"

namespace keyring::compat {

inline constexpr std::string_view kSSHService = "SSH";

// Each operation's waits on the keychain end with c.
class PasswordStore {
 public:
  virtual ~PasswordStore() = default;
  // Stores password for the pair, replacing the data of an existing item.
  virtual errors::Status PasswordAdd(const ctx::Context& c, std::string_view service,
                                     std::string_view account, std::string_view password) = 0;
  // The stored password; the empty text and no error when there is none.
  virtual errors::Result<std::string> PasswordFind(const ctx::Context& c, std::string_view service,
                                                   std::string_view account) = 0;
  // Deletes the item; a missing item is an error.
  virtual errors::Status PasswordRemove(const ctx::Context& c, std::string_view service,
                                        std::string_view account) = 0;
  // Whether the keychain can be opened, and why not.
  virtual std::pair<bool, errors::Error> Available() = 0;
};

// The store on a keychain: KeychainName names a keychain file; empty means
// the user's default keychain. Texts are cut at their first zero byte.
// Failures read "<operation>: (<status>)<the keychain's message>".
class KeychainStore : public PasswordStore {
 public:
  explicit KeychainStore(std::string keychain_name = "") : KeychainName(std::move(keychain_name)) {}

  errors::Status PasswordAdd(const ctx::Context& c, std::string_view service,
                             std::string_view account, std::string_view password) override;
  errors::Result<std::string> PasswordFind(const ctx::Context& c, std::string_view service,
                                           std::string_view account) override;
  errors::Status PasswordRemove(const ctx::Context& c, std::string_view service,
                                std::string_view account) override;
  std::pair<bool, errors::Error> Available() override;

  std::string KeychainName;

 private:
  errors::Result<std::shared_ptr<keychain::Keychain>> OpenKeychain() const;
};

// "<op>: (<status>)<message>", the message empty when the keychain has none,
// followed by ": <why>" when the keychain said why.
errors::Error SecError(std::string_view op, const keychain::Outcome& outcome);

// A store on the user's default keychain.
std::unique_ptr<PasswordStore> NewDarwinKeychainPasswordStore();

// The SSH key passphrase of an identity file: saved (replacing an older
// one) or found (the empty text when none is stored).
errors::Status CompatSaveSSHKeyPassphrase(const ctx::Context& c, std::string_view account,
                                          std::string_view passphrase);
errors::Result<std::string> CompatGetSSHKeyPassphrase(const ctx::Context& c,
                                                      std::string_view account);

}  // namespace keyring::compat
