// Key objects and their DER and PEM forms.

#include <openssl/core_names.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "keyutil/keyutil.h"
#include "ossl/ossl.h"

namespace keyutil {
namespace {

constexpr std::string_view kPrivateKeyType = "PRIVATE KEY";
constexpr std::string_view kRSAPrivateKeyType = "RSA PRIVATE KEY";
constexpr std::string_view kCertificateType = "CERTIFICATE";

const errors::Error& ErrUnsupportedKeyType() {
  static const errors::Error e = errors::New("unsupported key type");
  return e;
}
const errors::Error& ErrUnhandledPrivateKeyType() {
  static const errors::Error e = errors::New("unhandled private key type");
  return e;
}
const errors::Error& ErrNoPEMBlock() {
  static const errors::Error e = errors::New("no PEM block found");
  return e;
}

const unsigned char* Data(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Runs an i2d-style encoder into a string.
template <class F>
errors::Result<std::string> ToDER(std::string_view what, F&& encode) {
  unsigned char* buf = nullptr;
  int n = encode(&buf);
  if (n <= 0 || buf == nullptr) return errors::Fail(ossl::Error(what));
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_clear_free(buf, static_cast<size_t>(n));
  return out;
}

errors::Result<Key> PrivateFromDER(std::string_view der, int type, std::string_view what) {
  ossl::ClearErrors();
  const unsigned char* p = Data(der);
  EVP_PKEY* pkey = d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size()));
  Key key = Key::Adopt(pkey);
  if (!key) return errors::Fail(ossl::Error(what));
  if (p != Data(der) + der.size())
    return errors::Fail(errors::New(std::string(what) + ": trailing data"));
  return key;
}

}  // namespace

Key Key::Adopt(EVP_PKEY* pkey) {
  Key k;
  if (pkey != nullptr) k.pkey_.reset(pkey, EVP_PKEY_free);
  return k;
}

Key Key::Share(EVP_PKEY* pkey) {
  if (pkey == nullptr || EVP_PKEY_up_ref(pkey) != 1) return {};
  return Adopt(pkey);
}

KeyType Key::Type() const {
  if (!pkey_) return KeyType::kOther;
  switch (EVP_PKEY_get_base_id(pkey_.get())) {
    case EVP_PKEY_RSA:
      return KeyType::kRSA;
    case EVP_PKEY_ED25519:
      return KeyType::kEd25519;
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(pkey_.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                         sizeof group, &len) != 1) {
        return KeyType::kOther;
      }
      std::string_view g(group, len);
      if (g == "prime256v1" || g == "P-256" || g == "secp384r1" || g == "P-384" ||
          g == "secp521r1" || g == "P-521" || g == "secp224r1" || g == "P-224") {
        return KeyType::kECDSA;
      }
      return KeyType::kOther;
    }
    default:
      return KeyType::kOther;
  }
}

std::string Key::TypeName() const {
  switch (Type()) {
    case KeyType::kRSA:
      return "RSA";
    case KeyType::kECDSA:
      return "ECDSA";
    case KeyType::kEd25519:
      return "Ed25519";
    case KeyType::kOther:
      break;
  }
  if (!pkey_) return "";
  const char* name = EVP_PKEY_get0_type_name(pkey_.get());
  return name != nullptr ? name : "unknown";
}

bool Key::IsPrivate() const {
  if (!pkey_) return false;
  // A private key exports its private components; a public one has none.
  switch (EVP_PKEY_get_base_id(pkey_.get())) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_EC: {
      BIGNUM* d = nullptr;
      const char* name = EVP_PKEY_get_base_id(pkey_.get()) == EVP_PKEY_RSA
                             ? OSSL_PKEY_PARAM_RSA_D
                             : OSSL_PKEY_PARAM_PRIV_KEY;
      bool ok = EVP_PKEY_get_bn_param(pkey_.get(), name, &d) == 1;
      BN_clear_free(d);
      ossl::ClearErrors();
      return ok;
    }
    default: {
      size_t len = 0;
      bool ok = EVP_PKEY_get_raw_private_key(pkey_.get(), nullptr, &len) == 1 && len > 0;
      ossl::ClearErrors();
      return ok;
    }
  }
}

errors::Result<Key> Key::Public() const {
  auto der = MarshalPKIXPublicKey(*this);
  if (!der) return errors::Fail(der.error());
  return ParsePKIXPublicKey(*der);
}

