#include "ssh/crypto.h"

#include <openssl/crypto.h>

namespace ssh::detail {

std::shared_ptr<EVP_PKEY> SharePkey(EVP_PKEY* p) {
  EVP_PKEY_up_ref(p);
  return std::shared_ptr<EVP_PKEY>(p, EVP_PKEY_free);
}

errors::Result<PkeyPtr> PkeyFromParams(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) <= 0) {
    return errors::Fail(ossl::Error("ssh: key parameters"));
  }
  EVP_PKEY* out = nullptr;
  if (EVP_PKEY_fromdata(pctx.get(), &out, selection, params.get()) <= 0) {
    return errors::Fail(errors::Errorf("%w: %s", Malformed("invalid key"),
                                       ossl::Error("key parameters").Message()));
  }
  return PkeyPtr(out);
}

BnPtr GetBn(const EVP_PKEY* p, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(p, name, &bn) <= 0) return nullptr;
  return BnPtr(bn);
}

Bytes Digest(const EVP_MD* md, ByteView data) {
  Bytes out(size_t(EVP_MD_get_size(md)));
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

void Wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

}  // namespace ssh::detail
