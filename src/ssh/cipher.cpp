#include "ssh/cipher.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <initializer_list>

#include "ssh/algorithms.h"
#include "ssh/crypto.h"

namespace ssh {

const errors::Error& ErrMACMismatch() {
  static const errors::Error e = errors::New("ssh: message authentication code incorrect");
  return e;
}

namespace detail {
namespace {

constexpr size_t kMinPadding = 4;

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint32_t GetU32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Random padding for one direction's packets, used by one thread at a time
// as its cipher is: the CSPRNG's bytes drawn a block at a time and each
// handed out once. A draw for every packet cost more than the few bytes it
// gave (OpenSSL looks for a fork on each call).
class Padding {
 public:
  void Fill(uint8_t* out, size_t n) {
    if (n > kBlock - pos_) {
      if (RAND_bytes(buf_, int(kBlock)) != 1) {
        // Not kept: the next packet draws again.
        RAND_bytes(out, int(n));
        return;
      }
      pos_ = 0;
    }
    std::memcpy(out, buf_ + pos_, n);
    pos_ += n;
  }

 private:
  static constexpr size_t kBlock = 4096;
  uint8_t buf_[kBlock];
  size_t pos_ = kBlock;
};

// The padding of a payload of n bytes: at least kMinPadding, so that the
// aligned part (with the length field when with_length) is a multiple of
// block.
size_t PadFor(size_t n, size_t block, bool with_length) {
  const size_t unpadded = 1 + n + (with_length ? 4 : 0);
  size_t pad = block - unpadded % block;
  if (pad < kMinPadding) pad += block;
  return pad;
}

// Writes the length, the padding length and the random padding of a packet
// with n bytes of payload and pad of padding at p, and leaves the payload's
// place (from p + 5) to the cipher, which writes it from where the payload
// lies. Returns the packet's size before its tag or MAC.
size_t Frame(uint8_t* p, size_t n, size_t pad, Padding& padding) {
  PutU32(p, uint32_t(1 + n + pad));
  p[4] = uint8_t(pad);
  padding.Fill(p + 5 + n, pad);
  return 5 + n + pad;
}

// Runs a stream cipher (CTR, GCM, ChaCha20) over the pre bytes at p in
// place, then from payload to right behind them, then over the post bytes
// behind those in place: one pass over the payload, no copy of it.
void CryptAround(EVP_CIPHER_CTX* c, uint8_t* p, size_t pre, ByteView payload, size_t post) {
  int n = 0;
  EVP_CipherUpdate(c, p, &n, p, int(pre));
  if (!payload.empty()) EVP_CipherUpdate(c, p + pre, &n, payload.data(), int(payload.size()));
  EVP_CipherUpdate(c, p + pre + payload.size(), &n, p + pre + payload.size(), int(post));
}

// The length of a packet under keys: covered by its MAC or tag, which
// cannot be checked before the length is known, so one out of bounds or
// misaligned was altered on the way (or sent by a broken peer) and is
// refused as the integrity failure it is.
errors::Status CheckLength(uint32_t len, size_t block, bool with_length) {
  if (len < 1 + kMinPadding || len > kMaxPacketLength) {
    return errors::Fail(errors::Errorf("%w: packet length %d out of range", ErrMACMismatch(), len));
  }
  if ((len + (with_length ? 4 : 0)) % block != 0) {
    return errors::Fail(errors::Errorf("%w: packet length %d not a multiple of the block size",
                                       ErrMACMismatch(), len));
  }
  return {};
}

// The payload of a decrypted packet: [len][padlen][payload][padding].
errors::Result<ByteView> Payload(std::span<const uint8_t> packet, uint32_t len) {
  uint8_t pad = packet[4];
  if (pad < kMinPadding || size_t(pad) + 1 > len) return errors::Fail(Malformed("padding length"));
  return ByteView(packet.data() + 5, len - 1 - pad);
}

class NoneCipher final : public PacketCipher {
 public:
  size_t SealedSize(size_t n) const override { return 5 + n + PadFor(n, 8, true); }
  void SealTo(uint32_t, ByteView payload, uint8_t* out) override {
    Frame(out, payload.size(), PadFor(payload.size(), 8, true), padding_);
    if (!payload.empty()) std::memcpy(out + 5, payload.data(), payload.size());
  }
  size_t LengthBytes() const override { return 4; }
  errors::Result<uint32_t> PacketLength(uint32_t, std::span<uint8_t> first) override {
    uint32_t len = GetU32(first.data());
    // Alignment is not checked: some peers pad cleartext packets loosely.
    if (len < 1 + kMinPadding || len > kMaxPacketLength)
      return errors::Fail(Malformed("packet length out of range"));
    return len;
  }
  size_t RestBytes(uint32_t len) const override { return len; }
  errors::Result<ByteView> Open(uint32_t, std::span<uint8_t> packet) override {
    return Payload(packet, GetU32(packet.data()));
  }

