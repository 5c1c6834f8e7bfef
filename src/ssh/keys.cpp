/*
 * Turns SSH wire encodings and authorized_keys text into OpenSSL keys and back, and checks
 * signatures with them. ParseAuthorizedKey and PublicKeyFromPkey both end in ParsePublicKey, which
 * reads the type name and hands the rest to ReadKeyFields or, for a certificate, to
 * ParseCertificateBody. PublicKey::Verify goes to VerifyWith, which matches the signature's format
 * to the key type, reshapes the blob for OpenSSL and finishes in VerifyDigest. Type names steer
 * these branches, so a new key type has to be added to IsKnownKeyType, ReadKeyFields and
 * VerifyWith together.
 */
#include "ssh/keys.h"

#include <openssl/ec.h>

#include <algorithm>
#include <cstring>

#include "base64/base64.h"
#include "ssh/certificate.h"
#include "ssh/crypto.h"
#include "text/hex.h"

namespace ssh {

using detail::BnCtxPtr;
using detail::MdCtxPtr;
using detail::ParamBldPtr;
using detail::PkeyPtr;

// Built on the first call, so code that runs during static initialisation can use it in any order.
const errors::Error& ErrBadSignature() {
  static const errors::Error e = errors::New("ssh: signature verification failed");
  return e;
}

const errors::Error& ErrUnknownKeyType() {
  static const errors::Error e = errors::New("ssh: unknown key type");
  return e;
}

namespace {
constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

// The size test must come first: with a shorter s the subtraction would wrap and substr would
// throw.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool IsECDSA(std::string_view t) {
  return t == kKeyECDSA256 || t == kKeyECDSA384 || t == kKeyECDSA521;
}

// Certificate names count as known when the type they certify is known. ParseAuthorizedKey uses
// the answer to tell a key type from leading options, so a type missing here would have its name
// read as an option.
bool IsKnownKeyType(std::string_view t) {
  std::string plain = EndsWith(t, kCertSuffix) ? detail::CertifiedKeyType(t) : std::string(t);
  return plain == kKeyEd25519 || IsECDSA(plain) || plain == kKeyRSA || plain == kKeyDSA ||
         plain == kKeySKEd25519 || plain == kKeySKECDSA256;
}

// Wraps ErrUnknownKeyType with %w, so callers can still match it with errors::Is while the message
// names the type.
errors::Error UnknownType(std::string_view t) {
  return errors::Errorf("%w: %q", ErrUnknownKeyType(), std::string(t));
}

// Moves ownership to a shared_ptr that frees with EVP_PKEY_free, so copies of a PublicKey can
// share one OpenSSL key.
std::shared_ptr<EVP_PKEY> Share(PkeyPtr p) {
  return std::shared_ptr<EVP_PKEY>(p.release(), EVP_PKEY_free);
}

// Converts an (r, s) pair into DER for OpenSSL's verifiers; ECDSA_SIG has the
// same DER shape as a DSA signature.
errors::Result<Bytes> RSToDER(ByteView r, ByteView s) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* br = BN_bin2bn(r.data(), int(r.size()), nullptr);
  BIGNUM* bs = BN_bin2bn(s.data(), int(s.size()), nullptr);
  // ECDSA_SIG_set0 takes ownership of br and bs only when it succeeds. On every path into this
  // block they are still ours, so each is freed separately; the OpenSSL free functions accept
  // null.
  if (!sig || !br || !bs || !ECDSA_SIG_set0(sig, br, bs)) {
    BN_free(br);
    BN_free(bs);
    ECDSA_SIG_free(sig);
    return errors::Fail(ossl::Error("ssh: signature"));
  }
  // With der null, i2d_ECDSA_SIG allocates the buffer itself, which is why it must go back through
  // OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (n <= 0) return errors::Fail(ossl::Error("ssh: signature"));
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// Runs OpenSSL's one-shot verification over the whole message. md is null for Ed25519, which
// hashes internally; the other key types pass the digest their algorithm calls for.
errors::Status VerifyDigest(EVP_PKEY* pkey, const EVP_MD* md, ByteView data, ByteView sig) {
  MdCtxPtr mctx(EVP_MD_CTX_new());
  if (!mctx || EVP_DigestVerifyInit(mctx.get(), nullptr, md, nullptr, pkey) <= 0) {
    return errors::Fail(ossl::Error("ssh: verify"));
  }
  int ok = EVP_DigestVerify(mctx.get(), sig.data(), sig.size(), data.data(), data.size());
  // A refused signature can leave entries in the thread's OpenSSL error queue; clearing them keeps
  // a later ossl::Error from reporting them. Any result but 1, including a negative one for
  // undecodable DER, becomes ErrBadSignature.
  ERR_clear_error();
  if (ok != 1) return errors::Fail(ErrBadSignature());
  return {};
}

// Prepends zero bytes up to n: a 255-byte value with n = 256 gets one. A value already n bytes or
// longer comes back unchanged and is not cut, so callers check the upper limit themselves.
Bytes PadLeft(ByteView v, size_t n) {
  Bytes out(n > v.size() ? n - v.size() : 0, 0);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}
}  // namespace

