// The OpenSSH private-key file: "openssh-key-v1\0", then SSH wire strings
// (cipher, KDF, KDF options, key count, public key, private section).

#include "keyutil/openssh.h"

#include <openssl/evp.h>

#include <cstdint>

#include "keyutil/bcrypt_pbkdf.h"
#include "ossl/ossl.h"

namespace keyutil::detail {
namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};

const errors::Error& ErrMalformed() {
  static const errors::Error e = errors::New("ssh: malformed OpenSSH key");
  return e;
}

// Reads SSH wire types (RFC 4251 section 5) from a byte string.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}

  bool Uint32(uint32_t* v) {
    if (data_.size() < 4) return false;
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data_[i])); };
    *v = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    data_.remove_prefix(4);
    return true;
  }
  bool String(std::string_view* s) {
    uint32_t n = 0;
    if (!Uint32(&n) || n > data_.size()) return false;
    *s = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }
  // A non-negative mpint as its magnitude (leading zeros dropped).
  bool Mpint(std::string_view* s) {
    if (!String(s)) return false;
    if (!s->empty() && (static_cast<uint8_t>(s->front()) & 0x80) != 0) return false;
    while (!s->empty() && s->front() == '\0') s->remove_prefix(1);
    return true;
  }
  std::string_view Rest() const { return data_; }

 private:
  std::string_view data_;
};

errors::Result<Key> ParseEd25519(WireReader& r) {
  std::string_view pub, priv;
  if (!r.String(&pub) || !r.String(&priv) || pub.size() != 32 || priv.size() != 64 ||
      priv.substr(32) != pub) {
    return errors::Fail(ErrMalformed());
  }
  Key key = Key::Adopt(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(priv.data()), 32));
  if (!key) return errors::Fail(ossl::Error("ssh: invalid Ed25519 key"));
  return key;
}

errors::Result<Key> ParseECDSA(WireReader& r, std::string_view key_type) {
  std::string_view curve, point, d;
  if (!r.String(&curve) || !r.String(&point) || !r.Mpint(&d)) return errors::Fail(ErrMalformed());
  const char* group = nullptr;
  if (curve == "nistp256") group = "P-256";
  if (curve == "nistp384") group = "P-384";
  if (curve == "nistp521") group = "P-521";
  if (group == nullptr || key_type.substr(key_type.size() - 8) != curve) {
    return errors::Fail(ErrMalformed());
  }
  auto key = NewECKey(group, point, d);
  if (!key) return errors::Fail(errors::Errorf("ssh: %w", key.error()));
  return key;
}

errors::Result<Key> ParseRSA(WireReader& r) {
  std::string_view n, e, d, iqmp, p, q;
  if (!r.Mpint(&n) || !r.Mpint(&e) || !r.Mpint(&d) || !r.Mpint(&iqmp) || !r.Mpint(&p) ||
      !r.Mpint(&q)) {
    return errors::Fail(ErrMalformed());
  }
  (void)iqmp;  // recomputed from p and q
  auto key =
      NewRSAKey({std::string(n), std::string(e), std::string(d), std::string(p), std::string(q)});
  if (!key) return errors::Fail(errors::Errorf("ssh: %w", key.error()));
  return key;
}

// The ciphers OpenSSH protects key files with.
struct FileCipher {
  std::string_view name;
  const EVP_CIPHER* (*cipher)();
  size_t key_len, iv_len, tag_len;
};
constexpr FileCipher kFileCiphers[] = {
    {"aes128-ctr", EVP_aes_128_ctr, 16, 16, 0},
    {"aes192-ctr", EVP_aes_192_ctr, 24, 16, 0},
    {"aes256-ctr", EVP_aes_256_ctr, 32, 16, 0},
    {"aes128-cbc", EVP_aes_128_cbc, 16, 16, 0},
    {"aes192-cbc", EVP_aes_192_cbc, 24, 16, 0},
    {"aes256-cbc", EVP_aes_256_cbc, 32, 16, 0},
    {"aes128-gcm@openssh.com", EVP_aes_128_gcm, 16, 12, 16},
    {"aes256-gcm@openssh.com", EVP_aes_256_gcm, 32, 12, 16},
};

// Each round costs about a millisecond; ssh-keygen uses 16 by default. The
// bound keeps a crafted file from holding us for hours.
constexpr uint32_t kMaxBcryptRounds = 1 << 14;

