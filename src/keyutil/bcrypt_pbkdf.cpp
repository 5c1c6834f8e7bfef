#include "keyutil/bcrypt_pbkdf.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace keyutil::detail {

// The digits of pi, generated at build time.
extern const uint32_t kBlowfishInitP[18];
extern const uint32_t kBlowfishInitS[4][256];

namespace {

struct Blowfish {
  uint32_t P[18];
  uint32_t S[4][256];

  Blowfish() {
    std::memcpy(P, kBlowfishInitP, sizeof P);
    std::memcpy(S, kBlowfishInitS, sizeof S);
  }
  ~Blowfish() { OPENSSL_cleanse(this, sizeof *this); }

  uint32_t F(uint32_t x) const {
    return ((S[0][x >> 24] + S[1][(x >> 16) & 0xff]) ^ S[2][(x >> 8) & 0xff]) + S[3][x & 0xff];
  }

  void Encipher(uint32_t& l, uint32_t& r) const {
    uint32_t xl = l, xr = r;
    for (int i = 0; i < 16; ++i) {
      xl ^= P[i];
      xr ^= F(xl);
      std::swap(xl, xr);
    }
    std::swap(xl, xr);
    xr ^= P[16];
    xl ^= P[17];
    l = xl;
    r = xr;
  }

  // The next four bytes of data, big-endian, wrapping around at its end.
  static uint32_t StreamWord(std::string_view data, size_t& j) {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      if (j >= data.size()) j = 0;
      w = w << 8 | static_cast<uint8_t>(data[j++]);
    }
    return w;
  }

  // The salted ("expandstate") and plain ("expand0state") key schedules of
  // eksblowfish; data is empty for the plain one.
  void Expand(std::string_view data, std::string_view key) {
    size_t j = 0;
    for (uint32_t& p : P) p ^= StreamWord(key, j);
    j = 0;
    uint32_t l = 0, r = 0;
    auto next = [&](uint32_t& a, uint32_t& b) {
      if (!data.empty()) {
        l ^= StreamWord(data, j);
        r ^= StreamWord(data, j);
      }
      Encipher(l, r);
      a = l;
      b = r;
    };
    for (int i = 0; i < 18; i += 2) next(P[i], P[i + 1]);
    for (auto& box : S) {
      for (int k = 0; k < 256; k += 2) next(box[k], box[k + 1]);
    }
  }
};

constexpr size_t kHashSize = 32;

// One bcrypt hash of the SHA-512 digests of passphrase and salt.
void BcryptHash(const unsigned char* sha2pass, const unsigned char* sha2salt, unsigned char* out) {
  static constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";
  std::string_view pass(reinterpret_cast<const char*>(sha2pass), SHA512_DIGEST_LENGTH);
  std::string_view salt(reinterpret_cast<const char*>(sha2salt), SHA512_DIGEST_LENGTH);
  Blowfish bf;
  bf.Expand(salt, pass);
  for (int i = 0; i < 64; ++i) {
    bf.Expand({}, salt);
    bf.Expand({}, pass);
  }
  uint32_t cdata[kHashSize / 4];
  size_t j = 0;
  for (uint32_t& w : cdata) w = Blowfish::StreamWord(std::string_view(kMagic, kHashSize), j);
  for (int i = 0; i < 64; ++i) {
    for (size_t b = 0; b < kHashSize / 4; b += 2) bf.Encipher(cdata[b], cdata[b + 1]);
  }
  // Little-endian output, as the reference writes it.
  for (size_t i = 0; i < kHashSize / 4; ++i) {
    out[4 * i + 3] = static_cast<unsigned char>(cdata[i] >> 24);
    out[4 * i + 2] = static_cast<unsigned char>(cdata[i] >> 16);
    out[4 * i + 1] = static_cast<unsigned char>(cdata[i] >> 8);
    out[4 * i + 0] = static_cast<unsigned char>(cdata[i]);
  }
  OPENSSL_cleanse(cdata, sizeof cdata);
}

}  // namespace

std::string BcryptPBKDF(std::string_view passphrase, std::string_view salt, uint32_t rounds,
                        size_t key_len) {
  std::string key(key_len, '\0');
  if (key_len == 0 || rounds == 0) return key;
  size_t stride = (key_len + kHashSize - 1) / kHashSize;
  size_t amt = (key_len + stride - 1) / stride;
  unsigned char sha2pass[SHA512_DIGEST_LENGTH], sha2salt[SHA512_DIGEST_LENGTH];
  unsigned char out[kHashSize], tmp[kHashSize];
  SHA512(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), sha2pass);

  size_t remaining = key_len;
  for (uint32_t count = 1; remaining > 0; ++count) {
    std::string count_salt(salt);
    count_salt += static_cast<char>(count >> 24);
    count_salt += static_cast<char>(count >> 16);
    count_salt += static_cast<char>(count >> 8);
    count_salt += static_cast<char>(count);
    SHA512(reinterpret_cast<const unsigned char*>(count_salt.data()), count_salt.size(), sha2salt);
    BcryptHash(sha2pass, sha2salt, tmp);
    std::memcpy(out, tmp, sizeof out);
    for (uint32_t r = 1; r < rounds; ++r) {
      SHA512(tmp, sizeof tmp, sha2salt);
      BcryptHash(sha2pass, sha2salt, tmp);
      for (size_t i = 0; i < sizeof out; ++i) out[i] ^= tmp[i];
    }
    // The output bytes are spread over the key rather than laid end to end.
    amt = std::min(amt, remaining);
    size_t i = 0;
    for (; i < amt; ++i) {
      size_t dest = i * stride + (count - 1);
      if (dest >= key_len) break;
      key[dest] = static_cast<char>(out[i]);
    }
    remaining -= i;
  }
  OPENSSL_cleanse(sha2pass, sizeof sha2pass);
  OPENSSL_cleanse(sha2salt, sizeof sha2salt);
  OPENSSL_cleanse(out, sizeof out);
  OPENSSL_cleanse(tmp, sizeof tmp);
  return key;
}

}  // namespace keyutil::detail