Bytes Signature::Marshal() const {
  Writer w;
  w.String(Format).String(Blob);
  // Flags and counter stand after the blob without a length of their own, so the format name alone
  // tells a reader that these five bytes follow. ParseSignature makes the same test.
  if (IsSecurityKeyType(Format)) w.Byte(SKFlags).Uint32(SKCounter);
  return std::move(w).Data();
}

errors::Result<Signature> ParseSignature(ByteView data) {
  Reader r(data);
  auto format = r.Text();
  if (!format) return errors::Fail(format.error());
  auto blob = r.String();
  if (!blob) return errors::Fail(blob.error());
  // The blob is copied out of data, so the Signature does not depend on the caller's buffer.
  Signature sig{std::move(*format), Bytes(blob->begin(), blob->end())};
  if (IsSecurityKeyType(sig.Format)) {
    auto flags = r.Byte();
    if (!flags) return errors::Fail(flags.error());
    auto counter = r.Uint32();
    if (!counter) return errors::Fail(counter.error());
    sig.SKFlags = *flags;
    sig.SKCounter = *counter;
  }
  // Leftover bytes are an error. This also refuses a plain signature that has flags and a counter
  // appended.
  if (auto f = r.Finish("signature"); !f) return errors::Fail(f.error());
  return sig;
}

