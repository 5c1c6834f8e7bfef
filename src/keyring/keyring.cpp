// Error values, the context operations, the no-op and compat keyrings.
#include "keyring/keyring.h"

#include <cstdlib>

#include "keyring/compat/compat.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "text/sprintf.h"

namespace keyring {

// Built on the first call and kept until the process ends, so callers may hold the reference and
// other static objects can use it while they are being initialised. C++ guarantees that concurrent
// first calls build it once. The other Err functions work the same way.
const errors::Error& ErrMissingSymmetricKey() {
  static const errors::Error e = errors::New("missing symmetric key");
  return e;
}
const errors::Error& ErrNoSystemKeyringDefined() {
  static const errors::Error e = errors::New("no system keyring defined");
  return e;
}
const errors::Error& ErrItemNotFound() {
  static const errors::Error e = errors::New("requested item was not found");
  return e;
}
const errors::Error& ErrKeyringSystemError() {
  static const errors::Error e = errors::New("error interacting with system keyring");
  return e;
}
const errors::Error& ErrDecryptionFailed() {
  static const errors::Error e = errors::New("decryption failed");
  return e;
}
const errors::Error& ErrInvalidKeyringType() {
  static const errors::Error e = errors::New("invalid keyring type");
  return e;
}
const errors::Error& ErrUserRejectedAccess() {
  static const errors::Error e = errors::New("user rejected access to key");
  return e;
}

bool HasVersion1Prefix(std::string_view data) { return data.starts_with(kVersion1Prefix); }

// ---- context ----

namespace {
// An empty type used only as the lookup key. The unnamed namespace keeps other source files from
// naming it, so the value can be set and read only through WithKeyring and GetKeyring.
struct KeyringCtxKey {
  using Type = std::shared_ptr<Keyring>;
};
}  // namespace

ctx::Context WithKeyring(const ctx::Context& parent, std::shared_ptr<Keyring> k) {
  return ctx::WithValue<KeyringCtxKey>(parent, std::move(k));
}

errors::Result<std::shared_ptr<Keyring>> GetKeyring(const ctx::Context& c) {
  const std::shared_ptr<Keyring>* k = c.Value<KeyringCtxKey>();
  // A null pointer put in by WithKeyring counts as no keyring, so a successful result can be
  // dereferenced without a further check.
  if (k == nullptr || *k == nullptr) return errors::Fail(ErrNoSystemKeyringDefined());
  return *k;
}

errors::Result<std::shared_ptr<SecretBox>> GetSecretBox(const ctx::Context& c) {
  auto k = GetKeyring(c);
  if (!k) return errors::Fail(k.error());
  return (*k)->SecretBox();
}

void DebugLogKeyring(const ctx::Context& c) {
  const slog::Logger log = slog::Default();
  if (auto k = GetKeyring(c); !k) {
    log.Debug("could not lookup keyring", logfields::Error(k.error()));
  } else {
    log.Debug("keyring", slog::String("description", (*k)->Description()));
  }
}

// ---- the pass-through box and the no-op keyring ----

namespace {

constexpr std::string_view kNoopRefusal = "not supported with noop keyring";

// Has no fields, so one instance can serve many threads and keyrings. Decrypt is inherited and
// ends up in DecryptBytes, so the refusal below covers both.
class NoopSecretBox : public SecretBox {
 public:
  errors::Result<std::string> DecryptBytes(const ctx::Context&, std::string_view data) override {
    // Returning sealed data unchanged would pass ciphertext off as a token. "plain" comes back as
    // "plain", while "v1::abcd", and even "v1::" alone, is refused.
    if (!HasVersion1Prefix(data)) return std::string(data);
    return errors::Fail(errors::Errorf(
        "%w: data was encrypted with a different keyring configuration and cannot be decrypted "
        "- see %s",
        ErrKeyringSystemError(), kKeyringHelpURL));
  }
  errors::Result<std::string> Encrypt(const ctx::Context&, std::string_view data) override {
    return std::string(data);
  }
  bool EncryptsTokens() const override { return false; }
};

// One box, made on first use, is shared by all no-op and compat keyrings.
std::shared_ptr<SecretBox> PassThroughBox() {
  static const std::shared_ptr<SecretBox> box = std::make_shared<NoopSecretBox>();
  return box;
}

class NoopKeyring : public Keyring, public Management {
 public:
  std::string Description() const override { return "insecureNoOpKeyring()"; }
  errors::Result<std::string> GetPassword(const ctx::Context&, std::string_view,
                                          std::string_view) override {
    return errors::Fail(errors::New(std::string(kNoopRefusal)));
  }
  // The return type needs its namespace because inside the class the plain name SecretBox means
  // this method.
  errors::Result<std::shared_ptr<keyring::SecretBox>> SecretBox() override {
    return PassThroughBox();
  }
  errors::Status StorePassword(const ctx::Context&, std::string_view, std::string_view,
                               std::string_view) override {
    return errors::Fail(errors::New(std::string(kNoopRefusal)));
  }
  // Points into this keyring and owns nothing, so the caller must hold the keyring's shared_ptr
  // for as long as it uses the result.
  Management* management() override { return this; }

