#include "ssh/signer.h"

#include <openssl/ec.h>

#include "ssh/certificate.h"
#include "ssh/crypto.h"

namespace ssh {

using detail::MdCtxPtr;

namespace {

// Splits a DER (r, s) signature into its two magnitudes.
errors::Status DERToRS(ByteView der, Bytes& r, Bytes& s) {
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
  if (!sig) return errors::Fail(ossl::Error("ssh: signature"));
  const BIGNUM *br, *bs;
  ECDSA_SIG_get0(sig, &br, &bs);
  r.resize(size_t(BN_num_bytes(br)));
  BN_bn2bin(br, r.data());
  s.resize(size_t(BN_num_bytes(bs)));
  BN_bn2bin(bs, s.data());
  ECDSA_SIG_free(sig);
  return {};
}

errors::Result<Bytes> SignDigest(EVP_PKEY* pkey, const EVP_MD* md, ByteView data) {
  MdCtxPtr mctx(EVP_MD_CTX_new());
  size_t n = 0;
  if (!mctx || EVP_DigestSignInit(mctx.get(), nullptr, md, nullptr, pkey) <= 0 ||
      EVP_DigestSign(mctx.get(), nullptr, &n, data.data(), data.size()) <= 0) {
    return errors::Fail(ossl::Error("ssh: sign"));
  }
  Bytes out(n);
  if (EVP_DigestSign(mctx.get(), out.data(), &n, data.data(), data.size()) <= 0) {
    return errors::Fail(ossl::Error("ssh: sign"));
  }
  out.resize(n);
  return out;
}

class KeySigner final : public Signer {
 public:
  KeySigner(std::shared_ptr<EVP_PKEY> key, PublicKey pub)
      : key_(std::move(key)), pub_(std::move(pub)) {}

  const PublicKey& Public() const override { return pub_; }

  errors::Result<Signature> Sign(const ctx::Context& c, ByteView data,
                                 std::string_view algorithm) override {
    if (c.Done()) return errors::Fail(c.Err());
    const std::string& t = pub_.Type();
    std::string alg =
        algorithm.empty() ? SignatureAlgorithmsFor(t).front() : std::string(algorithm);
    if (KeyTypeForAlgorithm(alg) != t) {
      return errors::Fail(
          errors::Errorf("%w: cannot sign %q with a %q key", ErrUnknownKeyType(), alg, t));
    }
    if (t == kKeyEd25519) {
      auto sig = SignDigest(key_.get(), nullptr, data);
      if (!sig) return errors::Fail(sig.error());
      return Signature{alg, std::move(*sig)};
    }
    if (t == kKeyRSA) {
      const EVP_MD* md = alg == kSigRSASHA512   ? EVP_sha512()
                         : alg == kSigRSASHA256 ? EVP_sha256()
                                                : EVP_sha1();
      auto sig = SignDigest(key_.get(), md, data);
      if (!sig) return errors::Fail(sig.error());
      return Signature{alg, std::move(*sig)};
    }
    bool dsa = t == kKeyDSA;
    auto der = SignDigest(key_.get(), dsa ? EVP_sha1() : detail::ECDSADigest(t), data);
    if (!der) return errors::Fail(der.error());
    Bytes r, s;
    if (auto st = DERToRS(*der, r, s); !st) return errors::Fail(st.error());
    if (dsa) {
      // Two 160-bit integers, each left-padded to 20 bytes.
      if (r.size() > 20 || s.size() > 20)
        return errors::Fail(errors::New("ssh: dsa signature too long"));
      Bytes blob(40, 0);
      std::copy(r.begin(), r.end(), blob.begin() + ptrdiff_t(20 - r.size()));
      std::copy(s.begin(), s.end(), blob.begin() + ptrdiff_t(40 - s.size()));
      return Signature{alg, std::move(blob)};
    }
    return Signature{alg, Writer().MpintBytes(r).MpintBytes(s).Data()};
  }

 private:
  std::shared_ptr<EVP_PKEY> key_;
  PublicKey pub_;
};

class CertSigner final : public Signer {
 public:
  CertSigner(PublicKey cert, std::shared_ptr<Signer> inner)
      : cert_(std::move(cert)), inner_(std::move(inner)) {}

  const PublicKey& Public() const override { return cert_; }

  errors::Result<Signature> Sign(const ctx::Context& c, ByteView data,
                                 std::string_view algorithm) override {
    // Certificate algorithms sign as their plain counterparts.
    return inner_->Sign(c, data, UnderlyingAlgorithm(algorithm));
  }

 private:
  PublicKey cert_;
  std::shared_ptr<Signer> inner_;
};

}  // namespace

errors::Result<std::shared_ptr<Signer>> NewSignerFromKey(EVP_PKEY* private_key) {
  auto pub = PublicKeyFromPkey(private_key);
  if (!pub) return errors::Fail(pub.error());
  return std::shared_ptr<Signer>(
      std::make_shared<KeySigner>(detail::SharePkey(private_key), std::move(*pub)));
}

errors::Result<std::shared_ptr<Signer>> NewCertSigner(const PublicKey& cert,
                                                      std::shared_ptr<Signer> signer) {
  if (!cert.Cert()) return errors::Fail(errors::New("ssh: not a certificate"));
  if (!(cert.Cert()->Key == signer->Public())) {
    return errors::Fail(errors::New("ssh: certificate is for another key"));
  }
  return std::shared_ptr<Signer>(std::make_shared<CertSigner>(cert, std::move(signer)));
}

errors::Result<std::shared_ptr<Signer>> ParsePrivateKey(std::string_view text) {
  auto k = ParseRawPrivateKey(text);
  if (!k) return errors::Fail(k.error());
  return NewSignerFromKey(k->Key.get());
}

}  // namespace ssh