 private:
  Padding padding_;
};

class GCMCipher final : public PacketCipher {
 public:
  static constexpr size_t kTag = 16;

  GCMCipher(CipherCtxPtr ctx, ByteView iv, bool encrypt) : ctx_(std::move(ctx)), encrypt_(encrypt) {
    std::memcpy(iv_, iv.data(), 12);
  }

  size_t SealedSize(size_t n) const override { return 5 + n + PadFor(n, 16, false) + kTag; }
  void SealTo(uint32_t, ByteView payload, uint8_t* p) override {
    const size_t pad = PadFor(payload.size(), 16, false);
    const size_t len = Frame(p, payload.size(), pad, padding_) - 4;
    int n = 0;
    EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv_, 1);
    EVP_CipherUpdate(ctx_.get(), nullptr, &n, p, 4);
    CryptAround(ctx_.get(), p + 4, 1, payload, pad);
    EVP_CipherFinal_ex(ctx_.get(), p + 4 + len, &n);
    EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, int(kTag), p + 4 + len);
    NextIV();
  }
  size_t LengthBytes() const override { return 4; }
  errors::Result<uint32_t> PacketLength(uint32_t, std::span<uint8_t> first) override {
    uint32_t len = GetU32(first.data());
    if (auto s = CheckLength(len, 16, false); !s) return errors::Fail(s.error());
    return len;
  }
  size_t RestBytes(uint32_t len) const override { return len + kTag; }
  errors::Result<ByteView> Open(uint32_t, std::span<uint8_t> packet) override {
    uint32_t len = GetU32(packet.data());
    uint8_t* p = packet.data();
    int n = 0;
    EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv_, 0);
    EVP_CipherUpdate(ctx_.get(), nullptr, &n, p, 4);
    EVP_CipherUpdate(ctx_.get(), p + 4, &n, p + 4, int(len));
    EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, int(kTag), p + 4 + len);
    bool ok = EVP_CipherFinal_ex(ctx_.get(), p + 4 + len, &n) > 0;
    NextIV();
    if (!ok) return errors::Fail(ErrMACMismatch());
    return Payload(packet, len);
  }

 private:
  // The last 8 bytes of the nonce count packets (RFC 5647 section 7.1).
  void NextIV() {
    for (int i = 11; i >= 4; --i) {
      if (++iv_[i] != 0) break;
    }
  }
  CipherCtxPtr ctx_;
  Padding padding_;
  uint8_t iv_[12];
  [[maybe_unused]] bool encrypt_;
};

class ChaChaPolyCipher final : public PacketCipher {
 public:
  static constexpr size_t kTag = 16;

  ChaChaPolyCipher(CipherCtxPtr main, CipherCtxPtr header, MacCtxPtr poly)
      : main_(std::move(main)), header_(std::move(header)), poly_(std::move(poly)) {}
  ~ChaChaPolyCipher() override { OPENSSL_cleanse(poly_key_, sizeof poly_key_); }

