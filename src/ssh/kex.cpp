/*
 * Runs one SSH key exchange from either side: the negotiated name is looked up to a hash and a
 * family, ephemeral public values are swapped through the caller's send and recv, and the shared
 * secret K and exchange hash H come out in a KexResult. ClientKex and ServerKex mirror each other,
 * with an elliptic-curve branch that returns early and then a finite-field branch shared by fixed
 * groups and group exchange. Both sides must hash the same fields in the same order, or the
 * server's signature over H will not verify. DeriveKey later stretches K and H into key material
 * of the length asked for.
 */
#include "ssh/kex.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "ssh/algorithms.h"
#include "ssh/crypto.h"

namespace ssh::detail {

namespace {

// Message numbers of the method-specific exchanges.
constexpr uint8_t kMsgKexECDHInit = 30;
constexpr uint8_t kMsgKexECDHReply = 31;
// The same number as the ECDH reply: methods reuse the numbers from 30 up, so a message has
// meaning only together with the negotiated method.
constexpr uint8_t kMsgKexDHGexGroup = 31;
constexpr uint8_t kMsgKexDHGexInit = 32;
constexpr uint8_t kMsgKexDHGexReply = 33;
// Sent first in a group exchange although its number is the highest: the order on the wire is 34,
// 31, 32, 33.
constexpr uint8_t kMsgKexDHGexRequest = 34;

// Bits of a Diffie-Hellman private exponent: twice the 256-bit strength the
// strongest method aims at (RFC 8268 section 4).
constexpr int kDHExponentBits = 512;

// Selects the message flow and the way the secret is computed. The first two share one flow, kDH
// and kGex the other.
enum class Family { kCurve25519, kECDH, kDH, kGex };

// What a method name stands for. The curve and prime members are null except in the family noted
// beside them, so family has to be tested before either is used.
struct Method {
  Family family;
  const EVP_MD* hash;
  const char* curve;          // kECDH
  BIGNUM* (*prime)(BIGNUM*);  // kDH
};

// On false, m is left as it was, which is uninitialized in the callers here, so it may be read
// only after a true result.
bool Lookup(std::string_view n, Method& m) {
  if (n == kKexCurve25519 || n == kKexCurve25519LibSSH)
    m = {Family::kCurve25519, EVP_sha256(), nullptr, nullptr};
  else if (n == kKexECDH256)
    m = {Family::kECDH, EVP_sha256(), "P-256", nullptr};
  else if (n == kKexECDH384)
    m = {Family::kECDH, EVP_sha384(), "P-384", nullptr};
  else if (n == kKexECDH521)
    m = {Family::kECDH, EVP_sha512(), "P-521", nullptr};
  else if (n == kKexDH14SHA256)
    m = {Family::kDH, EVP_sha256(), nullptr, BN_get_rfc3526_prime_2048};
  else if (n == kKexDH16SHA512)
    m = {Family::kDH, EVP_sha512(), nullptr, BN_get_rfc3526_prime_4096};
  else if (n == kKexDH18SHA512)
    m = {Family::kDH, EVP_sha512(), nullptr, BN_get_rfc3526_prime_8192};
  else if (n == kKexDH14SHA1)
    m = {Family::kDH, EVP_sha1(), nullptr, BN_get_rfc3526_prime_2048};
  else if (n == kKexDH1SHA1)
    m = {Family::kDH, EVP_sha1(), nullptr, BN_get_rfc2409_prime_1024};
  else if (n == kKexDHGEXSHA256)
    m = {Family::kGex, EVP_sha256(), nullptr, nullptr};
  else
    return false;
  return true;
}

errors::Error KexError(const std::string& what) {
  return errors::New("ssh: key exchange: " + what);
}

}  // namespace

errors::Status CheckServerGroup(const BIGNUM* p, const BIGNUM* g, uint32_t min_bits,
                                uint32_t max_bits) {
  const int bits = BN_num_bits(p);
  if (bits < int(min_bits) || bits > int(max_bits) || !BN_is_odd(p))
    return errors::Fail(KexError("server's group has " + std::to_string(bits) + " bits"));
  BnPtr pm1(BN_dup(p));
  if (!pm1 || !BN_sub_word(pm1.get(), 1)) return errors::Fail(ossl::Error("ssh: key exchange"));
  // A generator of 1 gives 1 for every exponent, and p-1 gives only 1 or p-1, so the secret would
  // be known in advance. With p = 23 the values 2 to 21 pass.
  if (BN_cmp(g, BN_value_one()) <= 0 || BN_cmp(g, pm1.get()) >= 0)
    return errors::Fail(KexError("server's group generator out of range"));
  return {};
}

namespace {

// On success the reader stands just past the type byte, at the first field. Callers keep the
// packet in a local while they use its fields, since String hands out views rather than copies.
errors::Result<Reader> Expect(const Bytes& msg, uint8_t type) {
  Reader r(msg);
  auto t = r.Byte();
  if (!t) return errors::Fail(t.error());
  if (*t != type) {
    return errors::Fail(
        KexError("unexpected message " + std::to_string(*t) + ", want " + std::to_string(type)));
  }
  return r;
}

// One side's ephemeral key for the elliptic-curve methods.
struct ECKey {
  PkeyPtr key;
  Bytes pub;  // wire form: 32 raw bytes, or an uncompressed point
};

errors::Result<ECKey> NewECKey(const Method& m) {
  EVP_PKEY* k = m.family == Family::kCurve25519
                    ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", m.curve);
  if (!k) return errors::Fail(ossl::Error("ssh: key exchange keygen"));
  // From here out owns k, so the error return below releases it too.
  ECKey out{PkeyPtr(k), {}};
  size_t n = 0;
  if (m.family == Family::kCurve25519) {
    out.pub.resize(32);
    n = 32;
    EVP_PKEY_get_raw_public_key(k, out.pub.data(), &n);
  } else {
    // An uncompressed point takes one byte plus two coordinates: 65 bytes for P-256, 97 for P-384
    // and 133 for P-521. The buffer has room for each, and n, the true length, trims it
    // afterwards.
    out.pub.resize(256);
    if (!EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.pub.data(),
                                         out.pub.size(), &n)) {
      return errors::Fail(ossl::Error("ssh: key exchange public key"));
    }
  }
  out.pub.resize(n);
  return out;
}

// The shared secret with the peer's public value, as an mpint.
errors::Result<Bytes> ECShared(const Method& m, EVP_PKEY* mine, ByteView peer_pub) {
  PkeyPtr peer;
  if (m.family == Family::kCurve25519) {
    // The import below is told to read 32 bytes whatever the view holds, so a shorter value must
    // be turned away first.
    if (peer_pub.size() != 32) return errors::Fail(KexError("bad curve25519 public value"));
    peer.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub.data(), 32));
  } else {
    // 0x04 marks an uncompressed point; the compressed forms 0x02 and 0x03 are refused. The test
    // for empty comes first because it guards the index.
    if (peer_pub.empty() || peer_pub[0] != 0x04)
      return errors::Fail(KexError("bad ecdh public value"));
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    // The peer's bytes are decoded on our own method's curve, and a point that does not lie on it
    // makes the import fail.
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, m.curve, 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, peer_pub.data(),
                                     peer_pub.size());
    auto p = PkeyFromParams("EC", bld.get(), EVP_PKEY_PUBLIC_KEY);
    if (!p)
      return errors::Fail(
          errors::Errorf("ssh: key exchange: bad ecdh public value: %w", p.error()));
    peer = std::move(*p);
  }
  PkeyCtxPtr dctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr));
  size_t n = 0;
  // A failed X25519 import leaves peer null and is caught here. The derive call with a null buffer
  // only reports the size needed; the second one, below, writes the secret.
  if (!peer || !dctx || EVP_PKEY_derive_init(dctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(dctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(dctx.get(), nullptr, &n) <= 0) {
    return errors::Fail(ossl::Error("ssh: key exchange derive"));
  }
  Bytes secret(n);
  if (EVP_PKEY_derive(dctx.get(), secret.data(), &n) <= 0)
    return errors::Fail(ossl::Error("ssh: key exchange derive"));
  secret.resize(n);
  // An all-zero X25519 result means the peer sent a low-order point.
  uint8_t any = 0;
  for (uint8_t b : secret) any |= b;
  if (any == 0) return errors::Fail(KexError("degenerate shared secret"));
  // K keeps the mpint's length prefix and, when the top bit is set, a leading zero byte: a 32-byte
  // secret starting with 0x80 is encoded with length 33. The raw copy is wiped once encoded.
  Bytes K = Writer().MpintBytes(secret).Data();
  Wipe(secret);
  return K;
}

// Finite-field Diffie-Hellman in a group (p, g=2 or the server's g).
struct DH {
  // The group p and g, our private exponent x, and our public value e = g^x mod p. On the server e
  // holds what RFC 4253 calls f.
  BnPtr p, g, x, e;
};

// Takes over the group, so callers must read p and g back from the DH afterwards; their own
// pointers have been moved from.
errors::Result<DH> NewDH(BnPtr p, BnPtr g) {
  DH d{std::move(p), std::move(g), BnPtr(BN_secure_new()), BnPtr(BN_new())};
  BnCtxPtr bctx(BN_CTX_new());
  // BN_RAND_TOP_ONE sets the highest bit, so x is exactly 512 bits long. That is far shorter than
  // p, which keeps the exponentiation cheap, as its cost grows with the length of x.
  if (!d.x || !d.e || !bctx ||
      !BN_priv_rand(d.x.get(), kDHExponentBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY)) {
    return errors::Fail(ossl::Error("ssh: dh"));
  }
  // Must be set before the first exponentiation, so that BN_mod_exp takes its constant-time path
  // for the secret exponent. The flag stays on x and also covers DHShared. That path needs an odd
  // p.
  BN_set_flags(d.x.get(), BN_FLG_CONSTTIME);
  if (!BN_mod_exp(d.e.get(), d.g.get(), d.x.get(), d.p.get(), bctx.get()))
    return errors::Fail(ossl::Error("ssh: dh"));
  return d;
}

errors::Result<Bytes> DHShared(const DH& d, const BIGNUM* peer) {
  // 1 < peer < p-1 (RFC 4253 section 8).
  BnPtr pm1(BN_dup(d.p.get()));
  BN_sub_word(pm1.get(), 1);
  // A peer value of 0, 1 or p-1 would confine the secret to 0, 1 or p-1 whatever x is.
  if (BN_cmp(peer, BN_value_one()) <= 0 || BN_cmp(peer, pm1.get()) >= 0) {
    return errors::Fail(KexError("dh public value out of range"));
  }
  BnPtr k(BN_secure_new());
  BnCtxPtr bctx(BN_CTX_new());
  if (!k || !BN_mod_exp(k.get(), peer, d.x.get(), d.p.get(), bctx.get()))
    return errors::Fail(ossl::Error("ssh: dh"));
  // Encoded as in ECShared, so callers add K to the hash in the same way for every family.
  return Writer().Mpint(k.get()).Data();
}

// The generator that belongs to all the fixed RFC 2409 and RFC 3526 primes used here.
BnPtr Two() {
  BnPtr g(BN_new());
  BN_set_word(g.get(), 2);
  return g;
}

// The hashed prefix shared by every method.
Writer HashPrefix(const KexMagics& m, ByteView host_key) {
  Writer w;
  // The client's strings come before the server's whichever side is running. String adds a length
  // to each, so the boundaries between fields are hashed as well.
  w.String(m.client_version)
      .String(m.server_version)
      .String(m.client_kexinit)
      .String(m.server_kexinit);
  w.String(host_key);
  return w;
}

// The client's checks on the server's reply. res.H must already be set, since the signature is
// verified over it, and the key and signature are moved into res only after every check has
// passed.
errors::Status CheckServerReply(KexResult& res, ByteView host_key_blob, ByteView sig_blob,
                                const std::string& alg) {
  auto key = ParsePublicKey(host_key_blob);
  if (!key)
    return errors::Fail(errors::Errorf("ssh: key exchange: server host key: %w", key.error()));
  // Compared through the mapping because one key type serves several algorithms: rsa-sha2-256 and
  // rsa-sha2-512 both use an ssh-rsa key.
  if (key->Type() != KeyTypeForAlgorithm(alg)) {
    return errors::Fail(KexError("server host key type " + key->Type() + " does not match " + alg));
  }
  auto sig = ParseSignature(sig_blob);
  if (!sig) return errors::Fail(sig.error());
  // The key type alone does not settle the hash: an ssh-rsa key could sign with SHA-1 although
  // rsa-sha2-512 was negotiated, and that is refused here.
  if (sig->Format != UnderlyingAlgorithm(alg)) {
    return errors::Fail(
        KexError("server signed with " + sig->Format + ", want " + UnderlyingAlgorithm(alg)));
  }
  if (auto v = key->Verify(res.H, *sig); !v) {
    return errors::Fail(
        errors::Errorf("ssh: key exchange: server's host key signature: %w", v.error()));
  }
  res.host_key = std::move(*key);
  res.host_signature = std::move(*sig);
  return {};
}

}  // namespace

