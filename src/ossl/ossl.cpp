#include "ossl/ossl.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <climits>

#include "text/hex.h"

namespace ossl {

std::string DrainErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

errors::Error Error(std::string_view what) {
  std::string queue = DrainErrors();
  if (queue.empty()) return errors::New(std::string(what));
  return errors::New(std::string(what) + ": " + queue);
}

void ClearErrors() { ERR_clear_error(); }

BioPtr MemReader(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string MemContents(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<size_t>(n));
}

std::string BignumBytes(const BIGNUM* n, int width) {
  int len = BN_num_bytes(n);
  if (width < len) width = len;
  std::string out(static_cast<size_t>(width), '\0');
  if (width > 0) {
    BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), width);
  }
  return out;
}

BignumPtr BignumFromBytes(std::string_view bytes) {
  return BignumPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<int>(bytes.size()), nullptr));
}

errors::Status RandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) return errors::Fail(Error("random source"));
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return {};
}

errors::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (auto st = RandomBytes(out.data(), n); !st) return errors::Fail(st.error());
  return out;
}

errors::Result<std::string> NewUUID() {
  auto b = RandomBytes(16);
  if (!b) return errors::Fail(b.error());
  return FormatUUIDv4(std::move(*b));
}

std::string FormatUUIDv4(std::string r) {
  if (r.size() != 16) return "";
  r[6] = static_cast<char>((r[6] & 0x0f) | 0x40);  // version 4
  r[8] = static_cast<char>((r[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // 8-4-4-4-12 hex digits.
  const std::string hex = text::HexEncode(r);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

std::string Sha256Hex(std::string_view data) {
  // The one-shot SHA256() goes through EVP, whose first use loads the
  // OpenSSL configuration and builds the providers' algorithm tables: some
  // two milliseconds, most of what a command answered from the resolver
  // cache (whose names are these digests) did besides starting. The digest
  // functions give the same bytes without that set-up; OpenSSL 3 marks them
  // deprecated but keeps them.
  unsigned char d[SHA256_DIGEST_LENGTH];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(d, &ctx);
#pragma GCC diagnostic pop
  return text::HexEncode({reinterpret_cast<const char*>(d), sizeof d});
}

namespace {

errors::Result<std::string> RSAOAEP256(EVP_PKEY* key, std::string_view in, bool encrypt) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return errors::Fail(errors::New("rsa-oaep: not an RSA key"));
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  auto* data = reinterpret_cast<const unsigned char*>(in.data());
  size_t out_len = 0;
  int ok = ctx &&
           (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1 &&
           (encrypt ? EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, data, in.size())
                    : EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, data, in.size())) == 1;
  if (!ok)
    return errors::Fail(
        Error(encrypt ? "rsa-oaep: encryption setup" : "rsa-oaep: decryption setup"));
  std::string out(out_len, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (encrypt) {
    if (EVP_PKEY_encrypt(ctx.get(), o, &out_len, data, in.size()) != 1) {
      return errors::Fail(Error("rsa-oaep: encryption error"));
    }
  } else if (EVP_PKEY_decrypt(ctx.get(), o, &out_len, data, in.size()) != 1) {
    ClearErrors();
    return errors::Fail(errors::New("crypto/rsa: decryption error"));
  }
  out.resize(out_len);
  return out;
}

}  // namespace

errors::Result<std::string> RSAOAEP256Encrypt(EVP_PKEY* pub, std::string_view plain) {
  return RSAOAEP256(pub, plain, true);
}

errors::Result<std::string> RSAOAEP256Decrypt(EVP_PKEY* priv, std::string_view sealed) {
  return RSAOAEP256(priv, sealed, false);
}

}  // namespace ossl
