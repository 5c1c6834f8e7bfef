// Private key files: PEM through OpenSSL's decoders, and the OpenSSH
// container ("openssh-key-v1") parsed here.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstring>

#include "base64/base64.h"
#include "ssh/crypto.h"
#include "ssh/signer.h"

namespace ssh {

using detail::BnCtxPtr;
using detail::ParamBldPtr;
using detail::PkeyPtr;

const errors::Error& ErrPassphraseRequired() {
  static const errors::Error e = errors::New("ssh: this private key is passphrase protected");
  return e;
}

const errors::Error& ErrWrongPassphrase() {
  static const errors::Error e = errors::New("ssh: wrong passphrase");
  return e;
}

namespace {

// A private key file larger than this is not a key.
constexpr size_t kMaxPrivateKeyText = 1 << 20;
constexpr std::string_view kOpenSSHBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSSHEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSSHMagic{"openssh-key-v1\0", 15};

struct Passphrase {
  std::string_view text;
  bool given;
  bool asked = false;
};

int PassCallback(char* buf, int size, int, void* u) {
  auto* p = static_cast<Passphrase*>(u);
  p->asked = true;
  if (!p->given || p->text.size() > size_t(size)) return -1;
  std::memcpy(buf, p->text.data(), p->text.size());
  return int(p->text.size());
}

errors::Result<PrivateKey> ParsePEM(std::string_view text, Passphrase pass) {
  bool encrypted = text.find("ENCRYPTED") != std::string_view::npos;
  if (encrypted && !pass.given) return errors::Fail(ErrPassphraseRequired());
  ossl::BioPtr bio = ossl::MemReader(text);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, PassCallback, &pass);
  if (!key) {
    if (encrypted) {
      ERR_clear_error();
      return errors::Fail(ErrWrongPassphrase());
    }
    return errors::Fail(
        errors::Errorf("%w: %s", Malformed("private key"), ossl::Error("PEM").Message()));
  }
  return PrivateKey{std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free), ""};
}

errors::Result<PrivateKey> ParseOpenSSH(std::string_view text) {
  size_t begin = text.find(kOpenSSHBegin);
  size_t end = text.find(kOpenSSHEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    return errors::Fail(Malformed("OPENSSH PRIVATE KEY block"));
  }
  std::string b64;
  for (char ch : text.substr(begin + kOpenSSHBegin.size(), end - begin - kOpenSSHBegin.size())) {
    if (ch != '\n' && ch != '\r' && ch != ' ' && ch != '\t') b64 += ch;
  }
  auto raw = base64::DecodeStd(b64);
  if (!raw)
    return errors::Fail(
        errors::Errorf("%w: %w", Malformed("OPENSSH PRIVATE KEY block"), raw.error()));
  Reader r(*raw);
  auto magic = r.Raw(kOpenSSHMagic.size());
  if (!magic || AsString(*magic) != kOpenSSHMagic)
    return errors::Fail(Malformed("not an openssh-key-v1 key"));
  auto cipher = r.Text();
  if (!cipher) return errors::Fail(cipher.error());
  auto kdf = r.Text();
  if (!kdf) return errors::Fail(kdf.error());
  auto kdf_opts = r.String();
  if (!kdf_opts) return errors::Fail(kdf_opts.error());
  if (*cipher != "none" || *kdf != "none") return errors::Fail(ErrPassphraseRequired());
  auto count = r.Uint32();
  if (!count) return errors::Fail(count.error());
  if (*count != 1) return errors::Fail(Malformed("openssh key file must hold exactly one key"));
  auto pub = r.String();
  if (!pub) return errors::Fail(pub.error());
  auto priv = r.String();
  if (!priv) return errors::Fail(priv.error());
  if (auto f = r.Finish("openssh key"); !f) return errors::Fail(f.error());

  Reader pr(*priv);
  auto c1 = pr.Uint32();
  auto c2 = c1 ? pr.Uint32() : errors::Result<uint32_t>(errors::Fail(c1.error()));
  if (!c2) return errors::Fail(c2.error());
  if (*c1 != *c2) return errors::Fail(Malformed("openssh key check bytes differ"));
  auto type = pr.Text();
  if (!type) return errors::Fail(type.error());
  auto key = detail::ReadPrivateKeyFields(*type, pr);
  if (!key) return errors::Fail(key.error());
  auto comment = pr.Text();
  if (!comment) return errors::Fail(comment.error());
  // Padding is 1, 2, 3, ...
  for (uint8_t i = 1; !pr.Empty(); ++i) {
    auto b = pr.Byte();
    if (!b || *b != i) return errors::Fail(Malformed("openssh key padding"));
  }
  auto derived = PublicKeyFromPkey(key->get());
  if (!derived) return errors::Fail(derived.error());
  if (derived->Blob() != Bytes(pub->begin(), pub->end())) {
    return errors::Fail(Malformed("openssh key's public and private halves differ"));
  }
  return PrivateKey{std::move(*key), std::move(*comment)};
}

