/*
 * Keeps named secrets in a keychain and seals account tokens under a key that is itself a keychain
 * item. The keyring's keychain calls run under its lock, use service names that begin with the
 * configured prefix, and go through a KeychainWrapper, which turns keychain outcomes into errors.
 * The first sealing or opening that needs the state key loads it, creating it if allowed, and
 * keeps the decoded key for later calls. The two secretbox functions at the end do the
 * cryptography without touching the keychain, taking the key as an argument.
 */
#include "keyring/keychain_keyring.h"

#include <sodium.h>

#include <functional>
#include <mutex>

#include "base64/base64.h"
#include "logfields/logfields.h"
#include "ossl/ossl.h"
#include "slog/slog.h"
#include "text/hex.h"
#include "text/sprintf.h"
#include "text/text.h"

namespace keyring {

// Without a reason the text reads like "Unable to decode the provided data. (-26275)"; a reason
// follows after ": ". SecretBoxKey searches a message for a status in this parenthesized form, so
// changing the format would break that check.
errors::Error NewKeychainError(const keychain::Outcome& outcome) {
  const keychain::OSStatus status = outcome.Status();
  const std::string description =
      keychain::StatusMessage(status).value_or("Unknown keychain status.");
  std::string text = text::Sprintf("%s (%d)", description, status);
  if (!outcome.Why().IsNil()) text += ": " + outcome.Why().Message();
  return errors::Make(KeychainError{status, std::move(text)});
}

namespace {

// An error that holds no KeychainError, such as the caller's own cancellation, gives
// errSecSuccess. Use this only on an error already known to be a failure and compare the result
// with particular failure statuses; success here does not mean that the call worked.
keychain::OSStatus StatusOf(const errors::Error& err) {
  auto k = errors::As<KeychainError>(err);
  return k ? k->Status : keychain::errSecSuccess;
}

errors::Status FromStatus(const ctx::Context& c, const keychain::Outcome& outcome) {
  if (outcome == keychain::errSecSuccess) return {};
  // Given up for the caller's end: the caller's error, not the keychain's.
  if (c.Err() && errors::Is(outcome.Why(), c.Err())) return errors::Fail(outcome.Why());
  return errors::Fail(NewKeychainError(outcome));
}

// Maps the item operations onto a keychain, opening the default one anew for each call when none
// was given, so a default installed later takes effect at the next call. Statuses become errors in
// FromStatus.
class Wrapper : public KeychainWrapper {
 public:
  explicit Wrapper(std::shared_ptr<keychain::Keychain> k) : k_(std::move(k)) {}

  errors::Status AddItem(const ctx::Context& c, const KeychainQuery& item) override {
    auto k = Open();
    if (!k) return errors::Fail(k.error());
    return FromStatus(c, (*k)->Add(c, item.Attrs));
  }
  errors::Status DeleteItem(const ctx::Context& c, const KeychainQuery& match) override {
    auto k = Open();
    if (!k) return errors::Fail(k.error());
    return FromStatus(c, (*k)->Delete(c, match.Attrs));
  }
  errors::Result<std::vector<keychain::Item>> QueryItem(const ctx::Context& c,
                                                        const KeychainQuery& match) override {
    auto k = Open();
    if (!k) return errors::Fail(k.error());
    std::vector<keychain::Item> items;
    const keychain::Outcome s = (*k)->Find(c, match.Attrs, match.MatchLimitOne, &items);
    // Must come before FromStatus, which would make an error of it. GetPassword and SecretBoxKey
    // tell a missing item from a failed query by the empty list.
    if (s == keychain::errSecItemNotFound) return std::vector<keychain::Item>();
    if (auto failed = FromStatus(c, s); !failed) return errors::Fail(failed.error());
    if (!match.ReturnData) {
      for (keychain::Item& i : items) i.Data.clear();
    }
    return items;
  }
  errors::Status UpdateItem(const ctx::Context& c, const KeychainQuery& match,
                            const KeychainQuery& changes) override {
    auto k = Open();
    if (!k) return errors::Fail(k.error());
    return FromStatus(c, (*k)->Update(c, match.Attrs, changes.Attrs));
  }

 private:
  errors::Result<std::shared_ptr<keychain::Keychain>> Open() const {
    if (k_) return k_;
    auto [status, k] = keychain::OpenDefault();
    if (status != keychain::errSecSuccess) return errors::Fail(NewKeychainError(status));
    return k;
  }

