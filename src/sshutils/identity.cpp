#include "sshutils/identity.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <optional>
#include <set>

#include "errors/syserr.h"
#include "keyring/keyring.h"
#include "keyutil/keyutil.h"
#include "logfields/logfields.h"
#include "pkistore/pkistore.h"
#include "safefile/readfile.h"
#include "slog/slog.h"
#include "ssh/wire.h"
#include "sshutils/errors.h"

namespace sshutils {
namespace {

// Rounds of "ask, decrypt" one signature makes at most: a prompt that
// reports success without an accepted answer must not loop for ever.
constexpr int kMaxPassphraseRounds = 4;

// Overwrites a passphrase before its memory is given back: now, or (Scrub)
// when the scope ends.
void Cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}
struct Scrub {
  std::string& s;
  ~Scrub() { Cleanse(s); }
};

errors::Result<std::string> ReadSmall(const std::string& path) {
  return safefile::ReadFile(path, kMaxIdentityFileBytes);
}

// The state of one passphrase question.
struct RetryCallback {
  ctx::Context c;
  bool save = false;
  int tries = 0;
  std::string_view private_key;
  std::string path;
  std::string passphrase;  // the last accepted answer

  ~RetryCallback() { Cleanse(passphrase); }

  errors::Result<bool> Check(const std::vector<std::string>& answers) {
    ++tries;
    if (answers.empty() || tries > kPassphraseTries) return errors::Fail(ErrNoMorePrompts());
    auto key = keyutil::ParseRawPrivateKeyWithPassphrase(private_key, answers[0]);
    if (!key) {
      slog::Default().Debug("Failed to parse encrypted IdentityFile", logfields::Error(key.error()),
                            slog::String("path", path));
      if (errors::Is(key.error(), keyutil::ErrIncorrectPassword())) return false;
      return errors::Fail(key.error());
    }
    passphrase = answers[0];
    if (!save) return true;
    slog::Default().Debug("Saving password in user's keychain/vault", slog::String("path", path));
    auto st = pkistore::SaveSSHKeyPassphrase(c, path, passphrase);
    // A keyring kind that cannot hold passphrases says which to choose.
    if (!st && errors::Is(st.error(), keyring::ErrInvalidKeyringType())) {
      return errors::Fail(st.error());
    }
    return true;
  }
};

class EncryptedSigner : public ssh::Signer {
 public:
  EncryptedSigner(ctx::Context c, std::string path, ssh::PublicKey pub,
                  KBInteractiveCallbackFunc prompt, bool save, std::string private_key)
      : c_(std::move(c)),
        path_(std::move(path)),
        public_(std::move(pub)),
        private_key_(std::move(private_key)),
        prompt_(std::move(prompt)),
        save_(save) {}

  ~EncryptedSigner() override { Cleanse(private_key_); }

  const ssh::PublicKey& Public() const override { return public_; }

  errors::Result<ssh::Signature> Sign(const ctx::Context& c, ssh::ByteView data,
                                      std::string_view algorithm) override {
    std::string passphrase;
    Scrub scrub{passphrase};
    errors::Error err;
    if (auto saved = pkistore::GetSSHKeyPassphrase(c_, path_); saved) {
      passphrase = std::move(*saved);
    } else {
      err = saved.error();
      if (errors::Is(err, keyring::ErrInvalidKeyringType())) {
        slog::Default().Warn(
            "unable to retrieve passphrase from storage, falling back to prompting",
            logfields::Error(err));
      }
    }
    keyutil::Key key;
    for (int round = 0;; ++round) {
      if (round == kMaxPassphraseRounds) return errors::Fail(ErrNoMorePrompts());
      if (err || passphrase.empty()) {
        auto asked = GetPassphrase(c);
        if (!asked) return errors::Fail(asked.error());
        Cleanse(passphrase);
        passphrase = std::move(*asked);
        err = {};
      }
      auto k = keyutil::ParseRawPrivateKeyWithPassphrase(private_key_, passphrase);
      if (k) {
        key = std::move(*k);
        break;
      }
      if (errors::Is(k.error(), keyutil::ErrIncorrectPassword()) && prompt_) {
        slog::Default().Debug("Incorrect password, retrying", logfields::Error(k.error()),
                              slog::String("path", path_));
        Cleanse(passphrase);
        passphrase.clear();
        continue;
      }
      slog::Default().Error("Failed to parse encrypted IdentityFile", logfields::Error(k.error()),
                            slog::String("path", path_));
      return errors::Fail(k.error());
    }
    if (key.Type() == keyutil::KeyType::kOther) {
      return errors::Fail(errors::Errorf("Unsupported private key type: %s", key.TypeName()));
    }
    auto signer = ssh::NewSignerFromKey(key.get());
    if (!signer) return errors::Fail(signer.error());
    return (*signer)->Sign(c, data, algorithm);
  }

 private:
  errors::Result<std::string> GetPassphrase(const ctx::Context& c) {
    if (!prompt_) return errors::Fail(ErrNoMorePrompts());
    RetryCallback rc{c_, save_, 0, private_key_, path_, {}};
    const std::vector<Question> questions = {
        {std::string(kPassphrasePromptPrefix) + path_ + ":", false}};
    auto st = prompt_(c, "", "", questions,
                      [&rc](const std::vector<std::string>& answers) { return rc.Check(answers); });
    if (!st) {
      slog::Default().Error("Failed to get passphrase for encrypted IdentityFile",
                            logfields::Error(st.error()), slog::String("path", path_));
      return errors::Fail(st.error());
    }
    return std::string(rc.passphrase);
  }