namespace detail {

const char* CurveOf(std::string_view t) {
  if (t == kKeyECDSA256) return "prime256v1";
  if (t == kKeyECDSA384) return "secp384r1";
  if (t == kKeyECDSA521) return "secp521r1";
  return nullptr;
}

// Anything but the first two types gets SHA-512, so the caller must already know that t is an
// ECDSA type, as VerifyWith does.
const EVP_MD* ECDSADigest(std::string_view t) {
  if (t == kKeyECDSA256) return EVP_sha256();
  if (t == kKeyECDSA384) return EVP_sha384();
  return EVP_sha512();
}

// Drops the 11 characters of "ecdsa-sha2-", so "ecdsa-sha2-nistp384" gives "nistp384", the name
// the wire format repeats inside the key. Needs an ECDSA type: a shorter string would make substr
// throw.
static std::string_view CurveIdOf(std::string_view t) {
  return t.substr(std::strlen("ecdsa-sha2-"));
}

// Relies on cert_type ending in kCertSuffix, since the length subtraction does not check it.
std::string CertifiedKeyType(std::string_view cert_type) {
  std::string plain(cert_type.substr(0, cert_type.size() - kCertSuffix.size()));
  // Security keys' names end in "@openssh.com", which their certificate
  // names replace with the suffix.
  if (plain.starts_with("sk-")) plain += "@openssh.com";
  return plain;
}

// Consumes exactly the fields of type t and leaves r just after them. It does not call Finish,
// because a certificate has more fields to follow; ParsePublicKey does that for plain keys.
errors::Result<std::shared_ptr<EVP_PKEY>> ReadKeyFields(std::string_view t, Reader& r,
                                                        std::string* sk_application) {
  if (t == kKeySKEd25519 || t == kKeySKECDSA256) {
    // A security key's fields are those of the plain type followed by the application, so the
    // plain reader runs first. Passing the plain name also makes the curve check compare with
    // "nistp256".
    auto key = ReadKeyFields(t == kKeySKEd25519 ? kKeyEd25519 : kKeyECDSA256, r);
    if (!key) return errors::Fail(key.error());
    auto application = r.Text();
    if (!application) return errors::Fail(application.error());
    if (sk_application) *sk_application = std::move(*application);
    return key;
  }
  if (t == kKeyEd25519) {
    auto pk = r.String();
    if (!pk) return errors::Fail(pk.error());
    if (pk->size() != 32) return errors::Fail(Malformed("ed25519 key length"));
    PkeyPtr p(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk->data(), pk->size()));
    if (!p) return errors::Fail(ossl::Error("ssh: ed25519 key"));
    return Share(std::move(p));
  }
  if (IsECDSA(t)) {
    auto curve = r.Text();
    if (!curve) return errors::Fail(curve.error());
    // The curve is named twice, in the type and in the key fields. Both must agree, because the
    // group given to OpenSSL below comes from the type.
    if (*curve != CurveIdOf(t))
      return errors::Fail(Malformed("ecdsa curve does not match key type"));
    auto q = r.String();
    if (!q) return errors::Fail(q.error());
    // The empty test guards the index. 0x04 marks an uncompressed point, x followed by y;
    // compressed forms are refused.
    if (q->empty() || (*q)[0] != 0x04)
      return errors::Fail(Malformed("ecdsa point not uncompressed"));
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    // Size 0 makes OpenSSL measure the string itself. The builder keeps pointers and not copies,
    // so q's bytes must stay alive until PkeyFromParams has run; the same holds for the numbers
    // pushed in the RSA and DSA branches.
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, CurveOf(t), 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, q->data(), q->size());
    auto p = PkeyFromParams("EC", bld.get(), EVP_PKEY_PUBLIC_KEY);
    if (!p) return errors::Fail(p.error());
    return Share(std::move(*p));
  }
  if (t == kKeyRSA) {
    // The exponent comes before the modulus on the wire. The limit is in bytes, 16384 / 8 = 2048,
    // and applies while reading, before any arithmetic on the number.
    auto e = r.Mpint(kMaxRSABits / 8);
    if (!e) return errors::Fail(e.error());
    auto n = r.Mpint(kMaxRSABits / 8);
    if (!n) return errors::Fail(n.error());
    if (BN_num_bits(n->get()) < kMinRSABits) return errors::Fail(Malformed("rsa key too small"));
    // A usable RSA exponent is odd, since it must share no factor with the even number (p - 1)(q -
    // 1).
    if (BN_is_zero(e->get()) || !BN_is_odd(e->get()))
      return errors::Fail(Malformed("rsa exponent"));
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n->get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e->get());
    auto p = PkeyFromParams("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
    if (!p) return errors::Fail(p.error());
    return Share(std::move(*p));
  }
  if (t == kKeyDSA) {
    BnPtr v[4];
    // The wire order is p, q, g and then the public value y, which fixes the indexes used below.
    // Each number may take up to 1024 bytes.
    for (auto& b : v) {
      auto m = r.Mpint(1024);
      if (!m) return errors::Fail(m.error());
      b = std::move(*m);
    }
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, v[0].get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, v[1].get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, v[2].get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, v[3].get());
    auto p = PkeyFromParams("DSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
    if (!p) return errors::Fail(p.error());
    return Share(std::move(*p));
  }
  return errors::Fail(UnknownType(t));
}

