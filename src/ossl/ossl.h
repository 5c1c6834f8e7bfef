// Owning pointers for OpenSSL objects and OpenSSL's error queue as error
// values: the one place where the packages built on libcrypto (keys,
// certificates, session-key and JOSE sealing) get their RAII and their error
// texts, so none of them writes its own. Everything here is safe from any
// thread (OpenSSL's error queue is per thread).
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace ossl {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using MacPtr = std::unique_ptr<EVP_MAC, Deleter<EVP_MAC_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;

// Drains this thread's OpenSSL error queue into one line, the entries joined
// by "; " ("" when the queue is empty).
std::string DrainErrors();

// An error "what: <queue>" (just "what" when the queue is empty); the
// queue is drained either way so a later call does not report stale entries.
errors::Error Error(std::string_view what);

// Empties this thread's error queue; call before an operation whose failure
// is expected and handled so the entries it leaves do not leak into the
// next report.
void ClearErrors();

// A read-only memory BIO over these bytes (which must outlive it), or null
// when OpenSSL is out of memory.
BioPtr MemReader(std::string_view bytes);

// The bytes written so far to a memory BIO.
std::string MemContents(BIO* bio);

// Big-endian bytes of a non-negative number, left-padded with zeros to
// `width` bytes (no padding when width is 0 or too small).
std::string BignumBytes(const BIGNUM* n, int width = 0);

// A number from big-endian bytes, or null when OpenSSL is out of memory.
BignumPtr BignumFromBytes(std::string_view bytes);

// Fills the buffer from the system's cryptographic random source. Fails
// only when OpenSSL's generator cannot be seeded.
errors::Status RandomBytes(void* out, size_t n);
errors::Result<std::string> RandomBytes(size_t n);

// A new random (version 4) UUID in its 36-character lower-case form with
// hyphens. Fails only as RandomBytes does.
errors::Result<std::string> NewUUID();
// The version 4 UUID text made of 16 bytes (version and variant bits set
// here); other sizes give "".
std::string FormatUUIDv4(std::string bytes);

// The SHA-256 digest of data in lower-case hexadecimal (64 digits), as
// content hashes and digest-named files are written.
std::string Sha256Hex(std::string_view data);

// RSA-OAEP (RFC 8017) with SHA-256 as the hash and the MGF1 hash and an
// empty label, as both the session-key envelope and JOSE "RSA-OAEP-256"
// use it. Decrypt fails on any mismatch without saying why (a reason would
// help an attacker probing the padding).
errors::Result<std::string> RSAOAEP256Encrypt(EVP_PKEY* pub, std::string_view plain);
errors::Result<std::string> RSAOAEP256Decrypt(EVP_PKEY* priv, std::string_view sealed);

}  // namespace ossl
