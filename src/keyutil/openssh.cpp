// The OpenSSH private-key file: "openssh-key-v1\0", then SSH wire strings
// (cipher, KDF, KDF options, key count, public key, private section).

#include "keyutil/openssh.h"

#include <cstdint>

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

}  // namespace

errors::Result<Key> ParseOpenSSHPrivateKey(std::string_view body,
                                           std::optional<std::string_view> passphrase) {
  if (!body.starts_with(kMagic))
    return errors::Fail(errors::New("ssh: invalid openssh private key format"));
  WireReader r(body.substr(kMagic.size()));
  std::string_view cipher, kdf, kdf_options, public_key, private_section;
  uint32_t count = 0;
  if (!r.String(&cipher) || !r.String(&kdf) || !r.String(&kdf_options) || !r.Uint32(&count) ||
      !r.String(&public_key) || !r.String(&private_section) || !r.Rest().empty()) {
    return errors::Fail(ErrMalformed());
  }
  if (count != 1) return errors::Fail(errors::New("ssh: multi-key files are not supported"));
  bool encrypted = cipher != "none" || kdf != "none";
  if (!passphrase) {
    if (encrypted) return errors::Fail(ErrPassphraseMissing());
  } else {
    if (!encrypted) return errors::Fail(errors::New("ssh: key is not password protected"));
    return errors::Fail(
        errors::Errorf("ssh: unsupported OpenSSH key encryption (cipher %q, kdf %q)", cipher, kdf));
  }

  WireReader p(private_section);
  uint32_t check1 = 0, check2 = 0;
  std::string_view key_type;
  if (!p.Uint32(&check1) || !p.Uint32(&check2) || !p.String(&key_type)) {
    return errors::Fail(ErrMalformed());
  }
  if (check1 != check2) return errors::Fail(ErrMalformed());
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
