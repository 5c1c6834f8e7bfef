// Private-key files as SSH tooling reads them, with and without a
// passphrase, and the traditional encrypted PEM form.

#include <openssl/evp.h>

#include "keyutil/keyutil.h"
#include "keyutil/openssh.h"
#include "ossl/ossl.h"
#include "text/hex.h"

namespace keyutil {
namespace {

constexpr std::string_view kProcType = "Proc-Type";
constexpr std::string_view kDEKInfo = "DEK-Info";
constexpr std::string_view kEncrypted = "4,ENCRYPTED";
constexpr std::string_view kOpenSSHType = "OPENSSH PRIVATE KEY";

// The ciphers of the traditional form that OpenSSL still offers by default.
struct LegacyCipher {
  std::string_view name;
  const EVP_CIPHER* (*cipher)();
};
constexpr LegacyCipher kLegacyCiphers[] = {
    {"AES-128-CBC", EVP_aes_128_cbc},
    {"AES-192-CBC", EVP_aes_192_cbc},
    {"AES-256-CBC", EVP_aes_256_cbc},
    {"DES-EDE3-CBC", EVP_des_ede3_cbc},
};

// EVP_BytesToKey with MD5 and one round, salted with the IV's first eight
// bytes: the derivation the traditional PEM form fixes.
errors::Result<std::string> LegacyKey(const EVP_CIPHER* cipher, std::string_view passphrase,
                                      std::string_view iv) {
  std::string key(static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)), '\0');
  if (EVP_BytesToKey(cipher, EVP_md5(), reinterpret_cast<const unsigned char*>(iv.data()),
                     reinterpret_cast<const unsigned char*>(passphrase.data()),
                     static_cast<int>(passphrase.size()), 1,
                     reinterpret_cast<unsigned char*>(key.data()), nullptr) <= 0) {
    return errors::Fail(ossl::Error("x509: deriving the key"));
  }
  return key;
}

// Runs CBC with PKCS#7 padding; nullopt when the final block's padding is
// wrong (only possible when decrypting).
std::optional<std::string> RunCBC(const EVP_CIPHER* cipher, std::string_view key,
                                  std::string_view iv, std::string_view in, bool encrypt) {
  ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1)
    return std::nullopt;
  std::string out(in.size() + static_cast<size_t>(EVP_CIPHER_get_block_size(cipher)), '\0');
  int n = 0, fin = 0;
  auto o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &fin) != 1) {
    ossl::ClearErrors();
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(n + fin));
  return out;
}

bool IsEncryptedBlock(const PEMBlock& block) {
  const std::string* proc = block.Header(kProcType);
  return proc != nullptr && proc->find("ENCRYPTED") != std::string::npos;
}

// The DER inside a traditional encrypted block. A wrong passphrase fails
// with ErrIncorrectPassword().
errors::Result<std::string> DecryptLegacyBlock(const PEMBlock& block, std::string_view passphrase) {
  const std::string* dek = block.Header(kDEKInfo);
  if (dek == nullptr) return errors::Fail(errors::New("x509: no DEK-Info header in block"));
  size_t comma = dek->find(',');
  if (comma == std::string::npos)
    return errors::Fail(errors::New("x509: malformed DEK-Info header"));
  std::string_view name = std::string_view(*dek).substr(0, comma);
  const EVP_CIPHER* cipher = nullptr;
  for (const LegacyCipher& c : kLegacyCiphers) {
    if (c.name == name) cipher = c.cipher();
  }
  if (cipher == nullptr)
    return errors::Fail(errors::Errorf("x509: unknown encryption mode %q", name));
  auto iv = text::HexDecode(std::string_view(*dek).substr(comma + 1));
  auto block_size = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
  if (!iv || iv->size() != block_size || iv->size() < 8) {
    return errors::Fail(errors::New("x509: incorrect IV size"));
  }
  if (block.Bytes.empty() || block.Bytes.size() % block_size != 0) {
    return errors::Fail(
        errors::New("x509: encrypted PEM data is not a multiple of the block size"));
  }
  auto key = LegacyKey(cipher, passphrase, *iv);
  if (!key) return errors::Fail(key.error());
  auto der = RunCBC(cipher, *key, *iv, block.Bytes, false);
  OPENSSL_cleanse(key->data(), key->size());
  if (!der) return errors::Fail(ErrIncorrectPassword());
  return std::move(*der);
}