errors::Result<PrivateKey> Parse(std::string_view text, Passphrase pass) {
  if (text.size() > kMaxPrivateKeyText)
    return errors::Fail(Malformed("private key file too large"));
  if (text.find(kOpenSSHBegin) != std::string_view::npos) return ParseOpenSSH(text);
  return ParsePEM(text, pass);
}

}  // namespace

namespace {

// The public fields a certificate carries that the plain private form
// repeats before its private ones (RSA in the private order n, e).
errors::Status WritePrivatePrefix(std::string_view type, EVP_PKEY* pkey, Writer& w) {
  if (type == kKeyEd25519) return {};  // its private form repeats the key itself
  if (type == kKeyRSA) {
    BnPtr n = detail::GetBn(pkey, OSSL_PKEY_PARAM_RSA_N),
          e = detail::GetBn(pkey, OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e) return errors::Fail(ossl::Error("ssh: rsa key"));
    w.Mpint(n.get()).Mpint(e.get());
    return {};
  }
  return detail::WriteKeyFields(type, pkey, w);
}

}  // namespace

namespace detail {

errors::Result<std::shared_ptr<EVP_PKEY>> ReadPrivateKeyFields(std::string_view type, Reader& r) {
  auto share = [](PkeyPtr p) { return std::shared_ptr<EVP_PKEY>(p.release(), EVP_PKEY_free); };
  if (type == kKeyEd25519) {
    auto pk = r.String();
    if (!pk) return errors::Fail(pk.error());
    auto sk = r.String();
    if (!sk) return errors::Fail(sk.error());
    if (pk->size() != 32 || sk->size() != 64)
      return errors::Fail(Malformed("ed25519 private key length"));
    PkeyPtr p(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, sk->data(), 32));
    if (!p) return errors::Fail(ossl::Error("ssh: ed25519 key"));
    return share(std::move(p));
  }
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  std::vector<BnPtr> keep;
  auto mp = [&](const char* name) -> errors::Status {
    auto v = r.Mpint(kMaxRSABits / 8);
    if (!v) return errors::Fail(v.error());
    if (name) OSSL_PARAM_BLD_push_BN(bld.get(), name, v->get());
    keep.push_back(std::move(*v));
    return {};
  };
  const char* kind = nullptr;
  if (const char* curve = detail::CurveOf(type)) {
    kind = "EC";
    auto id = r.Text();
    if (!id) return errors::Fail(id.error());
    auto q = r.String();
    if (!q) return errors::Fail(q.error());
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, q->data(), q->size());
    if (auto s = mp(OSSL_PKEY_PARAM_PRIV_KEY); !s) return errors::Fail(s.error());
  } else if (type == kKeyRSA) {
    kind = "RSA";
    // n, e, d, iqmp, p, q; OpenSSL also wants d mod (p-1) and d mod (q-1).
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,       OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,       OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                           OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2};
    for (const char* n : names) {
      if (auto s = mp(n); !s) return errors::Fail(s.error());
    }
    BnCtxPtr bctx(BN_CTX_new());
    const BIGNUM* d = keep[2].get();
    for (int i : {4, 5}) {
      BnPtr pm1(BN_dup(keep[size_t(i)].get())), ex(BN_new());
      if (!pm1 || !ex || !BN_sub_word(pm1.get(), 1) || BN_is_zero(pm1.get()) ||
          !BN_mod(ex.get(), d, pm1.get(), bctx.get())) {
        return errors::Fail(Malformed("rsa private key"));
      }
      OSSL_PARAM_BLD_push_BN(bld.get(),
                             i == 4 ? OSSL_PKEY_PARAM_RSA_EXPONENT1 : OSSL_PKEY_PARAM_RSA_EXPONENT2,
                             ex.get());
      keep.push_back(std::move(ex));
    }
  } else if (type == kKeyDSA) {
    kind = "DSA";
    const char* names[] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                           OSSL_PKEY_PARAM_PUB_KEY, OSSL_PKEY_PARAM_PRIV_KEY};
    for (const char* n : names) {
      if (auto s = mp(n); !s) return errors::Fail(s.error());
    }
  } else {
    return errors::Fail(errors::Errorf("%w: %q", ErrUnknownKeyType(), std::string(type)));
  }
  auto p = detail::PkeyFromParams(kind, bld.get(), EVP_PKEY_KEYPAIR);
  if (!p) return errors::Fail(p.error());
  return share(std::move(*p));
}