bool KnownKex(std::string_view name) {
  Method m;
  return Lookup(name, m);
}

// The letter separates the keys drawn from one exchange. session_id is passed apart from H because
// it stays the first exchange's hash when keys are exchanged again.
Bytes DeriveKey(const EVP_MD* hash, ByteView K, ByteView H, char letter, ByteView session_id,
                size_t n) {
  Bytes out;
  MdCtxPtr md(EVP_MD_CTX_new());
  unsigned int len = 0;
  uint8_t buf[EVP_MAX_MD_SIZE];
  EVP_DigestInit_ex(md.get(), hash, nullptr);
  // K goes in as the mpint encoding, length prefix included, just as it went into H.
  EVP_DigestUpdate(md.get(), K.data(), K.size());
  EVP_DigestUpdate(md.get(), H.data(), H.size());
  EVP_DigestUpdate(md.get(), &letter, 1);
  EVP_DigestUpdate(md.get(), session_id.data(), session_id.size());
  EVP_DigestFinal_ex(md.get(), buf, &len);
  out.insert(out.end(), buf, buf + len);
  // Each further block hashes K, H and all output so far, without the letter or session id. With
  // SHA-256, n = 64 takes the first 32 bytes and one round here; n = 24 takes no round and is cut
  // from 32 to 24 below.
  while (out.size() < n) {
    EVP_DigestInit_ex(md.get(), hash, nullptr);
    EVP_DigestUpdate(md.get(), K.data(), K.size());
    EVP_DigestUpdate(md.get(), H.data(), H.size());
    EVP_DigestUpdate(md.get(), out.data(), out.size());
    EVP_DigestFinal_ex(md.get(), buf, &len);
    out.insert(out.end(), buf, buf + len);
  }
  // buf still holds the last block of key material.
  OPENSSL_cleanse(buf, sizeof buf);
  out.resize(n);
  return out;
}