// The counterpart of ReadKeyFields for plain types. The caller writes the type name first, as
// PublicKeyFromPkey does. Security key types end in the unknown-type error.
errors::Status WriteKeyFields(std::string_view t, EVP_PKEY* pkey, Writer& w) {
  if (t == kKeyEd25519) {
    uint8_t pk[32];
    size_t n = sizeof pk;
    if (EVP_PKEY_get_raw_public_key(pkey, pk, &n) <= 0 || n != 32) {
      return errors::Fail(ossl::Error("ssh: ed25519 key"));
    }
    w.String(ByteView(pk, n));
    return {};
  }
  if (IsECDSA(t)) {
    BnPtr x = GetBn(pkey, OSSL_PKEY_PARAM_EC_PUB_X), y = GetBn(pkey, OSSL_PKEY_PARAM_EC_PUB_Y);
    if (!x || !y) return errors::Fail(ossl::Error("ssh: ecdsa key"));
    // Bytes per coordinate, rounded up: 521 bits need 66. A P-256 point is therefore 1 + 2 * 32 =
    // 65 bytes and a P-521 point 133.
    size_t field = t == kKeyECDSA256 ? 32 : t == kKeyECDSA384 ? 48 : 66;
    Bytes q(1 + 2 * field, 0);
    q[0] = 0x04;
    // The padded form keeps leading zeros. Without them a short x would shift y from its fixed
    // offset and the point would decode wrongly.
    BN_bn2binpad(x.get(), q.data() + 1, int(field));
    BN_bn2binpad(y.get(), q.data() + 1 + field, int(field));
    w.String(CurveIdOf(t)).String(q);
    return {};
  }
  if (t == kKeyRSA) {
    BnPtr n = GetBn(pkey, OSSL_PKEY_PARAM_RSA_N), e = GetBn(pkey, OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e) return errors::Fail(ossl::Error("ssh: rsa key"));
    w.Mpint(e.get()).Mpint(n.get());
    return {};
  }
  if (t == kKeyDSA) {
    const char* names[] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                           OSSL_PKEY_PARAM_PUB_KEY};
    // Same order as ReadKeyFields reads: p, q, g, y.
    for (const char* name : names) {
      BnPtr b = GetBn(pkey, name);
      if (!b) return errors::Fail(ossl::Error("ssh: dsa key"));
      w.Mpint(b.get());
    }
    return {};
  }
  return errors::Fail(UnknownType(t));
}

