// Helpers for the OpenSSL keys and digests the ssh package uses (the owning
// pointers come from the ossl kit). Internal to the package.
#pragma once

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "ossl/ossl.h"
#include "ssh/wire.h"

namespace ssh {
class PublicKey;
}

namespace ssh::detail {

using ossl::BnCtxPtr;
using ossl::CipherCtxPtr;
using ossl::MacCtxPtr;
using ossl::MacPtr;
using ossl::MdCtxPtr;
using ossl::ParamBldPtr;
using ossl::ParamPtr;
using ossl::PkeyCtxPtr;
using ossl::PkeyPtr;

// Shares an EVP_PKEY (up-ref'd).
std::shared_ptr<EVP_PKEY> SharePkey(EVP_PKEY* p);

// Builds a key from parameters (EVP_PKEY_fromdata); selection is
// EVP_PKEY_PUBLIC_KEY or EVP_PKEY_KEYPAIR.
errors::Result<PkeyPtr> PkeyFromParams(const char* type, OSSL_PARAM_BLD* bld, int selection);

// A BIGNUM parameter of a key, or null.
BnPtr GetBn(const EVP_PKEY* p, const char* name);

// One-shot digest with the named algorithm ("SHA256").
Bytes Digest(const EVP_MD* md, ByteView data);

// Wipes a secret buffer.
void Wipe(Bytes& b);

// Reads the private key fields that follow a plain key type name: the
// OpenSSH key format and the agent protocol share them. Fails with
// ErrUnknownKeyType or a malformed-data error.
errors::Result<std::shared_ptr<EVP_PKEY>> ReadPrivateKeyFields(std::string_view key_type,
                                                               Reader& r);
// The fields that follow a certificate in the agent protocol: those of the
// plain form the certificate does not hold.
errors::Result<std::shared_ptr<EVP_PKEY>> ReadCertPrivateKeyFields(const PublicKey& cert,
                                                                   Reader& r);
// Writes a private key's fields for a plain key type; with cert_form only
// those that follow a certificate.
errors::Status WritePrivateKeyFields(std::string_view key_type, EVP_PKEY* pkey, bool cert_form,
                                     Writer& w);

}  // namespace ssh::detail
