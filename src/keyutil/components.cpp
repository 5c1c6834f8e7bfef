// Keys from their numbers, as key files and JSON Web Keys carry them.

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "keyutil/keyutil.h"
#include "ossl/ossl.h"

namespace keyutil {
namespace {

using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ossl::Deleter<OSSL_PARAM_BLD_free>>;

errors::Result<Key> FromParams(const char* type, OSSL_PARAM_BLD* bld, bool is_private) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  if (params == nullptr) return errors::Fail(ossl::Error("building key parameters"));
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  bool ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &pkey, is_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                              params) == 1;
  OSSL_PARAM_free(params);
  Key key = Key::Adopt(pkey);
  if (!ok || !key) return errors::Fail(ossl::Error("invalid key"));
  // Outside input names the numbers: a point off its curve or halves that do
  // not belong together must not become a key.
  ossl::PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  int good = !check       ? 0
             : is_private ? EVP_PKEY_pairwise_check(check.get())
                          : EVP_PKEY_public_check(check.get());
  if (good != 1) {
    return errors::Fail(
        ossl::Error(is_private ? "public and private key do not match" : "invalid public key"));
  }
  return key;
}

}  // namespace

errors::Result<Key> NewRSAKey(const RSAComponents& c) {
  ossl::BignumPtr n = ossl::BignumFromBytes(c.N), e = ossl::BignumFromBytes(c.E);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld) return errors::Fail(ossl::Error("building RSA key"));
  if (BN_is_zero(n.get()) || BN_is_zero(e.get()))
    return errors::Fail(errors::New("invalid RSA key"));
  if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return errors::Fail(ossl::Error("building RSA key"));
  }
  if (c.D.empty()) return FromParams("RSA", bld.get(), false);

  ossl::BignumPtr d = ossl::BignumFromBytes(c.D), p = ossl::BignumFromBytes(c.P),
                  q = ossl::BignumFromBytes(c.Q);
  ossl::BignumPtr dmp1(BN_new()), dmq1(BN_new()), iqmp(BN_new()), pm1(BN_new()), qm1(BN_new());
  ossl::BnCtxPtr ctx(BN_CTX_new());
  if (!d || !p || !q || !dmp1 || !dmq1 || !iqmp || !pm1 || !qm1 || !ctx) {
    return errors::Fail(ossl::Error("building RSA key"));
  }
  if (BN_is_zero(p.get()) || BN_is_zero(q.get()))
    return errors::Fail(errors::New("invalid RSA key"));
  // The CRT values follow from d, p and q; computing them rather than
  // trusting copies keeps a file's inconsistent copies from mattering.
  if (!BN_sub(pm1.get(), p.get(), BN_value_one()) || !BN_sub(qm1.get(), q.get(), BN_value_one()) ||
      !BN_mod(dmp1.get(), d.get(), pm1.get(), ctx.get()) ||
      !BN_mod(dmq1.get(), d.get(), qm1.get(), ctx.get()) ||
      BN_mod_inverse(iqmp.get(), q.get(), p.get(), ctx.get()) == nullptr) {
    ossl::ClearErrors();
    return errors::Fail(errors::New("invalid RSA key"));
  }
  if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()) != 1) {
    return errors::Fail(ossl::Error("building RSA key"));
  }
  return FromParams("RSA", bld.get(), true);
}

errors::Result<Key> NewECKey(std::string_view group, std::string_view point, std::string_view d) {
  std::string name(group);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, name.c_str(), 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return errors::Fail(ossl::Error("building EC key"));
  }
  ossl::BignumPtr priv;
  if (!d.empty()) {
    priv = ossl::BignumFromBytes(d);
    if (!priv || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1) {
      return errors::Fail(ossl::Error("building EC key"));
    }
  }
  return FromParams("EC", bld.get(), !d.empty());
}

}  // namespace keyutil
