#include "crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include "logfields/logfields.h"
#include "ossl/ossl.h"
#include "slog/slog.h"

namespace crypto {
namespace {

constexpr std::string_view kOpGenerate = "crypto.GenerateRSAKeyPair";
constexpr std::string_view kOpDecrypt = "crypto.DecryptWithSessionKey";
constexpr std::string_view kOpUnseal = "crypto.(cheapAEAD).Unseal";
constexpr size_t kSessionKeySize = 32;
constexpr size_t kAESBlock = 16;

const errors::Error& ErrAuthFailed() {
  static const errors::Error e = errors::New("cbc-hmac: message authentication failed");
  return e;
}

// HMAC-SHA-256 over IV || ciphertext || the 64-bit bit length of the empty
// additional data, cut to the tag size.
errors::Result<std::string> Tag(std::string_view mac_key, std::string_view iv,
                                std::string_view ciphertext) {
  std::string input;
  input.reserve(iv.size() + ciphertext.size() + 8);
  input.append(iv);
  input.append(ciphertext);
  input.append(8, '\0');
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (HMAC(EVP_sha256(), mac_key.data(), static_cast<int>(mac_key.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), md,
           &md_len) == nullptr) {
    return errors::Fail(ossl::Error("cbc-hmac: computing the tag"));
  }
  return std::string(reinterpret_cast<char*>(md), detail::CheapAEAD::kTagSize);
}

errors::Result<std::string> AES128CBC(std::string_view key, std::string_view iv,
                                      std::string_view in, bool encrypt) {
  ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string out(in.size() + kAESBlock, '\0');
  int n = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Padding is ours to check (decrypt) or add (encrypt), so the cipher runs
  // on whole blocks only.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &fin) != 1) {
    return errors::Fail(ossl::Error("cbc-hmac: AES-128-CBC"));
  }
  out.resize(static_cast<size_t>(n + fin));
  return out;
}

void LogFailure(std::string_view message, const errors::Error& err) {
  slog::Default().Error(message, slog::String("op", std::string(kOpDecrypt)),
                        logfields::Error(err));
}

}  // namespace

errors::Result<keyutil::Key> GenerateRSAKeyPair(int bits) {
  keyutil::Key key;
  if (bits > 0) {
    key =
        keyutil::Key::Adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  } else {
    ossl::ClearErrors();
  }
  if (!key) {
    errors::Error cause = bits > 0 ? ossl::Error("rsa: key generation")
                                   : errors::Errorf("crypto/rsa: invalid key size %d", bits);
    return errors::Fail(
        errors::Errorf("%s: failed to generate RSA key pair: %w", kOpGenerate, cause));
  }
  return key;
}

errors::Result<std::string> DecryptWithSessionKey(const keyutil::Key& device_key,
                                                  std::string_view wrapped_session_key,
                                                  std::string_view sealed_value) {
  auto session_key = ossl::RSAOAEP256Decrypt(device_key.get(), wrapped_session_key);
  if (!session_key) {
    LogFailure("failed to decrypt session key with RSA", session_key.error());
    return errors::Fail(errors::Errorf("%s: failed to decrypt session key with RSA: %w", kOpDecrypt,
                                       session_key.error()));
  }
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{*session_key};
  if (session_key->size() != kSessionKeySize) {
    return errors::Fail(
        errors::Errorf("%s: invalid session key length: expected 32 bytes, received %d", kOpDecrypt,
                       static_cast<int64_t>(session_key->size())));
  }
  std::string swapped = detail::SwapKeyHalves(*session_key);
  auto aead = detail::CheapAEAD::New(swapped);
  OPENSSL_cleanse(swapped.data(), swapped.size());
  if (!aead) {
    LogFailure("failed to create CBCHMAC cryptor", aead.error());
    return errors::Fail(
        errors::Errorf("%s: failed to create CBCHMAC cryptor: %w", kOpDecrypt, aead.error()));
  }
  auto plain = aead->Unseal(sealed_value);
  if (!plain) {
    LogFailure("failed to unseal secret value", plain.error());
    return errors::Fail(
        errors::Errorf("%s: failed to unseal secret value: %w", kOpDecrypt, plain.error()));
  }
  return plain;
}

namespace detail {

std::string SwapKeyHalves(std::string_view key) {
  size_t half = key.size() / 2;
  std::string out(key.substr(half));
  out.append(key.substr(0, half));
  return out;
}

errors::Result<CheapAEAD> CheapAEAD::New(std::string_view key) {
  if (key.size() != kSessionKeySize) {
    return errors::Fail(
        errors::Errorf("cbc-hmac: invalid key size %d", static_cast<int64_t>(key.size())));
  }
  CheapAEAD aead;
  aead.mac_key_ = std::string(key.substr(0, 16));
  aead.enc_key_ = std::string(key.substr(16));
  return aead;
}

errors::Result<std::string> CheapAEAD::Unseal(std::string_view sealed) const {
  if (sealed.size() < kNonceSize + kOverhead) {
    return errors::Fail(errors::Errorf(
        "%s: invalid data size. expected data to be at least %d bytes, received %d bytes",
        kOpUnseal, static_cast<int64_t>(kNonceSize + kOverhead),
        static_cast<int64_t>(sealed.size())));
  }
  auto fail = [](const errors::Error& cause) {
    return errors::Fail(errors::Errorf("%s: failed to unseal data: %w", kOpUnseal, cause));
  };
  std::string_view iv = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize);
  std::string_view ciphertext = body.substr(0, body.size() - kTagSize);
  std::string_view tag = body.substr(body.size() - kTagSize);

  auto expected = Tag(mac_key_, iv, ciphertext);
  if (!expected) return fail(expected.error());
  if (CRYPTO_memcmp(expected->data(), tag.data(), kTagSize) != 0) return fail(ErrAuthFailed());
  if (ciphertext.size() % kAESBlock != 0) {
    return fail(errors::New("cbc-hmac: ciphertext is not a multiple of the block size"));
  }
  auto plain = AES128CBC(enc_key_, iv, ciphertext, false);
  if (!plain) return fail(plain.error());
  auto pad = plain->empty() ? 0u : static_cast<uint8_t>(plain->back());
  bool bad = pad == 0 || pad > kAESBlock || pad > plain->size();
  for (size_t i = 0; !bad && i < pad; ++i) {
    bad = static_cast<uint8_t>((*plain)[plain->size() - 1 - i]) != pad;
  }
  if (bad) {
    OPENSSL_cleanse(plain->data(), plain->size());
    return fail(errors::New("cbc-hmac: invalid padding"));
  }
  plain->resize(plain->size() - pad);
  return plain;
}

errors::Result<std::string> CheapAEAD::Seal(std::string_view nonce, std::string_view plain) const {
  if (nonce.size() != kNonceSize) return errors::Fail(errors::New("cbc-hmac: invalid nonce size"));
  std::string padded(plain);
  size_t pad = kAESBlock - plain.size() % kAESBlock;
  padded.append(pad, static_cast<char>(pad));
  auto ciphertext = AES128CBC(enc_key_, nonce, padded, true);
  OPENSSL_cleanse(padded.data(), padded.size());
  if (!ciphertext) return errors::Fail(ciphertext.error());
  auto tag = Tag(mac_key_, nonce, *ciphertext);
  if (!tag) return errors::Fail(tag.error());
  return std::string(nonce) + *ciphertext + *tag;
}

}  // namespace detail
}  // namespace crypto