errors::Result<KexResult> ClientKex(const std::string& name, KexIO& io, const KexMagics& mg,
                                    const std::string& alg) {
  Method m;
  if (!Lookup(name, m)) return errors::Fail(KexError("unsupported method " + name));
  KexResult res;
  // Returned with the result because DeriveKey has to use the same hash as the exchange.
  res.hash = m.hash;

  if (m.family == Family::kCurve25519 || m.family == Family::kECDH) {
    auto mine = NewECKey(m);
    if (!mine) return errors::Fail(mine.error());
    if (auto s = io.send(Writer(kMsgKexECDHInit).String(mine->pub).Data()); !s)
      return errors::Fail(s.error());
    auto reply = io.recv();
    if (!reply) return errors::Fail(reply.error());
    auto r = Expect(*reply, kMsgKexECDHReply);
    if (!r) return errors::Fail(r.error());
    // Host key, server's public value, signature. Each read runs only if the one before succeeded,
    // and an error is handed down the chain, so the single test of sig covers all three.
    auto ks = r->String();
    auto qs = ks ? r->String() : errors::Result<ByteView>(errors::Fail(ks.error()));
    auto sig = qs ? r->String() : errors::Result<ByteView>(errors::Fail(qs.error()));
    if (!sig) return errors::Fail(sig.error());
    if (auto f = r->Finish("ecdh reply"); !f) return errors::Fail(f.error());
    auto K = ECShared(m, mine->key.get(), *qs);
    if (!K) return errors::Fail(K.error());
    res.K = std::move(*K);
    Writer h = HashPrefix(mg, *ks);
    // Client's value, then server's, then K. Raw is used because K already carries its length.
    h.String(mine->pub).String(*qs).Raw(res.K);
    res.H = Digest(m.hash, h.Data());
    if (auto s = CheckServerReply(res, *ks, *sig, alg); !s) return errors::Fail(s.error());
    return res;
  }

  BnPtr p, g;
  uint32_t gmin = 0, gn = 0, gmax = 0;
  if (m.family == Family::kGex) {
    // Kept in variables because the same three numbers are hashed into H further down.
    gmin = kGexMin, gn = kGexPreferred, gmax = kGexMax;
    if (auto s = io.send(Writer(kMsgKexDHGexRequest).Uint32(gmin).Uint32(gn).Uint32(gmax).Data());
        !s) {
      return errors::Fail(s.error());
    }
    auto group = io.recv();
    if (!group) return errors::Fail(group.error());
    auto r = Expect(*group, kMsgKexDHGexGroup);
    if (!r) return errors::Fail(r.error());
    // The bound is 8192 / 8 = 1024, the byte length of the largest modulus we accept.
    auto gp = r->Mpint(kGexMax / 8);
    if (!gp) return errors::Fail(gp.error());
    auto gg = r->Mpint(kGexMax / 8);
    if (!gg) return errors::Fail(gg.error());
    if (auto f = r->Finish("dh group"); !f) return errors::Fail(f.error());
    // Done before NewDH, so no exponentiation is spent on a group with an even p or a size outside
    // what we asked for.
    if (auto ok = CheckServerGroup(gp->get(), gg->get(), gmin, gmax); !ok)
      return errors::Fail(ok.error());
    p = std::move(*gp);
    g = std::move(*gg);
  } else {
    // Given null, the OpenSSL function allocates a new number, which p then owns.
    p.reset(m.prime(nullptr));
    g = Two();
  }
  auto dh = NewDH(std::move(p), std::move(g));
  if (!dh) return errors::Fail(dh.error());
  // Fixed-group Diffie-Hellman uses numbers 30 and 31 like ECDH, so those constants serve it too;
  // group exchange uses 32 and 33.
  uint8_t init_type = m.family == Family::kGex ? kMsgKexDHGexInit : kMsgKexECDHInit;
  uint8_t reply_type = m.family == Family::kGex ? kMsgKexDHGexReply : kMsgKexECDHReply;
  if (auto s = io.send(Writer(init_type).Mpint(dh->e.get()).Data()); !s)
    return errors::Fail(s.error());
  auto reply = io.recv();
  if (!reply) return errors::Fail(reply.error());
  auto r = Expect(*reply, reply_type);
  if (!r) return errors::Fail(r.error());
  auto ks = r->String();
  if (!ks) return errors::Fail(ks.error());
  auto f = r->Mpint(kGexMax / 8);
  if (!f) return errors::Fail(f.error());
  auto sig = r->String();
  if (!sig) return errors::Fail(sig.error());
  if (auto fin = r->Finish("dh reply"); !fin) return errors::Fail(fin.error());
  auto K = DHShared(*dh, f->get());
  if (!K) return errors::Fail(K.error());
  res.K = std::move(*K);
  Writer h = HashPrefix(mg, *ks);
  // In a group exchange the requested sizes and the group are hashed too, so if the two sides saw
  // different ones, their hashes differ and the signature check fails.
  if (m.family == Family::kGex)
    h.Uint32(gmin).Uint32(gn).Uint32(gmax).Mpint(dh->p.get()).Mpint(dh->g.get());
  h.Mpint(dh->e.get()).Mpint(f->get()).Raw(res.K);
  res.H = Digest(m.hash, h.Data());
  if (auto s = CheckServerReply(res, *ks, *sig, alg); !s) return errors::Fail(s.error());
  return res;
}