  std::shared_ptr<keychain::Keychain> k_;
};

// The decoded state key that seals and opens.
class BasicSecretBox {
 public:
  explicit BasicSecretBox(std::string key) : secret_key_(std::move(key)) {}
  errors::Result<std::string> Seal(std::string_view v) const {
    return SecretboxEncrypt(secret_key_, v);
  }
  errors::Result<std::string> Open(std::string_view v) const {
    return SecretboxDecrypt(secret_key_, v);
  }

 private:
  std::string secret_key_;
};

// Returns the key in its stored form: the prefix and 64 random bytes as 128 hex digits, 132
// characters with "v1::". A short read is refused so that a key with less randomness than intended
// is not stored.
errors::Result<std::string> CreateSecretKey() {
  auto bytes = ossl::RandomBytes(kStateKeyBytes);
  if (!bytes || bytes->size() < kStateKeyBytes) {
    return errors::Fail(
        errors::Errorf("%w: could not generate random key: %s", ErrKeyringSystemError(),
                       bytes ? std::string("short read") : bytes.error().Message()));
  }
  return std::string(kVersion1Prefix) + text::HexEncode(*bytes);
}

errors::Error InvalidHexByte(char c) {
  const auto r = static_cast<char32_t>(static_cast<unsigned char>(c));
  return errors::Errorf("encoding/hex: invalid byte: U+%04X %s", static_cast<int32_t>(r),
                        text::QuoteRune(r));
}

// Reads digits in pairs: "4a" gives 4 << 4 | 10 = 0x4A. When both digits of a pair are bad, the
// left one is reported.
errors::Result<std::string> DecodeHex(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    const int hi = text::HexDigitValue(s[i]);
    const int lo = text::HexDigitValue(s[i + 1]);
    if (hi < 0 || lo < 0) return errors::Fail(InvalidHexByte(hi < 0 ? s[i] : s[i + 1]));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // The loop leaves a last unpaired character unread. For "4ag" the bad byte g is reported, for
  // "4a7" the odd length.
  if (s.size() % 2 != 0) {
    if (text::HexDigitValue(s.back()) < 0) return errors::Fail(InvalidHexByte(s.back()));
    return errors::Fail(errors::New("encoding/hex: odd length hex string"));
  }
  return out;
}

errors::Result<std::string> ParseSecretKey(std::string_view stored) {
  if (!HasVersion1Prefix(stored)) {
    return errors::Fail(errors::Errorf("%w: format of secret key is invalid - missing version",
                                       ErrKeyringSystemError()));
  }
  auto key = DecodeHex(stored.substr(kVersion1Prefix.size()));
  if (!key) {
    return errors::Fail(errors::Errorf("%w: could not decode secret key: %w",
                                       ErrKeyringSystemError(), key.error()));
  }
  return key;
}

// One object serves as keyring, sealer and management interface, so all three share the prefix,
// the loaded key and mu_. That mutex is not recursive: the public methods lock it, and the private
// helpers rely on this and must not lock it themselves.
class KeychainKeyring : public Keyring,
                        public SecretBox,
                        public Management,
                        public std::enable_shared_from_this<KeychainKeyring> {
 public:
  // The maker captures this, which stays valid because the mutex members make the object neither
  // copyable nor movable. Configure runs only here, so always_force_create_ is fixed from then on
  // and Description may read it without mu_.
  KeychainKeyring(std::string_view kind, std::shared_ptr<KeychainWrapper> access)
      : keychain_(access ? std::move(access) : NewKeychainWrapper(nullptr)) {
    Configure(kind,
              [this](const ctx::Context& c, bool create) { return KeychainSecretBox(c, create); });
  }

  // ---- Keyring ----
  // Takes only the small lock, so a debug log line never waits behind a
  // keychain call that is blocked on the user.
  std::string Description() const override {
    std::lock_guard lock(desc_mu_);
    return text::Sprintf("keychain(prefix=%v force=%v)", service_prefix_, always_force_create_);
  }

  errors::Result<std::string> GetPassword(const ctx::Context& c, std::string_view service,
                                          std::string_view account) override {
    std::lock_guard lock(mu_);
    KeychainQuery q;
    q.Attrs.Service = service_prefix_ + std::string(kSecretServicePrefix) + std::string(service);
    q.Attrs.Account = std::string(account);
    q.MatchLimitOne = true;
    q.ReturnData = true;
    auto items = keychain_->QueryItem(c, q);
    if (!items) {
      return errors::Fail(errors::Errorf("%w: querying keychain: %s", ErrKeyringSystemError(),
                                         items.error().Message()));
    }
    if (items->empty()) return errors::Fail(ErrItemNotFound());
    return items->front().Data;
  }

  // Shares ownership of the keyring, so the box keeps it alive. shared_from_this needs an object
  // already held by a shared_ptr, which NewKeychainKeyring ensures. The type is written with its
  // namespace because this method's name hides it.
  errors::Result<std::shared_ptr<keyring::SecretBox>> SecretBox() override {
    return std::static_pointer_cast<keyring::SecretBox>(shared_from_this());
  }

  errors::Status StorePassword(const ctx::Context& c, std::string_view service,
                               std::string_view account, std::string_view data) override {
    std::lock_guard lock(mu_);
    KeychainQuery item;
    item.Attrs = SecretItem(service, account);
    item.Attrs.Label = std::string(kSecretLabelPrefix) + std::string(service);
    item.Attrs.Data = std::string(data);
    item.Attrs.Accessible = std::string(keychain::kAccessibleWhenUnlockedThisDeviceOnly);
    item.Attrs.Synchronizable = false;
    auto added = keychain_->AddItem(c, item);
    // The item exists already, so it is overwritten in place. The same attributes serve as match
    // and as changes, which works because the data takes no part in matching.
    if (!added && StatusOf(added.error()) == keychain::errSecDuplicateItem) {
      added = keychain_->UpdateItem(c, item, item);
    }
    if (!added) {
      return errors::Fail(errors::Errorf("%w: could not store \"%s@%s\" in keychain: %s",
                                         ErrKeyringSystemError(), std::string(account),
                                         std::string(service), added.error().Message()));
    }
    return {};
  }

  // A borrowed pointer, valid only while the keyring lives.
  Management* management() override { return this; }

  // ---- SecretBox ----
  errors::Result<std::string> Encrypt(const ctx::Context& c, std::string_view data) override {
    // Returns before the lock and the key, so sealing nothing can neither create a state key nor
    // wait on the keychain.
    if (data.empty()) return std::string();
    std::lock_guard lock(mu_);
    auto box = Box(c, true);
    if (!box) return errors::Fail(box.error());
    return (*box)->Seal(data);
  }

  errors::Result<std::string> DecryptBytes(const ctx::Context& c, std::string_view data) override {
    // Plain text passes through without the lock or a keychain access, so values stored unsealed
    // stay readable even when the key cannot be had.
    if (!HasVersion1Prefix(data)) return std::string(data);
    std::lock_guard lock(mu_);
    // Does not ask for a key to be made: a fresh key could not open a value sealed under a lost
    // one.
    auto box = Box(c, false);
    if (!box) return errors::Fail(box.error());
    return (*box)->Open(data);
  }

  bool EncryptsTokens() const override { return true; }

  // ---- Management ----
  errors::Status RemovePassword(const ctx::Context& c, std::string_view service,
                                std::string_view account) override {
    std::lock_guard lock(mu_);
    KeychainQuery q;
    q.Attrs = SecretItem(service, account);
    return keychain_->DeleteItem(c, q);
  }

  errors::Status RemoveSecretBoxKey(const ctx::Context& c) override {
    std::lock_guard lock(mu_);
    return keychain_->DeleteItem(c, StateKeyItem());
  }

  void SetServicePrefix(std::string_view prefix) override {
    std::lock_guard lock(mu_);
    // Taken after mu_, which keeps keychain operations from seeing the prefix change halfway; this
    // lock does the same for Description. With the prefix "test", the secret service "svc" is
    // stored as "(test) Vemo VDK: svc". The change affects where the next key load looks, not a
    // key already held.
    std::lock_guard desc_lock(desc_mu_);
    service_prefix_ = "(" + std::string(prefix) + ") ";
  }

 private:
  using Maker =
      std::function<errors::Result<std::shared_ptr<BasicSecretBox>>(const ctx::Context&, bool)>;

  // Options after the first ":", split at ","; only "force" means
  // something, and pieces are not trimmed.
  void Configure(std::string_view kind, Maker maker) {
    secret_box_maker_ = std::move(maker);
    const size_t colon = kind.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view rest = kind.substr(colon + 1);
    // For "keychain:a,force" rest is first "a,force" and then "force", which sets the flag. On the
    // last piece comma is npos, and substr(0, npos) takes the whole rest. In "keychain:a, force"
    // the second piece keeps its space and is ignored.
    for (;;) {
      const size_t comma = rest.find(',');
      if (rest.substr(0, comma) == "force") always_force_create_ = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  // The key holder, loaded (and with create, made) on first use. Called
  // with mu_ held; a failure leaves the holder empty so the next call tries
  // again.
  errors::Result<std::shared_ptr<BasicSecretBox>> Box(const ctx::Context& c, bool create) {
    if (!secret_box_) {
      auto made = secret_box_maker_(c, create);
      if (!made) return errors::Fail(made.error());
      secret_box_ = std::move(*made);
    }
    return secret_box_;
  }

  errors::Result<std::shared_ptr<BasicSecretBox>> KeychainSecretBox(const ctx::Context& c,
                                                                    bool create) {
    if (secret_box_) return secret_box_;
    auto key = SecretBoxKey(c, create);
    if (!key) return errors::Fail(key.error());
    secret_box_ = std::make_shared<BasicSecretBox>(std::move(*key));
    return secret_box_;
  }

  keychain::Attributes SecretItem(std::string_view service, std::string_view account) const {
    keychain::Attributes a;
    a.Service = service_prefix_ + std::string(kSecretServicePrefix) + std::string(service);
    a.Account = std::string(account);
    return a;
  }

  // Lookup, creation and deletion of the state key all start from these attributes, so they agree
  // on which item is meant. The prefix is part of the service, which gives each prefix its own
  // state key.
  KeychainQuery StateKeyItem() const {
    KeychainQuery q;
    q.Attrs.Service = service_prefix_ + std::string(kStateKeyService);
    q.Attrs.Account = std::string(kStateKeyAccount);
    q.Attrs.Label = std::string(kStateKeyLabel);
    return q;
  }

  errors::Result<std::string> SecretBoxKey(const ctx::Context& c, bool create) {
    KeychainQuery q = StateKeyItem();
    q.MatchLimitOne = true;
    q.ReturnData = true;
    auto items = keychain_->QueryItem(c, q);
    if (!items) {
      const keychain::OSStatus s = StatusOf(items.error());
      if (s == keychain::errSecUserCanceled || s == keychain::errSecAuthFailed) {
        return errors::Fail(errors::Errorf("%w: you will need to 'Allow' or 'Always Allow' access",
                                           ErrUserRejectedAccess()));
      }
      if (items.error().Message().find("(-67671)") != std::string::npos) {
        return errors::Fail(errors::Errorf(
            "%w: Keychain item %q may be corrupt. In Keychain Access, try removing all allowed "
            "applications from Access Control tab for this item and try again",
            ErrKeyringSystemError(), kStateKeyLabel));
      }
      return errors::Fail(
          errors::Errorf("%w: querying keychain: %w", ErrKeyringSystemError(), items.error()));
    }
    std::string stored;
    if (items->size() == 1) {
      stored = items->front().Data;
    } else {
      // A missing key is made only when the caller asks for it, as Encrypt does, or when "force"
      // was given; otherwise opening stops here.
      if (!create && !always_force_create_) {
        return errors::Fail(
            errors::Errorf("%w: not found in macOS Keychain", ErrMissingSymmetricKey()));
      }
      auto made = CreateSecretKey();
      if (!made) return errors::Fail(made.error());
      KeychainQuery item = q;
      item.Attrs.Accessible = std::string(keychain::kAccessibleWhenUnlockedThisDeviceOnly);
      item.Attrs.Synchronizable = false;
      item.Attrs.Data = *made;
      // The key is used only after the keychain has accepted it. Otherwise tokens could be sealed
      // under a key that is gone when the process ends.
      if (auto added = keychain_->AddItem(c, item); !added) {
        return errors::Fail(errors::Errorf("%w: could not add encryption key to keychain: %s",
                                           ErrKeyringSystemError(), added.error().Message()));
      }
      stored = std::move(*made);
    }
    auto key = ParseSecretKey(stored);
    if (!key) {
      return errors::Fail(errors::Errorf("%w: could not parse encryption key in keychain: %w",
                                         ErrKeyringSystemError(), key.error()));
    }
    return key;
  }

  mutable std::mutex mu_;
  mutable std::mutex desc_mu_;  // guards writes of the prefix against Description
  Maker secret_box_maker_;
  std::shared_ptr<BasicSecretBox> secret_box_;
  bool always_force_create_ = false;
  std::string service_prefix_;
  std::shared_ptr<KeychainWrapper> keychain_;
};

std::string SealingKey(std::string_view key) {
  std::string k(key.substr(0, kSealingKeyBytes));
  k.resize(kSealingKeyBytes, '\0');
  return k;
}

// libsodium must be initialised before use. sodium_init returns 0 the first time, 1 if it was
// already done and -1 on failure, hence the >= 0. The static makes the call happen once, even with
// concurrent first callers.
bool SodiumReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

std::shared_ptr<KeychainWrapper> NewKeychainWrapper(std::shared_ptr<keychain::Keychain> k) {
  return std::make_shared<Wrapper>(std::move(k));
}

std::shared_ptr<Keyring> NewKeychainKeyring(std::string_view kind,
                                            std::shared_ptr<KeychainWrapper> access) {
  return std::make_shared<KeychainKeyring>(kind, std::move(access));
}

std::shared_ptr<Keyring> SystemKeyring(std::string_view kind) {
  return NewKeychainKeyring(kind, nullptr);
}

errors::Result<std::string> SecretboxEncrypt(std::string_view key, std::string_view value) {
  if (value.empty()) return std::string();
  if (!SodiumReady()) {
    return errors::Fail(errors::Errorf("%w: encryption failed: %w", ErrKeyringSystemError(),
                                       errors::New("sodium_init failed")));
  }
  // Each value gets a new random nonce, since repeating one under the same key would break the
  // secrecy of secretbox. The nonce is not secret and travels in front of the box.
  auto nonce = ossl::RandomBytes(kNonceBytes);
  if (!nonce) {
    return errors::Fail(
        errors::Errorf("%w: encryption failed: %w", ErrKeyringSystemError(), nonce.error()));
  }
  const std::string k = SealingKey(key);
  std::string out = *nonce;
  // The layout is 24 bytes of nonce, 16 of authenticator, then ciphertext as long as the value. A
  // 5-byte value gives 45 bytes, which is 60 base64 characters and 64 with the prefix.
  out.resize(kNonceBytes + crypto_secretbox_MACBYTES + value.size());
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(out.data() + kNonceBytes),
                        reinterpret_cast<const unsigned char*>(value.data()), value.size(),
                        reinterpret_cast<const unsigned char*>(nonce->data()),
                        reinterpret_cast<const unsigned char*>(k.data()));
  return std::string(kVersion1Prefix) + base64::EncodeStd(out);
}

errors::Result<std::string> SecretboxDecrypt(std::string_view key, std::string_view value) {
  if (!HasVersion1Prefix(value)) return std::string(value);
  const std::string b64(value.substr(kVersion1Prefix.size()));
  std::string compact;  // line breaks are skipped
  compact.reserve(b64.size());
  for (char c : b64) {
    if (c != '\n' && c != '\r') compact.push_back(c);
  }
  auto raw = base64::DecodeStd(compact);
  if (!raw) {
    return errors::Fail(
        errors::Errorf("%w: decoding %q failed: %w", ErrKeyringSystemError(), b64, raw.error()));
  }
  // Must precede the subtraction below, which would wrap around for fewer than 40 bytes. Exactly
  // 40 bytes pass and open to an empty value if the authenticator matches.
  if (raw->size() < kSealOverhead) {
    return errors::Fail(errors::Errorf("%w: ciphertext too short (%d bytes, need at least %d)",
                                       ErrKeyringSystemError(), static_cast<int64_t>(raw->size()),
                                       static_cast<int64_t>(kSealOverhead)));
  }
  if (!SodiumReady()) {
    return errors::Fail(
        errors::Errorf("%w: %w", ErrKeyringSystemError(), errors::New("sodium_init failed")));
  }
  const std::string k = SealingKey(key);
  std::string out(raw->size() - kSealOverhead, '\0');
  const int rc = crypto_secretbox_open_easy(
      reinterpret_cast<unsigned char*>(out.data()),
      reinterpret_cast<const unsigned char*>(raw->data() + kNonceBytes), raw->size() - kNonceBytes,
      reinterpret_cast<const unsigned char*>(raw->data()),
      reinterpret_cast<const unsigned char*>(k.data()));
  // The authenticator did not match, as happens with another key or altered data. The buffer is
  // dropped and only the error goes back.
  if (rc != 0) {
    slog::Default().Debug("decryption failed", logfields::ByteString("encryptedText", &b64));
    return errors::Fail(
        errors::Errorf("%w: %w (has your keyring/keychain configuration changed?) - see %s",
                       ErrKeyringSystemError(), ErrDecryptionFailed(), kKeyringHelpURL));
  }
  return out;
}

}  // namespace keyring