  size_t SealedSize(size_t n) const override { return 5 + n + PadFor(n, 8, false) + kTag; }
  void SealTo(uint32_t seq, ByteView payload, uint8_t* p) override {
    const size_t pad = PadFor(payload.size(), 8, false);
    const size_t len = Frame(p, payload.size(), pad, padding_) - 4;
    Start(header_.get(), seq);
    Update(header_.get(), p, p, 4);
    StartPacket(seq);
    CryptAround(main_.get(), p + 4, 1, payload, pad);
    Tag(p, 4 + len, p + 4 + len);
  }
  size_t LengthBytes() const override { return 4; }
  errors::Result<uint32_t> PacketLength(uint32_t seq, std::span<uint8_t> first) override {
    // The MAC covers the encrypted length: it is decrypted into a copy,
    // which Open puts in place once the packet checks out.
    Start(header_.get(), seq);
    Update(header_.get(), first.data(), length_, 4);
    uint32_t len = GetU32(length_);
    if (auto s = CheckLength(len, 8, false); !s) return errors::Fail(s.error());
    return len;
  }
  size_t RestBytes(uint32_t len) const override { return len + kTag; }
  errors::Result<ByteView> Open(uint32_t seq, std::span<uint8_t> packet) override {
    uint8_t* p = packet.data();
    size_t len = packet.size() - 4 - kTag;
    uint8_t tag[kTag];
    StartPacket(seq);
    Tag(p, 4 + len, tag);
    if (CRYPTO_memcmp(tag, p + 4 + len, kTag) != 0) return errors::Fail(ErrMACMismatch());
    std::memcpy(p, length_, 4);
    Update(main_.get(), p + 4, p + 4, len);
    return Payload(packet, uint32_t(len));
  }

 private:
  // ChaCha20 with a 64-bit block counter and the sequence number as the
  // 64-bit nonce, from block 0; OpenSSL's 128-bit IV is the little-endian
  // counter followed by the nonce. The contexts keep their keys: only the
  // nonce changes from packet to packet.
  static void Start(EVP_CIPHER_CTX* c, uint32_t seq) {
    uint8_t iv[16] = {};
    PutU32(iv + 12, seq);
    EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, -1);
  }
  static void Update(EVP_CIPHER_CTX* c, const uint8_t* in, uint8_t* out, size_t n) {
    int outl = 0;
    EVP_CipherUpdate(c, out, &outl, in, int(n));
  }
  // The packet's Poly1305 key is the first half of block 0 of the main
  // key's stream; its data is encrypted from block 1 on, which is where
  // the stream stands afterwards.
  void StartPacket(uint32_t seq) {
    Start(main_.get(), seq);
    std::memset(poly_key_, 0, sizeof poly_key_);
    Update(main_.get(), poly_key_, poly_key_, sizeof poly_key_);
  }
  void Tag(const uint8_t* data, size_t n, uint8_t* tag) {
    size_t outl = 0;
    EVP_MAC_init(poly_.get(), poly_key_, 32, nullptr);
    EVP_MAC_update(poly_.get(), data, n);
    EVP_MAC_final(poly_.get(), tag, &outl, kTag);
  }

  CipherCtxPtr main_, header_;
  MacCtxPtr poly_;
  Padding padding_;
  uint8_t poly_key_[64];  // block 0: the key, and the rest of the block unused
  uint8_t length_[4] = {};
};

class CTRCipher final : public PacketCipher {
 public:
  CTRCipher(CipherCtxPtr ctx, MacCtxPtr mac, size_t mac_len, bool etm)
      : ctx_(std::move(ctx)), mac_(std::move(mac)), mac_len_(mac_len), etm_(etm) {}

