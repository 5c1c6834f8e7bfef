// Owning pointers and small helpers for the OpenSSL objects the ssh package
// uses. Internal to the package.
#pragma once

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "ssh/wire.h"

namespace ssh::detail {

template <auto Free>
struct OsslFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OsslFree<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OsslFree<EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OsslFree<EVP_CIPHER_CTX_free>>;
using MacPtr = std::unique_ptr<EVP_MAC, OsslFree<EVP_MAC_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, OsslFree<EVP_MAC_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, OsslFree<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, OsslFree<OSSL_PARAM_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, OsslFree<BN_CTX_free>>;

// Shares an EVP_PKEY (up-ref'd).
std::shared_ptr<EVP_PKEY> SharePkey(EVP_PKEY* p);

// "what: <OpenSSL's error queue>", draining the queue of this thread.
errors::Error OsslError(std::string_view what);

// Builds a key from parameters (EVP_PKEY_fromdata); selection is
// EVP_PKEY_PUBLIC_KEY or EVP_PKEY_KEYPAIR.
errors::Result<PkeyPtr> PkeyFromParams(const char* type, OSSL_PARAM_BLD* bld, int selection);

// A BIGNUM parameter of a key, or null.
BnPtr GetBn(const EVP_PKEY* p, const char* name);

// One-shot digest with the named algorithm ("SHA256").
Bytes Digest(const EVP_MD* md, ByteView data);

// Wipes a secret buffer.
void Wipe(Bytes& b);

}  // namespace ssh::detail