  errors::Status RemovePassword(const ctx::Context&, std::string_view, std::string_view) override {
    return errors::Fail(errors::New(std::string(kNoopRefusal)));
  }
  errors::Status RemoveSecretBoxKey(const ctx::Context&) override {
    return errors::Fail(errors::New(std::string(kNoopRefusal)));
  }
  // There is no result to refuse with: the prefix has nothing to apply to.
  void SetServicePrefix(std::string_view) override {
    slog::Default().Debug(std::string(kNoopRefusal));
  }
};

// ---- the compat keyring ----

class CompatKeyringImpl : public Keyring {
 public:
  std::string Description() const override { return "compatKeyring()"; }
  errors::Result<std::string> GetPassword(const ctx::Context& c, std::string_view service,
                                          std::string_view account) override {
    if (auto s = Check(service); !s) return errors::Fail(s.error());
    // The service is not passed on: Check has already limited it to kSSHService.
    return compat::CompatGetSSHKeyPassphrase(c, account);
  }
  errors::Result<std::shared_ptr<keyring::SecretBox>> SecretBox() override {
    return PassThroughBox();
  }
  errors::Status StorePassword(const ctx::Context& c, std::string_view service,
                               std::string_view account, std::string_view data) override {
    if (auto s = Check(service); !s) return s;
    return compat::CompatSaveSSHKeyPassphrase(c, account, data);
  }
  Management* management() override { return nullptr; }

 private:
  // Passphrases go to the legacy store only when the user asked for it, and
  // only SSH passphrases.
  static errors::Status Check(std::string_view service) {
    slog::Default().Debug("checking for compat keyring override");
    // Only presence counts, so a variable set to the empty string enables the store. It is looked
    // up on every call, not once at construction. The copy into std::string supplies the
    // terminating zero that getenv needs and a string_view does not promise.
    if (std::getenv(std::string(kCompatPassphraseEnv).c_str()) == nullptr) {
      return errors::Fail(errors::Errorf(
          "%w: storing passphrases is unsupported for %q keyring on osx; use %q instead - see %s",
          ErrInvalidKeyringType(), "compat", "system", kKeyringHelpURL));
    }
    // Comes after the override check, so while the variable is unset a service other than SSH also
    // gets the "unsupported" error, and this one appears only once the override is on.
    if (service != compat::kSSHService) {
      return errors::Fail(
          errors::New("only SSH passphrase keys are allowed with the compat keyring"));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<Keyring> InsecureNoopKeyring() { return std::make_shared<NoopKeyring>(); }

std::shared_ptr<Keyring> CompatKeyring() { return std::make_shared<CompatKeyringImpl>(); }

}  // namespace keyring