errors::Status WritePrivateKeyFields(std::string_view type, EVP_PKEY* pkey, bool cert_form,
                                     Writer& w) {
  if (!cert_form) {
    if (auto s = WritePrivatePrefix(type, pkey, w); !s) return s;
  }
  auto bns = [&](std::initializer_list<const char*> names) -> errors::Status {
    for (const char* name : names) {
      BnPtr b = GetBn(pkey, name);
      if (!b) return errors::Fail(ossl::Error("ssh: private key"));
      w.Mpint(b.get());
    }
    return {};
  };
  if (type == kKeyEd25519) {
    uint8_t pk[32], sk[64];
    size_t pn = sizeof pk, sn = 32;
    if (EVP_PKEY_get_raw_public_key(pkey, pk, &pn) <= 0 ||
        EVP_PKEY_get_raw_private_key(pkey, sk, &sn) <= 0 || pn != 32 || sn != 32) {
      return errors::Fail(ossl::Error("ssh: ed25519 key"));
    }
    std::memcpy(sk + 32, pk, 32);
    w.String(ByteView(pk, 32)).String(ByteView(sk, 64));
    OPENSSL_cleanse(sk, sizeof sk);
    return {};
  }
  if (CurveOf(type)) return bns({OSSL_PKEY_PARAM_PRIV_KEY});
  if (type == kKeyRSA) {
    return bns({OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2});
  }
  if (type == kKeyDSA) return bns({OSSL_PKEY_PARAM_PRIV_KEY});
  return errors::Fail(errors::Errorf("%w: %q", ErrUnknownKeyType(), std::string(type)));
}

errors::Result<std::shared_ptr<EVP_PKEY>> ReadCertPrivateKeyFields(const PublicKey& cert,
                                                                   Reader& r) {
  // The fields after a certificate are the plain form without the public
  // ones the certificate already holds: put those back in front and read
  // the plain form.
  Writer full;
  if (auto s = WritePrivatePrefix(cert.KeyType(), cert.Pkey(), full); !s)
    return errors::Fail(s.error());
  size_t prefix = full.Size();
  full.Raw(r.Rest());
  Reader fr(full.Data());
  auto key = ReadPrivateKeyFields(cert.KeyType(), fr);
  size_t used = full.Size() - fr.Remaining() - prefix;
  Bytes secret = std::move(full).Data();
  Wipe(secret);
  if (!key) return key;
  if (auto skip = r.Raw(used); !skip) return errors::Fail(skip.error());
  return key;
}

}  // namespace detail

errors::Result<PrivateKey> ParseRawPrivateKey(std::string_view text) {
  return Parse(text, Passphrase{"", false});
}

errors::Result<PrivateKey> ParseRawPrivateKeyWithPassphrase(std::string_view text,
                                                            std::string_view passphrase) {
  return Parse(text, Passphrase{passphrase, true});
}

}  // namespace ssh
