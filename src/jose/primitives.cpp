#include "jose/primitives.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <climits>

#include "ossl/ossl.h"

namespace jose::detail {
namespace {

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

void AppendUint32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void AppendLengthPrefixed(std::string& out, std::string_view s) {
  AppendUint32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

const EVP_CIPHER* WrapCipher(size_t kek_size) {
  switch (kek_size) {
    case 16:
      return EVP_aes_128_wrap();
    case 24:
      return EVP_aes_192_wrap();
    case 32:
      return EVP_aes_256_wrap();
    default:
      return nullptr;
  }
}

const EVP_CIPHER* GCMCipher(size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

errors::Result<std::string> KeyWrap(std::string_view kek, std::string_view in, bool wrap) {
  const EVP_CIPHER* cipher = WrapCipher(kek.size());
  if (cipher == nullptr) return errors::Fail(errors::New("jose: invalid key-wrap key size"));
  if (in.size() % 8 != 0 || in.size() < (wrap ? 16u : 24u)) {
    return errors::Fail(
        errors::New("jose: key-wrap input must be a multiple of 8 bytes, at least 16"));
  }
  ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return errors::Fail(ossl::Error("jose: key wrap"));
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  std::string out(in.size() + 8, '\0');
  int n = 0, fin = 0;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, U(kek), nullptr, wrap ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), U(out), &n, U(in), static_cast<int>(in.size())) != 1 || n <= 0 ||
      EVP_CipherFinal_ex(ctx.get(), U(out) + n, &fin) != 1) {
    if (!wrap) {
      ossl::ClearErrors();
      return errors::Fail(errors::New("jose: key unwrap failed"));
    }
    return errors::Fail(ossl::Error("jose: key wrap"));
  }
  out.resize(static_cast<size_t>(n + fin));
  return out;
}

}  // namespace

std::string ConcatKDF(std::string_view z, std::string_view alg, std::string_view apu,
                      std::string_view apv, size_t key_bits) {
  std::string other_info;
  AppendLengthPrefixed(other_info, alg);
  AppendLengthPrefixed(other_info, apu);
  AppendLengthPrefixed(other_info, apv);
  AppendUint32(other_info, static_cast<uint32_t>(key_bits));
  std::string out;
  size_t want = key_bits / 8;
  for (uint32_t counter = 1; out.size() < want; ++counter) {
    std::string round;
    AppendUint32(round, counter);
    round.append(z);
    round.append(other_info);
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(U(round), round.size(), md);
    OPENSSL_cleanse(round.data(), round.size());
    out.append(reinterpret_cast<char*>(md), sizeof md);
    OPENSSL_cleanse(md, sizeof md);
  }
  out.resize(want);
  return out;
}

errors::Result<std::string> ECDH(const keyutil::Key& priv, const keyutil::Key& peer) {
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return errors::Fail(ossl::Error("jose: ECDH"));
  }
  std::string z(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), U(z), &len) != 1) return errors::Fail(ossl::Error("jose: ECDH"));
  z.resize(len);
  return z;
}

errors::Result<std::string> AESKeyWrap(std::string_view kek, std::string_view key) {
  return KeyWrap(kek, key, true);
}

errors::Result<std::string> AESKeyUnwrap(std::string_view kek, std::string_view wrapped) {
  return KeyWrap(kek, wrapped, false);
}

errors::Result<GCMSealed> GCMSeal(std::string_view key, std::string_view iv, std::string_view aad,
                                  std::string_view plain) {
  const EVP_CIPHER* cipher = GCMCipher(key.size());
  if (cipher == nullptr || iv.size() != 12)
    return errors::Fail(errors::New("jose: invalid AES-GCM key or IV size"));
  if (plain.size() > static_cast<size_t>(INT_MAX) || aad.size() > static_cast<size_t>(INT_MAX)) {
    return errors::Fail(errors::New("jose: value too large"));
  }
  ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  GCMSealed out;
  out.ciphertext.resize(plain.size());
  out.tag.resize(16);
  int n = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, U(key), U(iv)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, U(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), U(out.ciphertext), &n, U(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), U(out.ciphertext) + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.tag.data()) != 1) {
    return errors::Fail(ossl::Error("jose: AES-GCM"));
  }
  return out;
}

errors::Result<std::string> GCMOpen(std::string_view key, std::string_view iv, std::string_view aad,
                                    std::string_view ciphertext, std::string_view tag) {
  const EVP_CIPHER* cipher = GCMCipher(key.size());
  if (cipher == nullptr || iv.size() != 12 || tag.size() != 16) {
    return errors::Fail(errors::New("jose: invalid AES-GCM key, IV or tag size"));
  }
  if (ciphertext.size() > static_cast<size_t>(INT_MAX) ||
      aad.size() > static_cast<size_t>(INT_MAX)) {
    return errors::Fail(errors::New("jose: value too large"));
  }
  ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string plain(ciphertext.size(), '\0');
  std::string tag_copy(tag);
  int n = 0, fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, U(key), U(iv)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, U(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), U(plain), &n, U(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag_copy.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), U(plain) + n, &fin) != 1) {
    ossl::ClearErrors();
    OPENSSL_cleanse(plain.data(), plain.size());
    return errors::Fail(errors::New("jose: message authentication failed"));
  }
  return plain;
}

errors::Result<std::string> Deflate(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return errors::Fail(errors::New("jose: deflate init failed"));
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return errors::Fail(errors::New("jose: deflate failed"));
  return out;
}

errors::Result<std::string> Inflate(std::string_view data, size_t max_size) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return errors::Fail(errors::New("jose: inflate init failed"));
  zs.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return errors::Fail(errors::New("jose: malformed compressed payload"));
    }
    size_t got = sizeof chunk - zs.avail_out;
    if (out.size() + got > max_size) {
      inflateEnd(&zs);
      OPENSSL_cleanse(out.data(), out.size());
      return errors::Fail(errors::Errorf("jose: decompressed payload larger than %d bytes",
                                         static_cast<int64_t>(max_size)));
    }
    out.append(chunk, got);
    if (rc == Z_OK && got == 0 && zs.avail_in == 0) {
      inflateEnd(&zs);
      return errors::Fail(errors::New("jose: truncated compressed payload"));
    }
  }
  bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  if (trailing) return errors::Fail(errors::New("jose: data after the compressed payload"));
  return out;
}

}  // namespace jose::detail