bool Key::Equal(const Key& other) const {
  if (!pkey_ || !other.pkey_) return pkey_ == other.pkey_;
  bool eq = EVP_PKEY_eq(pkey_.get(), other.pkey_.get()) == 1;
  ossl::ClearErrors();
  return eq;
}

Certificate Certificate::Adopt(X509* cert) {
  Certificate c;
  if (cert != nullptr) c.cert_.reset(cert, X509_free);
  return c;
}

std::string Certificate::Raw() const {
  if (!cert_) return {};
  auto der = ToDER("encoding certificate",
                   [&](unsigned char** out) { return i2d_X509(cert_.get(), out); });
  return der ? *der : std::string();
}

errors::Result<Key> Certificate::PublicKey() const {
  if (!cert_) return errors::Fail(ErrUnsupportedKeyType());
  EVP_PKEY* pkey = X509_get0_pubkey(cert_.get());
  if (pkey == nullptr) return errors::Fail(ossl::Error("x509: cannot decode the public key"));
  return Key::Share(pkey);
}

errors::Result<std::string> MarshalPKIXPublicKey(const Key& key) {
  if (!key) return errors::Fail(ErrUnsupportedKeyType());
  return ToDER("encoding public key",
               [&](unsigned char** out) { return i2d_PUBKEY(key.get(), out); });
}

errors::Result<Key> ParsePKIXPublicKey(std::string_view der) {
  ossl::ClearErrors();
  const unsigned char* p = Data(der);
  Key key = Key::Adopt(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return errors::Fail(ossl::Error("x509: failed to parse public key"));
  if (p != Data(der) + der.size())
    return errors::Fail(errors::New("x509: trailing data after public key"));
  return key;
}

errors::Result<Key> ParsePKCS8PrivateKey(std::string_view der) {
  ossl::ClearErrors();
  const unsigned char* p = Data(der);
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return errors::Fail(ossl::Error("x509: failed to parse PKCS#8 private key"));
  bool trailing = p != Data(der) + der.size();
  Key key = Key::Adopt(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (trailing) return errors::Fail(errors::New("x509: trailing data after PKCS#8 private key"));
  if (!key) return errors::Fail(ossl::Error("x509: failed to parse PKCS#8 private key"));
  return key;
}

errors::Result<Key> ParsePKCS1PrivateKey(std::string_view der) {
  return PrivateFromDER(der, EVP_PKEY_RSA, "x509: failed to parse PKCS#1 private key");
}

errors::Result<Key> ParseECPrivateKey(std::string_view der) {
  return PrivateFromDER(der, EVP_PKEY_EC, "x509: failed to parse EC private key");
}

errors::Result<std::string> ComputeSubjectKeyId(const Key& key) {
  std::string material;
  switch (key.Type()) {
    case KeyType::kRSA: {
      // PKCS#1 RSAPublicKey: SEQUENCE { n INTEGER, e INTEGER }.
      auto der = ToDER("encoding RSA public key",
                       [&](unsigned char** out) { return i2d_PublicKey(key.get(), out); });
      if (!der) return errors::Fail(der.error());
      material = std::move(*der);
      break;
    }
    case KeyType::kECDSA: {
      BIGNUM* x = nullptr;
      BIGNUM* y = nullptr;
      bool ok = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
      ossl::BignumPtr xp(x), yp(y);
      if (!ok) return errors::Fail(ossl::Error("reading EC public key"));
      int width = (EVP_PKEY_get_bits(key.get()) + 7) / 8;
      material = "\x04" + ossl::BignumBytes(x, width) + ossl::BignumBytes(y, width);
      break;
    }
    case KeyType::kEd25519: {
      material.resize(32);
      size_t len = material.size();
      if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(material.data()),
                                      &len) != 1 ||
          len != 32) {
        return errors::Fail(ossl::Error("reading Ed25519 public key"));
      }
      break;
    }
    case KeyType::kOther:
      return errors::Fail(ErrUnsupportedKeyType());
  }
  std::string id(SHA_DIGEST_LENGTH, '\0');
  SHA1(Data(material), material.size(), reinterpret_cast<unsigned char*>(id.data()));
  return id;
}