  const ctx::Context c_;
  const std::string path_;
  const ssh::PublicKey public_;
  std::string private_key_;
  const KBInteractiveCallbackFunc prompt_;
  const bool save_;
};

errors::Result<std::shared_ptr<ssh::Signer>> NewEncryptedSignerFor(
    const ctx::Context& c, std::string path, const ssh::PublicKey& pub,
    KBInteractiveCallbackFunc prompt, bool save, std::string private_key);

// The public key in the unencrypted header of an "OPENSSH PRIVATE KEY"
// block (its decoded bytes), when the file is protected by a passphrase;
// nullopt for an unprotected file or one that does not read as the format,
// which the plain parser then reports.
std::optional<ssh::PublicKey> ProtectedOpenSSHPublicKey(std::string_view body) {
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (!body.starts_with(kMagic)) return std::nullopt;
  ssh::Reader r(body.substr(kMagic.size()));
  auto cipher = r.Text();
  if (!cipher || *cipher == "none") return std::nullopt;
  if (!r.String() || !r.String()) return std::nullopt;  // KDF name and options
  auto count = r.Uint32();
  if (!count || *count != 1) return std::nullopt;
  auto blob = r.String();
  if (!blob) return std::nullopt;
  auto key = ssh::ParsePublicKey(*blob);
  if (!key) return std::nullopt;
  return std::move(*key);
}

errors::Error Logged(std::string_view message, const errors::Error& err, const std::string& path) {
  slog::Default().Error(std::string(message), logfields::Error(err), slog::String("path", path));
  return err;
}

}  // namespace

errors::Result<std::shared_ptr<ssh::Signer>> NewEncryptedSigner(
    const ctx::Context& c, std::string path, std::string_view pub, KBInteractiveCallbackFunc prompt,
    bool save, std::string private_key) {
  auto line = ssh::ParseAuthorizedKey(pub);
  if (!line) return errors::Fail(line.error());
  return NewEncryptedSignerFor(c, std::move(path), line->Key, std::move(prompt), save,
                               std::move(private_key));
}

namespace {

errors::Result<std::shared_ptr<ssh::Signer>> NewEncryptedSignerFor(
    const ctx::Context& c, std::string path, const ssh::PublicKey& pub,
    KBInteractiveCallbackFunc prompt, bool save, std::string private_key) {
  static const std::set<std::string, std::less<>> kTypes = {ssh::kKeyRSA,      ssh::kKeyDSA,
                                                            ssh::kKeyECDSA256, ssh::kKeyECDSA384,
                                                            ssh::kKeyECDSA521, ssh::kKeyEd25519};
  if (!kTypes.contains(pub.Type())) {
    return errors::Fail(
        errors::New("sshutils: EncryptedSigner: unsupported key type: " + pub.Type()));
  }
  return std::shared_ptr<ssh::Signer>(std::make_shared<EncryptedSigner>(
      c, std::move(path), pub, std::move(prompt), save, std::move(private_key)));
}

}  // namespace

errors::Result<std::shared_ptr<ssh::Signer>> LoadIdentityFile(const ctx::Context& c,
                                                              std::string_view path_view,
                                                              KBInteractiveCallbackFunc prompt,
                                                              bool save) {
  const std::string path(path_view);
  auto data = ReadSmall(path);
  if (!data) return errors::Fail(Logged("Failed to load IdentityFile", data.error(), path));

  std::shared_ptr<ssh::Signer> signer;
  auto block = keyutil::DecodePEM(*data);
  if (block && block->first.Header("DEK-Info") != nullptr) {
    auto pub = ReadSmall(path + ".pub");
    if (!pub) {
      return errors::Fail(
          Logged("Failed to load public key of encrypted IdentityFile", pub.error(), path));
    }
    auto s = NewEncryptedSigner(c, path, *pub, std::move(prompt), save, std::move(*data));
    if (!s) return errors::Fail(Logged("Failed to parse encrypted IdentityFile", s.error(), path));
    signer = std::move(*s);
  } else if (auto pub = block && block->first.Type == "OPENSSH PRIVATE KEY"
                            ? ProtectedOpenSSHPublicKey(block->first.Bytes)
                            : std::nullopt) {
    // The format keeps the public key outside the encryption: no ".pub"
    // file is needed, and the passphrase is asked when the key signs.
    auto s = NewEncryptedSignerFor(c, path, *pub, std::move(prompt), save, std::move(*data));
    if (!s) return errors::Fail(Logged("Failed to parse encrypted IdentityFile", s.error(), path));
    signer = std::move(*s);
  } else {
    auto s = ssh::ParsePrivateKey(*data);
    Cleanse(*data);
    if (!s) return errors::Fail(Logged("Failed to parse IdentityFile", s.error(), path));
    signer = std::move(*s);
  }

  const std::string cert_path = path + "-cert.pub";
  auto cert_text = ReadSmall(cert_path);
  if (!cert_text) {
    if (errors::IsErrno(cert_text.error(), ENOENT)) return signer;
    return errors::Fail(cert_text.error());
  }
  if (cert_text->empty()) return signer;
  auto cert = ssh::ParseAuthorizedKey(*cert_text);
  if (!cert) {
    return errors::Fail(
        Logged("Failed to parse IdentityFile's certificate", cert.error(), cert_path));
  }
  if (cert->Key.Cert() == nullptr) {
    return errors::Fail(
        Logged("InvalidCertFileError", NewInvalidCertFileError(cert_path), cert_path));
  }
  auto with_cert = ssh::NewCertSigner(cert->Key, signer);
  if (!with_cert) return errors::Fail(Logged("NewCertSigner failed", with_cert.error(), cert_path));
  return *with_cert;
}

}  // namespace sshutils