  size_t SealedSize(size_t n) const override { return 5 + n + PadFor(n, 16, !etm_) + mac_len_; }
  void SealTo(uint32_t seq, ByteView payload, uint8_t* p) override {
    const size_t n = payload.size(), pad = PadFor(n, 16, !etm_);
    const size_t total = Frame(p, n, pad, padding_);
    if (etm_) {
      CryptAround(ctx_.get(), p + 4, 1, payload, pad);
      Mac(seq, {ByteView(p, total)}, p + total);
    } else {
      // The MAC is of the plain packet: it reads the payload where it lies
      // too, before the cipher writes it.
      Mac(seq, {ByteView(p, 5), payload, ByteView(p + 5 + n, pad)}, p + total);
      CryptAround(ctx_.get(), p, 5, payload, pad);
    }
  }
  size_t LengthBytes() const override { return etm_ ? 4 : 16; }
  errors::Result<uint32_t> PacketLength(uint32_t, std::span<uint8_t> first) override {
    if (!etm_) {
      int n = 0;
      EVP_CipherUpdate(ctx_.get(), first.data(), &n, first.data(), 16);
    }
    uint32_t len = GetU32(first.data());
    if (auto s = CheckLength(len, 16, !etm_); !s) return errors::Fail(s.error());
    return len;
  }
  size_t RestBytes(uint32_t len) const override { return 4 + len - LengthBytes() + mac_len_; }
  errors::Result<ByteView> Open(uint32_t seq, std::span<uint8_t> packet) override {
    uint8_t* p = packet.data();
    size_t total = packet.size() - mac_len_;
    uint8_t mac[64];
    int n = 0;
    if (etm_) {
      Mac(seq, {ByteView(p, total)}, mac);
      if (CRYPTO_memcmp(mac, p + total, mac_len_) != 0) return errors::Fail(ErrMACMismatch());
      EVP_CipherUpdate(ctx_.get(), p + 4, &n, p + 4, int(total - 4));
    } else {
      EVP_CipherUpdate(ctx_.get(), p + 16, &n, p + 16, int(total - 16));
      Mac(seq, {ByteView(p, total)}, mac);
      if (CRYPTO_memcmp(mac, p + total, mac_len_) != 0) return errors::Fail(ErrMACMismatch());
    }
    return Payload(packet, GetU32(p));
  }

 private:
  void Mac(uint32_t seq, std::initializer_list<ByteView> parts, uint8_t* out) {
    uint8_t s[4], full[64];
    PutU32(s, seq);
    size_t outl = 0;
    EVP_MAC_init(mac_.get(), nullptr, 0, nullptr);
    EVP_MAC_update(mac_.get(), s, 4);
    for (ByteView part : parts) EVP_MAC_update(mac_.get(), part.data(), part.size());
    EVP_MAC_final(mac_.get(), full, &outl, sizeof full);
    std::memcpy(out, full, mac_len_);
  }

  CipherCtxPtr ctx_;
  MacCtxPtr mac_;
  Padding padding_;
  size_t mac_len_;
  bool etm_;
};

struct MacInfo {
  const char* digest;
  size_t key_len;
  size_t out_len;
  bool etm;
};
bool LookupMac(std::string_view m, MacInfo& out) {
  if (m == kMACSHA256ETM || m == kMACSHA256)
    out = {"SHA256", 32, 32, m == kMACSHA256ETM};
  else if (m == kMACSHA512ETM || m == kMACSHA512)
    out = {"SHA512", 64, 64, m == kMACSHA512ETM};
  else if (m == kMACSHA1)
    out = {"SHA1", 20, 20, false};
  else if (m == kMACSHA196)
    out = {"SHA1", 20, 12, false};
  else
    return false;
  return true;
}

const EVP_CIPHER* LookupCipher(std::string_view c) {
  if (c == kCipherAES128GCM) return EVP_aes_128_gcm();
  if (c == kCipherAES256GCM) return EVP_aes_256_gcm();
  if (c == kCipherAES128CTR) return EVP_aes_128_ctr();
  if (c == kCipherAES192CTR) return EVP_aes_192_ctr();
  if (c == kCipherAES256CTR) return EVP_aes_256_ctr();
  if (c == kCipherChaCha20Poly1305) return EVP_chacha20();
  return nullptr;
}