// Each branch first requires a format that suits the key type, then turns the blob into what
// OpenSSL expects. A mismatch wraps ErrBadSignature, while a blob of the wrong shape gives a
// malformed-data error.
errors::Status VerifyWith(EVP_PKEY* pkey, std::string_view t, ByteView data, const Signature& sig,
                          std::string_view sk_application) {
  const std::string& f = sig.Format;
  if (t == kKeySKEd25519 || t == kKeySKECDSA256) {
    if (f != t)
      return errors::Fail(errors::Errorf("%w: signature type %q for key type %q", ErrBadSignature(),
                                         f, std::string(t)));
    // The authenticator signs SHA-256(application) || flags || counter ||
    // SHA-256(data), and a signature made without the user's touch does
    // not count (OpenSSH's default; nothing here asks for less).
    if (!(sig.SKFlags & kSKUserPresent))
      return errors::Fail(errors::Errorf("%w: security key signature without user presence",
                                         ErrBadSignature()));
    Writer m;
    m.Raw(Digest(EVP_sha256(), AsBytes(sk_application)));
    // Both values are part of the signed message, so changing the counter after signing makes
    // verification fail. The message is 32 + 1 + 4 + 32 = 69 bytes whatever the length of data.
    m.Byte(sig.SKFlags).Uint32(sig.SKCounter);
    m.Raw(Digest(EVP_sha256(), data));
    // From here it is an ordinary signature by the plain key over m, so the same function checks
    // it under the plain type name. For ECDSA this hashes m with SHA-256 once more.
    Signature inner{t == kKeySKEd25519 ? kKeyEd25519 : kKeyECDSA256, sig.Blob};
    return VerifyWith(pkey, inner.Format, m.Data(), inner);
  }
  if (t == kKeyEd25519) {
    if (f != kKeyEd25519)
      return errors::Fail(errors::Errorf("%w: signature type %q for key type %q", ErrBadSignature(),
                                         f, std::string(t)));
    // An Ed25519 signature has a fixed size of 64 bytes and goes to OpenSSL as it stands.
    if (sig.Blob.size() != 64) return errors::Fail(Malformed("ed25519 signature length"));
    return VerifyDigest(pkey, nullptr, data, sig.Blob);
  }
  if (IsECDSA(t)) {
    if (f != t)
      return errors::Fail(errors::Errorf("%w: signature type %q for key type %q", ErrBadSignature(),
                                         f, std::string(t)));
    Reader r(sig.Blob);
    // 66 bytes is the width of a P-521 number and serves as the limit for the smaller curves too;
    // OpenSSL refuses values outside the curve's own range.
    auto rr = r.MpintMagnitude(66);
    if (!rr) return errors::Fail(rr.error());
    auto ss = r.MpintMagnitude(66);
    if (!ss) return errors::Fail(ss.error());
    if (auto fin = r.Finish("ecdsa signature"); !fin) return fin;
    auto der = RSToDER(*rr, *ss);
    if (!der) return errors::Fail(der.error());
    return VerifyDigest(pkey, ECDSADigest(t), data, *der);
  }
  if (t == kKeyRSA) {
    // The key type is "ssh-rsa" for all three algorithms, so the digest comes from the signature's
    // format.
    const EVP_MD* md = f == kSigRSASHA256   ? EVP_sha256()
                       : f == kSigRSASHA512 ? EVP_sha512()
                       : f == kKeyRSA       ? EVP_sha1()
                                            : nullptr;
    if (!md)
      return errors::Fail(errors::Errorf("%w: signature type %q for key type %q", ErrBadSignature(),
                                         f, std::string(t)));
    // The modulus length in bytes, 256 for a 2048-bit key. The length is checked before padding
    // because PadLeft does not shorten.
    size_t size = size_t(EVP_PKEY_get_size(pkey));
    if (sig.Blob.size() > size) return errors::Fail(Malformed("rsa signature too long"));
    // Some signers drop leading zero bytes; the verifier wants the full size.
    return VerifyDigest(pkey, md, data, PadLeft(sig.Blob, size));
  }
  if (t == kKeyDSA) {
    if (f != kKeyDSA)
      return errors::Fail(errors::Errorf("%w: signature type %q for key type %q", ErrBadSignature(),
                                         f, std::string(t)));
    if (sig.Blob.size() != 40) return errors::Fail(Malformed("dsa signature length"));
    // The blob is r and s, 20 bytes each, with no lengths between them. The size check above keeps
    // first and subspan within bounds.
    auto der = RSToDER(ByteView(sig.Blob).first(20), ByteView(sig.Blob).subspan(20));
    if (!der) return errors::Fail(der.error());
    return VerifyDigest(pkey, EVP_sha1(), data, *der);
  }
  return errors::Fail(UnknownType(t));
}

}  // namespace detail

PublicKey::PublicKey(std::string type, Bytes blob, std::shared_ptr<EVP_PKEY> pkey,
                     std::shared_ptr<const Certificate> cert, std::string sk_application)
    : sk_application_(std::move(sk_application)),
      type_(std::move(type)),
      blob_(std::move(blob)),
      pkey_(std::move(pkey)),
      cert_(std::move(cert)) {
  // Runs after the initialisers because it needs type_ and cert_ in place. With a certificate,
  // type_ keeps the certificate name while key_type_ and the application come from the certified
  // key, whatever sk_application was passed.
  key_type_ = cert_ ? cert_->Key.Type() : type_;
  if (cert_) sk_application_ = cert_->Key.SKApplication();
}

errors::Status PublicKey::Verify(ByteView data, const Signature& sig) const {
  // An empty key has no OpenSSL key to check with, so it fails with ErrUnknownKeyType. key_type_
  // is used below because VerifyWith knows plain types only.
  if (Empty()) return errors::Fail(UnknownType(""));
  return detail::VerifyWith(pkey_.get(), key_type_, data, sig, sk_application_);
}

std::string PublicKey::AuthorizedKey(std::string_view comment) const {
  std::string out = type_ + " " + base64::EncodeStd(AsString(blob_));
  if (!comment.empty()) {
    out += ' ';
    out += comment;
  }
  return out;
}

