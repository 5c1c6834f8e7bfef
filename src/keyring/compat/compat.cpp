#include "keyring/compat/compat.h"

#include "text/sprintf.h"

namespace keyring::compat {
namespace {

using keychain::Attributes;
using keychain::OSStatus;

// The keychain takes zero-terminated texts, so a text ends at its first
// zero byte.
std::string CString(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }

Attributes Pair(std::string_view service, std::string_view account) {
  Attributes a;
  a.Service = CString(service);
  a.Account = CString(account);
  return a;
}

}  // namespace

errors::Error SecError(std::string_view op, const keychain::Outcome& outcome) {
  const OSStatus status = outcome.Status();
  const std::string message = keychain::StatusMessage(status).value_or("");
  if (!outcome.Why().IsNil()) {
    return errors::Errorf("%s: (%d)%s: %w", std::string(op), status, message, outcome.Why());
  }
  return errors::Errorf("%s: (%d)%s", std::string(op), status, message);
}

errors::Result<std::shared_ptr<keychain::Keychain>> KeychainStore::OpenKeychain() const {
  auto [status, k] = KeychainName.empty() ? keychain::OpenDefault() : keychain::Open(KeychainName);
  if (status != keychain::errSecSuccess) {
    return errors::Fail(
        SecError(KeychainName.empty() ? "SecKeychainCopyDefault" : "SecKeychainOpen", status));
  }
  return k;
}

errors::Status KeychainStore::PasswordAdd(const ctx::Context& c, std::string_view service,
                                          std::string_view account, std::string_view password) {
  auto k = OpenKeychain();
  if (!k) return errors::Fail(k.error());
  Attributes item = Pair(service, account);
  item.Data = CString(password);
  const keychain::Outcome added = (*k)->Add(c, item);
  if (added == keychain::errSecSuccess) return {};
  if (added != keychain::errSecDuplicateItem) {
    return errors::Fail(SecError("SecKeychainAddGenericPassword", added));
  }
  const keychain::Outcome found = (*k)->Find(c, Pair(service, account), true, nullptr);
  if (found != keychain::errSecSuccess) {
    return errors::Fail(SecError("SecKeychainAddGenericPassword/update", found));
  }
  Attributes content;
  content.Data = item.Data;
  const keychain::Outcome modified = (*k)->Update(c, Pair(service, account), content);
  if (modified != keychain::errSecSuccess) {
    return errors::Fail(SecError("SecKeychainItemModifyContent", modified));
  }
  return {};
}

errors::Result<std::string> KeychainStore::PasswordFind(const ctx::Context& c,
                                                        std::string_view service,
                                                        std::string_view account) {
  auto k = OpenKeychain();
  if (!k) return errors::Fail(k.error());
  std::vector<keychain::Item> items;
  const keychain::Outcome status = (*k)->Find(c, Pair(service, account), true, &items);
  if (status == keychain::errSecItemNotFound) return std::string();
  if (status != keychain::errSecSuccess) {
    return errors::Fail(SecError("PasswordFind.SecKeychainFindGenericPassword", status));
  }
  return items.front().Data;
}

errors::Status KeychainStore::PasswordRemove(const ctx::Context& c, std::string_view service,
                                             std::string_view account) {
  auto k = OpenKeychain();
  if (!k) return errors::Fail(k.error());
  const keychain::Outcome found = (*k)->Find(c, Pair(service, account), true, nullptr);
  if (found != keychain::errSecSuccess) {
    return errors::Fail(SecError("PasswordRemove.SecKeychainFindGenericPassword", found));
  }
  const keychain::Outcome deleted = (*k)->Delete(c, Pair(service, account));
  if (deleted != keychain::errSecSuccess) {
    return errors::Fail(SecError("PasswordRemove.SecKeychainItemDelete", deleted));
  }
  return {};
}

std::pair<bool, errors::Error> KeychainStore::Available() {
  auto k = OpenKeychain();
  if (!k) return {false, k.error()};
  return {true, errors::Error()};
}

std::unique_ptr<PasswordStore> NewDarwinKeychainPasswordStore() {
  return std::make_unique<KeychainStore>();
}

errors::Status CompatSaveSSHKeyPassphrase(const ctx::Context& c, std::string_view account,
                                          std::string_view passphrase) {
  return NewDarwinKeychainPasswordStore()->PasswordAdd(c, kSSHService, account, passphrase);
}

errors::Result<std::string> CompatGetSSHKeyPassphrase(const ctx::Context& c,
                                                      std::string_view account) {
  return NewDarwinKeychainPasswordStore()->PasswordFind(c, kSSHService, account);
}

}  // namespace keyring::compat