errors::Result<CipherCtxPtr> NewCipherCtx(const EVP_CIPHER* c, const uint8_t* key,
                                          const uint8_t* iv, bool encrypt) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), c, nullptr, key, iv, encrypt ? 1 : 0) <= 0) {
    return errors::Fail(ossl::Error("ssh: cipher"));
  }
  return ctx;
}

}  // namespace

CipherSizes SizesFor(std::string_view cipher, std::string_view mac) {
  CipherSizes s;
  if (cipher == kCipherChaCha20Poly1305) return {64, 0, 0};
  if (const EVP_CIPHER* c = LookupCipher(cipher)) {
    s.key = size_t(EVP_CIPHER_get_key_length(c));
    s.iv = cipher == kCipherAES128GCM || cipher == kCipherAES256GCM ? 12 : 16;
  }
  MacInfo m;
  if (!IsAEADCipher(cipher) && LookupMac(mac, m)) s.mac_key = m.key_len;
  return s;
}

std::unique_ptr<PacketCipher> NewNoneCipher() { return std::make_unique<NoneCipher>(); }

errors::Result<std::unique_ptr<PacketCipher>> NewPacketCipher(std::string_view cipher,
                                                              std::string_view mac, ByteView key,
                                                              ByteView iv, ByteView mac_key,
                                                              bool encrypt) {
  const EVP_CIPHER* c = LookupCipher(cipher);
  CipherSizes sizes = SizesFor(cipher, mac);
  if (!c || key.size() < sizes.key || iv.size() < sizes.iv || mac_key.size() < sizes.mac_key) {
    return errors::Fail(
        errors::Errorf("%w: cipher %q", ErrNoCommonAlgorithm(), std::string(cipher)));
  }
  if (cipher == kCipherChaCha20Poly1305) {
    uint8_t zero_iv[16] = {};
    auto main = NewCipherCtx(c, key.data(), zero_iv, true);
    auto header = NewCipherCtx(c, key.data() + 32, zero_iv, true);
    MacPtr poly(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
    MacCtxPtr pctx(poly ? EVP_MAC_CTX_new(poly.get()) : nullptr);
    if (!main || !header || !pctx) return errors::Fail(ossl::Error("ssh: chacha20-poly1305"));
    return std::unique_ptr<PacketCipher>(
        std::make_unique<ChaChaPolyCipher>(std::move(*main), std::move(*header), std::move(pctx)));
  }
  if (IsAEADCipher(cipher)) {
    auto ctx = NewCipherCtx(c, key.data(), nullptr, encrypt);
    if (!ctx) return errors::Fail(ctx.error());
    EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    return std::unique_ptr<PacketCipher>(std::make_unique<GCMCipher>(std::move(*ctx), iv, encrypt));
  }
  MacInfo m;
  if (!LookupMac(mac, m))
    return errors::Fail(errors::Errorf("%w: MAC %q", ErrNoCommonAlgorithm(), std::string(mac)));
  auto ctx = NewCipherCtx(c, key.data(), iv.data(), encrypt);
  if (!ctx) return errors::Fail(ctx.error());
  MacPtr hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  MacCtxPtr mctx(hmac ? EVP_MAC_CTX_new(hmac.get()) : nullptr);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(m.digest), 0),
                         OSSL_PARAM_construct_end()};
  if (!mctx || EVP_MAC_init(mctx.get(), mac_key.data(), m.key_len, params) <= 0) {
    return errors::Fail(ossl::Error("ssh: hmac"));
  }
  return std::unique_ptr<PacketCipher>(
      std::make_unique<CTRCipher>(std::move(*ctx), std::move(mctx), m.out_len, m.etm));
}

}  // namespace detail
}  // namespace ssh