std::string PublicKey::FingerprintSHA256() const {
  // 32 digest bytes encode to 44 characters, the last one "=", so 43 remain after the loop.
  std::string b64 = base64::EncodeStd(AsString(detail::Digest(EVP_sha256(), blob_)));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::string PublicKey::FingerprintMD5() const {
  return text::HexEncode(AsString(detail::Digest(EVP_md5(), blob_)), ':');
}

// The type name decides the path and r carries on from just after it. The result owns a copy of
// blob, which Blob, the fingerprints and operator== use unchanged.
errors::Result<PublicKey> ParsePublicKey(ByteView blob) {
  Reader r(blob);
  auto type = r.Text();
  if (!type) return errors::Fail(type.error());
  if (EndsWith(*type, kCertSuffix)) {
    auto cert = detail::ParseCertificateBody(*type, blob, r);
    if (!cert) return errors::Fail(cert.error());
    // Taken before *cert is moved in the return statement, where the order in which arguments are
    // evaluated is not fixed. The PublicKey shares the certified key's OpenSSL object.
    auto pkey = (*cert)->Key.SharedPkey();
    return PublicKey(*type, Bytes(blob.begin(), blob.end()), std::move(pkey), std::move(*cert));
  }
  std::string application;
  auto pkey = detail::ReadKeyFields(*type, r, &application);
  if (!pkey) return errors::Fail(pkey.error());
  if (auto f = r.Finish("public key"); !f) return errors::Fail(f.error());
  return PublicKey(*type, Bytes(blob.begin(), blob.end()), std::move(*pkey), nullptr,
                   std::move(application));
}

errors::Result<PublicKey> PublicKeyFromPkey(EVP_PKEY* pkey) {
  std::string type;
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_ED25519:
      type = kKeyEd25519;
      break;
    case EVP_PKEY_RSA:
      type = kKeyRSA;
      break;
    case EVP_PKEY_DSA:
      type = kKeyDSA;
      break;
    case EVP_PKEY_EC: {
      // Zero-filled, so a lookup that writes nothing leaves an empty name and ends in the
      // unknown-curve error.
      char group[64] = {};
      size_t n = 0;
      EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &n);
      std::string_view g(group);
      // OpenSSL knows a curve by more than one name, so both the SEC or X9.62 name and the NIST
      // name are accepted.
      if (g == "prime256v1" || g == "P-256") type = kKeyECDSA256;
      if (g == "secp384r1" || g == "P-384") type = kKeyECDSA384;
      if (g == "secp521r1" || g == "P-521") type = kKeyECDSA521;
      if (type.empty())
        return errors::Fail(
            errors::Errorf("%w: ecdsa curve %q", ErrUnknownKeyType(), std::string(g)));
      break;
    }
    default:
      return errors::Fail(errors::Errorf(
          "%w: %s", ErrUnknownKeyType(),
          std::string(EVP_PKEY_get0_type_name(pkey) ? EVP_PKEY_get0_type_name(pkey) : "?")));
  }
  Writer w;
  w.String(type);
  if (auto s = detail::WriteKeyFields(type, pkey, w); !s) return errors::Fail(s.error());
  // Round-trip through the parser so the key holds only its public half.
  return ParsePublicKey(w.Data());
}