errors::Result<Key> ParseDERByType(const PEMBlock& block, std::string_view der) {
  if (block.Type == "RSA PRIVATE KEY") return ParsePKCS1PrivateKey(der);
  if (block.Type == "PRIVATE KEY") return ParsePKCS8PrivateKey(der);
  if (block.Type == "EC PRIVATE KEY") return ParseECPrivateKey(der);
  return errors::Fail(errors::Errorf("ssh: unsupported key type %q", block.Type));
}

errors::Result<Key> Supported(errors::Result<Key> key) {
  if (key && key->Type() == KeyType::kOther) {
    return errors::Fail(errors::Errorf("ssh: unsupported key type %q", key->TypeName()));
  }
  return key;
}

}  // namespace

const errors::Error& ErrIncorrectPassword() {
  static const errors::Error e = errors::New("x509: decryption password incorrect");
  return e;
}

const errors::Error& ErrPassphraseMissing() {
  static const errors::Error e = errors::New("ssh: this private key is passphrase protected");
  return e;
}

errors::Result<std::string> MarshalRSAPrivateKeyWithPassphrase(const Key& key,
                                                               std::string_view passphrase) {
  if (key.Type() != KeyType::kRSA || !key.IsPrivate()) {
    return errors::Fail(errors::New("not an RSA private key"));
  }
  auto plain_pem = MarshalRSAPrivateKey(key);
  if (!plain_pem) return errors::Fail(plain_pem.error());
  auto plain = DecodePEM(*plain_pem);
  OPENSSL_cleanse(plain_pem->data(), plain_pem->size());
  if (!plain) return errors::Fail(errors::New("x509: re-reading the RSA key"));
  std::string& der = plain->first.Bytes;

  const LegacyCipher& aes = kLegacyCiphers[0];
  const EVP_CIPHER* cipher = aes.cipher();
  auto iv = ossl::RandomBytes(static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)));
  if (!iv) return errors::Fail(errors::Errorf("x509: cannot generate IV: %w", iv.error()));
  auto derived = LegacyKey(cipher, passphrase, *iv);
  if (!derived) return errors::Fail(derived.error());
  auto sealed = RunCBC(cipher, *derived, *iv, der, true);
  OPENSSL_cleanse(derived->data(), derived->size());
  OPENSSL_cleanse(der.data(), der.size());
  if (!sealed) return errors::Fail(ossl::Error("x509: encrypting the key"));

  PEMBlock block{"RSA PRIVATE KEY",
                 {{std::string(kProcType), std::string(kEncrypted)},
                  {std::string(kDEKInfo), std::string(aes.name) + "," + text::HexEncode(*iv)}},
                 std::move(*sealed)};
  return EncodePEM(block);
}

errors::Result<Key> ParseEncryptedRawPrivateKey(std::string_view data,
                                                std::optional<std::string_view> passphrase) {
  auto decoded = DecodePEM(data);
  if (!decoded) return errors::Fail(errors::New("ssh: no key found"));
  PEMBlock& block = decoded->first;
  if (block.Type == kOpenSSHType)
    return Supported(detail::ParseOpenSSHPrivateKey(block.Bytes, passphrase));

  bool encrypted = IsEncryptedBlock(block);
  if (!passphrase) {
    if (encrypted) return errors::Fail(ErrPassphraseMissing());
    return Supported(ParseDERByType(block, block.Bytes));
  }
  if (!encrypted) return errors::Fail(errors::New("ssh: not an encrypted key"));
  if (block.Type != "RSA PRIVATE KEY" && block.Type != "PRIVATE KEY" &&
      block.Type != "EC PRIVATE KEY") {
    return errors::Fail(errors::Errorf("ssh: unsupported key type %q", block.Type));
  }
  auto der = DecryptLegacyBlock(block, *passphrase);
  if (!der) return errors::Fail(der.error());
  auto key = ParseDERByType(block, *der);
  OPENSSL_cleanse(der->data(), der->size());
  // The padding check lets about one wrong passphrase in 256 through; the
  // garbage it decrypts to is still a wrong passphrase, not a damaged file.
  if (!key) return errors::Fail(ErrIncorrectPassword());
  return Supported(std::move(key));
}

errors::Result<Key> ParseRawPrivateKeyWithPassphrase(std::string_view data,
                                                     std::optional<std::string_view> passphrase) {
  return ParseEncryptedRawPrivateKey(data, passphrase);
}

}  // namespace keyutil
