// The process's keyring: named secrets (SSH key passphrases) and the secret
// box that seals account tokens before they are written to the state file.
// ProvideKeyring chooses the kind once per process (VDK_KEYRING, else the
// desktop app's user default, else the keychain) and the command wrapper puts
// the keyring into every command's context with WithKeyring; code reaches it
// with GetKeyring and GetSecretBox.
//
// Keyrings and secret boxes are called from concurrent threads of the helper
// service: the keychain keyring serialises its own operations; the no-op and
// compat keyrings keep no state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "errors/errors.h"

namespace keyring {

// The prefix of sealed values (and of the stored state key).
inline constexpr std::string_view kVersion1Prefix = "v1::";

// Where the keyring messages send users for help; a fixed text of the build.
inline constexpr std::string_view kKeyringHelpURL = "https://docs.vdk.dev/client/keyring";

inline constexpr std::string_view kKeyringEnv = "VDK_KEYRING";
inline constexpr std::string_view kCompatPassphraseEnv = "VDK_COMPAT_KEYRING_PASSPHRASE";
// The desktop app's user default that names the keyring kind.
inline constexpr std::string_view kKeyringDefaultKey = "VDKKeyring";

// The error values of the keyring; failures wrap one of them. Compare with
// errors::Is.
const errors::Error& ErrMissingSymmetricKey();     // "missing symmetric key"
const errors::Error& ErrNoSystemKeyringDefined();  // "no system keyring defined"
const errors::Error& ErrItemNotFound();            // "requested item was not found"
const errors::Error& ErrKeyringSystemError();      // "error interacting with system keyring"
const errors::Error& ErrDecryptionFailed();        // "decryption failed"
const errors::Error& ErrInvalidKeyringType();      // "invalid keyring type"
const errors::Error& ErrUserRejectedAccess();      // "user rejected access to key"

// True when data begins with the 4 bytes "v1::".
bool HasVersion1Prefix(std::string_view data);

// Seals and opens account tokens. c is the caller's: a box whose key has
// to be read from a store that another process holds gives up when it ends,
// failing with its error.
class SecretBox {
 public:
  virtual ~SecretBox() = default;
  // DecryptBytes of the text.
  virtual errors::Result<std::string> Decrypt(const ctx::Context& c, std::string_view text) {
    return DecryptBytes(c, text);
  }
  // A value without the "v1::" prefix comes back unchanged (a token from
  // before sealing existed); a sealed one is opened, or refused by a box
  // that cannot open it.
  virtual errors::Result<std::string> DecryptBytes(const ctx::Context& c,
                                                   std::string_view data) = 0;
  // The sealed form of data; empty for empty data.
  virtual errors::Result<std::string> Encrypt(const ctx::Context& c, std::string_view data) = 0;
  // Whether Encrypt really seals.
  virtual bool EncryptsTokens() const = 0;
  // Whether data is sealed (begins with "v1::").
  virtual bool IsTokenEncrypted(std::string_view data) const { return HasVersion1Prefix(data); }
};

// Maintenance operations; nothing in the program calls them today.
class Management {
 public:
  virtual ~Management() = default;
  virtual errors::Status RemovePassword(const ctx::Context& c, std::string_view service,
                                        std::string_view account) = 0;
  virtual errors::Status RemoveSecretBoxKey(const ctx::Context& c) = 0;
  virtual void SetServicePrefix(std::string_view prefix) = 0;
};

// The operations that reach a store take the caller's context, as the
// secret box's do.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // One line naming the kind and its settings, for debug logs.
  virtual std::string Description() const = 0;
  // The secret stored for the pair.
  virtual errors::Result<std::string> GetPassword(const ctx::Context& c, std::string_view service,
                                                  std::string_view account) = 0;
  // The token sealer of this keyring.
  virtual errors::Result<std::shared_ptr<keyring::SecretBox>> SecretBox() = 0;
  // Stores data for the pair, replacing an older secret.
  virtual errors::Status StorePassword(const ctx::Context& c, std::string_view service,
                                       std::string_view account, std::string_view data) = 0;
  // The maintenance operations, or null for a kind that has none.
  virtual Management* management() = 0;
};

// Chooses the kind (VDK_KEYRING, else the desktop app's user default read
// with the "defaults" tool, else "keychain") and builds that keyring; sets
// the User-Agent attribute "k" to the kind's letter. Fails for a kind that
// is not supported here, without setting the attribute.
errors::Result<std::shared_ptr<Keyring>> ProvideKeyring();
// Builds the keyring for a kind text ("keychain", "system:force", ...).
errors::Result<std::shared_ptr<Keyring>> ProvideKeyringOfKind(std::string_view kind);

// A context that carries k.
ctx::Context WithKeyring(const ctx::Context& parent, std::shared_ptr<Keyring> k);
// The keyring c carries; ErrNoSystemKeyringDefined when none.
errors::Result<std::shared_ptr<Keyring>> GetKeyring(const ctx::Context& c);
// GetKeyring, then its SecretBox; either error unchanged.
errors::Result<std::shared_ptr<SecretBox>> GetSecretBox(const ctx::Context& c);
// For diagnosing a sealed value that cannot be opened: writes the debug
// record "keyring" with the description of c's keyring, or "could not
// lookup keyring" with the failure to find it.
void DebugLogKeyring(const ctx::Context& c);

// The keyring that keeps nothing and seals nothing.
std::shared_ptr<Keyring> InsecureNoopKeyring();
// The deprecated keyring: no sealing; SSH passphrases in the legacy store
// when VDK_COMPAT_KEYRING_PASSPHRASE is present.
std::shared_ptr<Keyring> CompatKeyring();
// The keychain keyring for a kind text (options after ":"; "force").
std::shared_ptr<Keyring> SystemKeyring(std::string_view kind);

}  // namespace keyring