errors::Result<std::string> MarshalPrivateKey(const Key& key) {
  if (key.Type() == KeyType::kOther || !key.IsPrivate()) {
    return errors::Fail(ErrUnhandledPrivateKeyType());
  }
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
  if (info == nullptr) return errors::Fail(ossl::Error("x509: failed to marshal to PKCS#8"));
  auto der = ToDER("x509: failed to marshal to PKCS#8",
                   [&](unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(info, out); });
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!der) return errors::Fail(der.error());
  std::string pem = GenPEM(*der, kPrivateKeyType);
  OPENSSL_cleanse(der->data(), der->size());
  return pem;
}

errors::Result<Key> UnmarshalPrivateKey(std::string_view pem) {
  static const errors::Error kPKCS8 = errors::New("Could not parse PKCS8 private key");
  static const errors::Error kPKCS1 = errors::New("Could not parse PKCS1 private key");
  static const errors::Error kType = errors::New("Unrecognized PEM block type");
  static const errors::Error kSigner = errors::New("Key could not satisfy crypto.Signer type!");

  auto decoded = DecodePEM(pem);
  if (!decoded) return errors::Fail(ErrNoPEMBlock());
  PEMBlock& block = decoded->first;
  errors::Result<Key> key;
  if (block.Type == kPrivateKeyType) {
    key = ParsePKCS8PrivateKey(block.Bytes);
    if (!key) return errors::Fail(kPKCS8);
  } else if (block.Type == kRSAPrivateKeyType) {
    key = ParsePKCS1PrivateKey(block.Bytes);
    if (!key) return errors::Fail(kPKCS1);
  } else {
    return errors::Fail(kType);
  }
  OPENSSL_cleanse(block.Bytes.data(), block.Bytes.size());
  if (key->Type() == KeyType::kOther) {
    // Key-agreement keys (X25519, X448) cannot sign; other algorithms are
    // ones the PKCS#8 reader of this client does not know.
    int id = EVP_PKEY_get_base_id(key->get());
    if (id == EVP_PKEY_X25519 || id == EVP_PKEY_X448) return errors::Fail(kSigner);
    return errors::Fail(kPKCS8);
  }
  return key;
}

errors::Result<std::string> MarshalRSAPrivateKey(const Key& key) {
  if (key.Type() != KeyType::kRSA || !key.IsPrivate()) {
    return errors::Fail(errors::New("not an RSA private key"));
  }
  auto der = ToDER("x509: failed to marshal RSA private key",
                   [&](unsigned char** out) { return i2d_PrivateKey(key.get(), out); });
  if (!der) return errors::Fail(der.error());
  std::string pem = GenPEM(*der, kRSAPrivateKeyType);
  OPENSSL_cleanse(der->data(), der->size());
  return pem;
}

std::string MarshalX509CertificateDER(std::string_view der) {
  return GenPEM(der, kCertificateType);
}

namespace detail {
errors::Result<std::pair<Certificate, std::string_view>> UnmarshalNextX509Certificate(
    std::string_view pem) {
  static const errors::Error kType = errors::New("invalid PEM block type");
  auto decoded = DecodePEM(pem);
  if (!decoded) return errors::Fail(ErrNoPEMBlock());
  if (decoded->first.Type != kCertificateType) return errors::Fail(kType);
  const std::string& der = decoded->first.Bytes;
  ossl::ClearErrors();
  const unsigned char* p = Data(der);
  Certificate cert = Certificate::Adopt(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return errors::Fail(ossl::Error("x509: malformed certificate"));
  if (p != Data(der) + der.size()) return errors::Fail(errors::New("x509: trailing data"));
  return std::make_pair(std::move(cert), decoded->second);
}
}  // namespace detail

errors::Result<ssh::Certificate> UnmarshalSSHCertificate(std::string_view line) {
  auto parsed = ssh::ParseAuthorizedKey(line);
  if (!parsed) return errors::Fail(parsed.error());
  const ssh::Certificate* cert = parsed->Key.Cert();
  if (cert == nullptr) {
    return errors::Fail(errors::Errorf("invalid certificate, got: %s", parsed->Key.Type()));
  }
  return *cert;
}

errors::Result<Certificate> UnmarshalX509Certificate(std::string_view pem) {
  auto r = detail::UnmarshalNextX509Certificate(pem);
  if (!r) return errors::Fail(r.error());
  return std::move(r->first);
}

}  // namespace keyutil