// The server only answers, so each branch begins with a recv. The context c reaches the signing
// call alone; packet I/O does not take it.
errors::Result<KexResult> ServerKex(const ctx::Context& c, const std::string& name, KexIO& io,
                                    const KexMagics& mg, Signer& host_key, const std::string& alg) {
  Method m;
  if (!Lookup(name, m)) return errors::Fail(KexError("unsupported method " + name));
  KexResult res;
  res.hash = m.hash;
  const Bytes& ks = host_key.Public().Blob();
  // Appends the signature to a reply that already holds the host key and our public value, then
  // sends it. It reads res.H by reference, so H must be computed before the call.
  auto sign = [&](Writer& reply) -> errors::Status {
    auto sig = host_key.Sign(c, res.H, alg);
    if (!sig)
      return errors::Fail(
          errors::Errorf("ssh: key exchange: signing with the host key: %w", sig.error()));
    reply.String(sig->Marshal());
    return io.send(reply.Data());
  };

  if (m.family == Family::kCurve25519 || m.family == Family::kECDH) {
    auto init = io.recv();
    if (!init) return errors::Fail(init.error());
    auto r = Expect(*init, kMsgKexECDHInit);
    if (!r) return errors::Fail(r.error());
    auto qc = r->String();
    if (!qc) return errors::Fail(qc.error());
    if (auto f = r->Finish("ecdh init"); !f) return errors::Fail(f.error());
    // Made only once the client's message has parsed, so a malformed one costs no key generation.
    auto mine = NewECKey(m);
    if (!mine) return errors::Fail(mine.error());
    auto K = ECShared(m, mine->key.get(), *qc);
    if (!K) return errors::Fail(K.error());
    res.K = std::move(*K);
    Writer h = HashPrefix(mg, ks);
    // Still client before server: here the peer's value comes first and ours second, the reverse
    // of ClientKex.
    h.String(*qc).String(mine->pub).Raw(res.K);
    res.H = Digest(m.hash, h.Data());
    Writer reply(kMsgKexECDHReply);
    reply.String(ks).String(mine->pub);
    if (auto s = sign(reply); !s) return errors::Fail(s.error());
    return res;
  }

  BnPtr p, g;
  uint32_t gmin = 0, gn = 0, gmax = 0;
  if (m.family == Family::kGex) {
    auto req = io.recv();
    if (!req) return errors::Fail(req.error());
    auto r = Expect(*req, kMsgKexDHGexRequest);
    if (!r) return errors::Fail(r.error());
    // Minimum, preferred and maximum size, chained so that the test of cc catches a failure in any
    // of the three.
    auto a = r->Uint32();
    auto b = a ? r->Uint32() : a;
    auto cc = b ? r->Uint32() : b;
    if (!cc) return errors::Fail(cc.error());
    gmin = *a, gn = *b, gmax = *cc;
    if (gmin > gn || gn > gmax) return errors::Fail(KexError("bad group size request"));
    // The smallest of our groups at least as large as asked for, else the
    // largest within the range.
    BIGNUM* (*chosen)(BIGNUM*) = nullptr;
    struct {
      uint32_t bits;
      BIGNUM* (*prime)(BIGNUM*);
    } groups[] = {{2048, BN_get_rfc3526_prime_2048},
                  {3072, BN_get_rfc3526_prime_3072},
                  {4096, BN_get_rfc3526_prime_4096},
                  {6144, BN_get_rfc3526_prime_6144},
                  {8192, BN_get_rfc3526_prime_8192}};
    // Relies on ascending sizes: chosen keeps the last group within the range, and the loop stops
    // at the first that reaches gn. A request of 2048, 3072, 8192 gives 3072; 2048, 5000, 6000
    // ends at 4096, as 6144 is over the maximum; 2500, 2600, 2900 finds none and fails.
    for (auto& grp : groups) {
      if (grp.bits >= gmin && grp.bits <= gmax) {
        chosen = grp.prime;
        if (grp.bits >= gn) break;
      }
    }
    if (!chosen) return errors::Fail(KexError("no group of the requested size"));
    p.reset(chosen(nullptr));
    g = Two();
    if (auto s = io.send(Writer(kMsgKexDHGexGroup).Mpint(p.get()).Mpint(g.get()).Data()); !s) {
      return errors::Fail(s.error());
    }
  } else {
    p.reset(m.prime(nullptr));
    g = Two();
  }
  // Our public value is computed before the client's is read, since the group is already settled.
  auto dh = NewDH(std::move(p), std::move(g));
  if (!dh) return errors::Fail(dh.error());
  uint8_t init_type = m.family == Family::kGex ? kMsgKexDHGexInit : kMsgKexECDHInit;
  uint8_t reply_type = m.family == Family::kGex ? kMsgKexDHGexReply : kMsgKexECDHReply;
  auto init = io.recv();
  if (!init) return errors::Fail(init.error());
  auto r = Expect(*init, init_type);
  if (!r) return errors::Fail(r.error());
  auto e = r->Mpint(kGexMax / 8);
  if (!e) return errors::Fail(e.error());
  if (auto fin = r->Finish("dh init"); !fin) return errors::Fail(fin.error());
  auto K = DHShared(*dh, e->get());
  if (!K) return errors::Fail(K.error());
  res.K = std::move(*K);
  Writer h = HashPrefix(mg, ks);
  // The client's sizes go in exactly as received, not our own limits, because the client hashes
  // what it sent.
  if (m.family == Family::kGex)
    h.Uint32(gmin).Uint32(gn).Uint32(gmax).Mpint(dh->p.get()).Mpint(dh->g.get());
  // e is the client's value and dh->e is ours, standing where the client puts the f it received.
  h.Mpint(e->get()).Mpint(dh->e.get()).Raw(res.K);
  res.H = Digest(m.hash, h.Data());
  Writer reply(reply_type);
  reply.String(ks).Mpint(dh->e.get());
  // Sent last, so when an earlier step fails the client gets no reply.
  if (auto s = sign(reply); !s) return errors::Fail(s.error());
  return res;
}

}  // namespace ssh::detail
