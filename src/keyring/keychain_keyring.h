// The keychain keyring: named secrets as generic-password items of the
// user's keychain, and account tokens sealed with NaCl secretbox under a key
// that is itself a keychain item ("Vemo VDK State Key"), made on first
// sealing. The key is read from the keychain at most once per process.
//
// Each keyring has one lock, held for the whole of sealing, opening a sealed
// value and every keychain operation, so concurrent threads load the key
// once and wait for each other (a keychain call may block on the user).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "keyring/keychain/keychain.h"
#include "keyring/keyring.h"

namespace keyring {

// Names of the keychain items.
inline constexpr std::string_view kStateKeyService = "Vemo VDK";
inline constexpr std::string_view kStateKeyAccount = "State Key";
inline constexpr std::string_view kStateKeyLabel = "Vemo VDK State Key";
inline constexpr std::string_view kSecretServicePrefix = "Vemo VDK: ";
inline constexpr std::string_view kSecretLabelPrefix = "Vemo VDK secret for ";

// Sizes of the sealed form.
inline constexpr size_t kStateKeyBytes = 64;
inline constexpr size_t kNonceBytes = 24;
inline constexpr size_t kSealingKeyBytes = 32;
inline constexpr size_t kSealOverhead = 40;  // nonce and authenticator

// A keychain failure: its status and "<description> (<status>)", followed by
// ": <why>" when the keychain said why (the keychain file's path, the
// system's error and what to do).
struct KeychainError {
  keychain::OSStatus Status = 0;
  std::string Text;
  std::string Error() const { return Text; }
};
errors::Error NewKeychainError(const keychain::Outcome& outcome);

// An attribute set as the keychain's item functions take it.
struct KeychainQuery {
  keychain::Attributes Attrs;
  bool MatchLimitOne = false;
  bool ReturnData = false;
};

// The keychain access of the keyring. Failures are KeychainError values,
// but for a call that gave up because c ended: that fails with c's error.
class KeychainWrapper {
 public:
  virtual ~KeychainWrapper() = default;
  virtual errors::Status AddItem(const ctx::Context& c, const KeychainQuery& item) = 0;
  virtual errors::Status DeleteItem(const ctx::Context& c, const KeychainQuery& match) = 0;
  // The matching items with their data; none found is an empty list.
  virtual errors::Result<std::vector<keychain::Item>> QueryItem(const ctx::Context& c,
                                                                const KeychainQuery& match) = 0;
  virtual errors::Status UpdateItem(const ctx::Context& c, const KeychainQuery& match,
                                    const KeychainQuery& changes) = 0;
};

// Access to k, or to the user's default keychain (opened for each call)
// when k is null.
std::shared_ptr<KeychainWrapper> NewKeychainWrapper(std::shared_ptr<keychain::Keychain> k);

// The keychain keyring for a kind text (already trimmed and lower-cased;
// the option "force" after ":" makes opening create a missing key too), on
// the given access (the default keychain when null).
std::shared_ptr<Keyring> NewKeychainKeyring(std::string_view kind,
                                            std::shared_ptr<KeychainWrapper> access);

// Sealing with a key (the first 32 bytes; a shorter key is padded with
// zeros): "v1::" and base64 of nonce and box. Empty gives empty.
errors::Result<std::string> SecretboxEncrypt(std::string_view key, std::string_view value);
// Opening: a value without the prefix comes back unchanged.
errors::Result<std::string> SecretboxDecrypt(std::string_view key, std::string_view value);

}  // namespace keyring