// Returns at the first line that is neither blank nor a comment, with its key or its error; a bad
// line is not skipped. rest is written on success only and points into the caller's text.
errors::Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text, std::string_view* rest) {
  constexpr std::string_view kSpace = " \t";
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // Steps past the line before parsing it, so text is ready to become rest. A last line without
    // a newline leaves it empty.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t start = line.find_first_not_of(kSpace);
    if (start == std::string_view::npos || line[start] == '#') continue;
    line = line.substr(start);

    AuthorizedKey out;
    // Cuts the first field off s and moves s to the start of the next: "ssh-rsa AAAA me" gives
    // "ssh-rsa" and leaves "AAAA me". After the last field s is empty.
    auto take_field = [&](std::string_view& s) {
      size_t end = s.find_first_of(kSpace);
      std::string_view f = s.substr(0, end);
      s = end == std::string_view::npos ? std::string_view() : s.substr(end);
      size_t next = s.find_first_not_of(kSpace);
      s = next == std::string_view::npos ? std::string_view() : s.substr(next);
      return f;
    };
    // Options come first when the first field is not a key type: they run
    // to the first space outside double quotes.
    std::string_view probe = line;
    std::string_view first = take_field(probe);
    std::string_view second;
    if (!IsKnownKeyType(first)) {
      bool quoted = false;
      size_t i = 0;
      for (; i < line.size(); ++i) {
        char c = line[i];
        // Inside quotes a backslash hides the next character, so \" does not end the quoted part.
        // The split below has to follow the same rule, or the two passes would disagree about
        // where quotes close.
        if (c == '\\' && quoted && i + 1 < line.size()) {
          ++i;
          continue;
        }
        if (c == '"') quoted = !quoted;
        if (!quoted && (c == ' ' || c == '\t')) break;
      }
      if (quoted) return errors::Fail(Malformed("unterminated quote in key options"));
      std::string_view opts = line.substr(0, i);
      std::string cur;
      quoted = false;
      for (size_t j = 0; j < opts.size(); ++j) {
        char c = opts[j];
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
          out.Options.push_back(std::move(cur));
          // A moved-from string has an unspecified value, so it is cleared before the next option
          // is collected.
          cur.clear();
          continue;
        }
        cur += c;
        // Copies the escaped character along with its backslash, so an escaped quote is kept and
        // does not toggle quoted.
        if (c == '\\' && quoted && j + 1 < opts.size()) cur += opts[++j];
      }
      out.Options.push_back(std::move(cur));
      line = line.substr(i);
      size_t next = line.find_first_not_of(kSpace);
      line = next == std::string_view::npos ? std::string_view() : line.substr(next);
      first = take_field(line);
    } else {
      line = probe;
    }
    second = take_field(line);
    auto decoded = base64::DecodeStd(second);
    if (!decoded)
      return errors::Fail(errors::Errorf("%w: %w", Malformed("key data"), decoded.error()));
    auto key = ParsePublicKey(AsBytes(*decoded));
    if (!key) return errors::Fail(key.error());
    // The type is written in clear and again inside the base64 data; a line where the two differ
    // is refused.
    if (key->Type() != first) {
      return errors::Fail(Malformed("key type " + std::string(first) + " does not match its data"));
    }
    out.Key = std::move(*key);
    size_t end = line.find_last_not_of(" \t");
    out.Comment = end == std::string_view::npos ? "" : std::string(line.substr(0, end + 1));
    if (rest) *rest = text;
    return out;
  }
  return errors::Fail(Malformed("no key found"));
}

std::vector<std::string> SignatureAlgorithmsFor(std::string_view t) {
  if (EndsWith(t, kCertSuffix)) {
    std::string base(t.substr(0, t.size() - kCertSuffix.size()));
    std::vector<std::string> out;
    for (auto& a : SignatureAlgorithmsFor(base)) out.push_back(a + std::string(kCertSuffix));
    return out;
  }
  if (t == kKeyRSA) return {kSigRSASHA512, kSigRSASHA256, kKeyRSA};
  return {std::string(t)};
}

// Only the two SHA-2 names for RSA differ from their key type. The suffix is taken off for the
// comparison and put back afterwards.
std::string KeyTypeForAlgorithm(std::string_view a) {
  std::string_view base = a;
  bool cert = EndsWith(a, kCertSuffix);
  if (cert) base = a.substr(0, a.size() - kCertSuffix.size());
  if (base == kSigRSASHA256 || base == kSigRSASHA512) base = kKeyRSA;
  return std::string(base) + (cert ? std::string(kCertSuffix) : "");
}

std::string UnderlyingAlgorithm(std::string_view a) {
  if (EndsWith(a, kCertSuffix)) return detail::CertifiedKeyType(a);
  return std::string(a);
}

bool IsSecurityKeyType(std::string_view t) { return t.starts_with("sk-"); }

bool IsSHA1SignatureAlgorithm(std::string_view a) {
  std::string u = UnderlyingAlgorithm(a);
  return u == kKeyRSA || u == kKeyDSA;
}

}  // namespace ssh