errors::Result<std::string> DecryptPrivateSection(std::string_view cipher_name,
                                                  std::string_view kdf,
                                                  std::string_view kdf_options,
                                                  std::string_view sealed, std::string_view rest,
                                                  std::string_view passphrase) {
  const FileCipher* fc = nullptr;
  for (const FileCipher& c : kFileCiphers) {
    if (c.name == cipher_name) fc = &c;
  }
  if (fc == nullptr) return errors::Fail(errors::Errorf("ssh: unknown cipher %q", cipher_name));
  if (kdf != "bcrypt") return errors::Fail(errors::Errorf("ssh: unknown KDF %q", kdf));
  WireReader opts(kdf_options);
  std::string_view salt;
  uint32_t rounds = 0;
  if (!opts.String(&salt) || !opts.Uint32(&rounds) || !opts.Rest().empty() || rounds == 0) {
    return errors::Fail(ErrMalformed());
  }
  if (rounds > kMaxBcryptRounds) {
    return errors::Fail(errors::Errorf("ssh: too many KDF rounds (%d, at most %d)",
                                       static_cast<int64_t>(rounds),
                                       static_cast<int64_t>(kMaxBcryptRounds)));
  }
  // GCM carries its tag after the encrypted section; nothing else may follow.
  if (rest.size() != fc->tag_len) return errors::Fail(ErrMalformed());
  const EVP_CIPHER* cipher = fc->cipher();
  if (sealed.empty() ||
      sealed.size() % static_cast<size_t>(EVP_CIPHER_get_block_size(cipher)) != 0 ||
      sealed.size() % 8 != 0) {
    return errors::Fail(ErrMalformed());
  }
  std::string key_iv = BcryptPBKDF(passphrase, salt, rounds, fc->key_len + fc->iv_len);
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{key_iv};
  auto* key = reinterpret_cast<const unsigned char*>(key_iv.data());
  ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string plain(sealed.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int n = 0, fin = 0;
  std::string tag(rest);
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
      (fc->tag_len == 0 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN,
                                               static_cast<int>(fc->iv_len), nullptr) == 1) &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, key + fc->key_len) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(sealed.data()),
                        static_cast<int>(sealed.size())) == 1 &&
      (fc->tag_len == 0 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG,
                                               static_cast<int>(fc->tag_len), tag.data()) == 1);
  if (!ok) return errors::Fail(ossl::Error("ssh: decrypting the key"));
  if (EVP_DecryptFinal_ex(ctx.get(), out + n, &fin) != 1) {
    // Only an authenticated mode gets here: its tag did not match.
    ossl::ClearErrors();
    OPENSSL_cleanse(plain.data(), plain.size());
    return errors::Fail(ErrIncorrectPassword());
  }
  plain.resize(static_cast<size_t>(n + fin));
  return plain;
}

}  // namespace

errors::Result<Key> ParseOpenSSHPrivateKey(std::string_view body,
                                           std::optional<std::string_view> passphrase) {
  if (!body.starts_with(kMagic))
    return errors::Fail(errors::New("ssh: invalid openssh private key format"));
  WireReader r(body.substr(kMagic.size()));
  std::string_view cipher, kdf, kdf_options, public_key, private_section;
  uint32_t count = 0;
  if (!r.String(&cipher) || !r.String(&kdf) || !r.String(&kdf_options) || !r.Uint32(&count) ||
      !r.String(&public_key) || !r.String(&private_section)) {
    return errors::Fail(ErrMalformed());
  }
  if (count != 1) return errors::Fail(errors::New("ssh: multi-key files are not supported"));
  bool encrypted = cipher != "none" || kdf != "none";
  std::string decrypted;
  if (!passphrase) {
    if (encrypted) return errors::Fail(ErrPassphraseMissing());
  } else {
    if (!encrypted) return errors::Fail(errors::New("ssh: key is not password protected"));
    auto opened =
        DecryptPrivateSection(cipher, kdf, kdf_options, private_section, r.Rest(), *passphrase);
    if (!opened) return errors::Fail(opened.error());
    decrypted = std::move(*opened);
    private_section = decrypted;
  }
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{decrypted};

  WireReader p(private_section);
  uint32_t check1 = 0, check2 = 0;
  std::string_view key_type;
  if (!p.Uint32(&check1) || !p.Uint32(&check2)) return errors::Fail(ErrMalformed());
  if (check1 != check2) {
    // The check words are how a wrong passphrase shows.
    return errors::Fail(passphrase ? ErrIncorrectPassword() : ErrMalformed());
  }
  if (!p.String(&key_type)) return errors::Fail(ErrMalformed());
  errors::Result<Key> key;
  if (key_type == "ssh-ed25519") {
    key = ParseEd25519(p);
  } else if (key_type.starts_with("ecdsa-sha2-nistp") && key_type.size() == 19) {
    key = ParseECDSA(p, key_type);
  } else if (key_type == "ssh-rsa") {
    key = ParseRSA(p);
  } else {
    return errors::Fail(errors::Errorf("ssh: unhandled key type %q", key_type));
  }
  if (!key) return key;
  std::string_view comment;
  if (!p.String(&comment)) return errors::Fail(ErrMalformed());
  // Padding: 1, 2, 3, ... up to the cipher's block size.
  std::string_view pad = p.Rest();
  if (pad.size() >= 16) return errors::Fail(ErrMalformed());
  for (size_t i = 0; i < pad.size(); ++i) {
    if (static_cast<uint8_t>(pad[i]) != i + 1) return errors::Fail(ErrMalformed());
  }
  return key;
}

}  // namespace keyutil::detail
