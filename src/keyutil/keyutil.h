// Key and certificate encodings: PEM blocks, PKCS#1, PKCS#8 and SEC 1
// private keys, X.509 certificates, the traditional passphrase-encrypted PEM
// form, OpenSSH private-key files, subject key identifiers and hex
// fingerprints. The rest of the client (the SSH credential store, key
// generation, the SSH library, the local certificate authority, RDP and TLS
// certificate handling) converts keys through here and never calls the
// encoders itself.
//
// Every operation is a pure function of its arguments: no state, no locks,
// safe from any thread. Bytes are held in std::string.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "ssh/certificate.h"

namespace keyutil {

// The kinds of key the client works with. Anything else (DSA, X25519,
// RSA-PSS-only keys, curves other than the NIST ones) is kOther.
enum class KeyType { kOther, kRSA, kECDSA, kEd25519 };

// A key held by OpenSSL: a public key, or a private key (which also holds
// its public half). Copies share one immutable OpenSSL object. A default
// Key holds nothing.
class Key {
 public:
  Key() = default;
  // Takes ownership of pkey (null gives an empty Key).
  static Key Adopt(EVP_PKEY* pkey);
  // Shares pkey, taking a reference of its own.
  static Key Share(EVP_PKEY* pkey);

  explicit operator bool() const { return pkey_ != nullptr; }
  EVP_PKEY* get() const { return pkey_.get(); }

  KeyType Type() const;
  // "RSA", "ECDSA", "Ed25519", or OpenSSL's name of another kind ("" when
  // empty).
  std::string TypeName() const;
  // Whether the private half is present.
  bool IsPrivate() const;
  // The public half alone. Fails only for an empty key or an OpenSSL fault.
  errors::Result<Key> Public() const;
  // Same key material (public halves compared).
  bool Equal(const Key& other) const;

 private:
  std::shared_ptr<EVP_PKEY> pkey_;
};

// A parsed X.509 certificate; copies share one immutable OpenSSL object.
class Certificate {
 public:
  Certificate() = default;
  static Certificate Adopt(X509* cert);
  explicit operator bool() const { return cert_ != nullptr; }
  X509* get() const { return cert_.get(); }
  // The certificate's DER bytes.
  std::string Raw() const;
  // The subject public key. Fails when OpenSSL cannot decode it.
  errors::Result<Key> PublicKey() const;

 private:
  std::shared_ptr<X509> cert_;
};

// One PEM block (RFC 7468 text with the RFC 1421 headers that the
// traditional encrypted form uses). Headers keep their order.
struct PEMBlock {
  std::string Type;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Bytes;

  // The value of the first header with this name, or null.
  const std::string* Header(std::string_view name) const;
};

// The first well-formed PEM block of data and the text after it. Text before
// the block is skipped; a malformed block (bad boundary, bad Base64, END
// naming another type) is passed over and the search goes on after its
// BEGIN line. No block at all gives nullopt.
std::optional<std::pair<PEMBlock, std::string_view>> DecodePEM(std::string_view data);

// The block as text: the BEGIN line, headers ("Proc-Type" first, then the
// others in order) and a blank line when there are headers, the body in
// standard Base64 in lines of 64 characters, and the END line; every line
// ends with a line feed.
std::string EncodePEM(const PEMBlock& block);

// One block with no headers: GenPEM(der, "CERTIFICATE").
std::string GenPEM(std::string_view der, std::string_view type);

// Each byte as two lower-case hex digits joined by ":" ("0a:1b:ff"); empty
// input gives "". Never fails.
std::string BytesToFingerprint(std::string_view bytes);

// RFC 5280 4.2.1.2 method 1: SHA-1 of the RSAPublicKey DER, of the
// uncompressed EC point, or of the 32 Ed25519 bytes; 20 bytes. Any other
// kind, or no key, fails with "unsupported key type".
errors::Result<std::string> ComputeSubjectKeyId(const Key& key);

// An RSA, ECDSA or Ed25519 private key as PKCS#8 PEM ("PRIVATE KEY"). Any
// other kind fails with "unhandled private key type".
errors::Result<std::string> MarshalPrivateKey(const Key& key);

// A signing key from the first PEM block of pem: "PRIVATE KEY" (PKCS#8) or
// "RSA PRIVATE KEY" (PKCS#1, headers not read). Fails with "no PEM block
// found", "Could not parse PKCS8 private key", "Could not parse PKCS1 private
// key", "Unrecognized PEM block type" (any other type), or "Key could not
// satisfy crypto.Signer type!" (a key that cannot sign, such as X25519).
errors::Result<Key> UnmarshalPrivateKey(std::string_view pem);

// An RSA private key as PKCS#1 PEM ("RSA PRIVATE KEY"). Fails only when the
// key is not an RSA private key.
errors::Result<std::string> MarshalRSAPrivateKey(const Key& key);

// As MarshalRSAPrivateKey, encrypted in the traditional form: AES-128-CBC
// with a fresh random IV, the key derived from the passphrase and the IV's
// first eight bytes as OpenSSL's EVP_BytesToKey does (MD5, one round), and
// the "Proc-Type: 4,ENCRYPTED" and "DEK-Info: AES-128-CBC,<iv hex>" headers.
// That derivation is weak, but it is what this file format is; callers that
// choose the format choose it.
errors::Result<std::string> MarshalRSAPrivateKeyWithPassphrase(const Key& key,
                                                               std::string_view passphrase);

// The certificate in the first PEM block, which must be of type
// "CERTIFICATE". Fails with "no PEM block found", "invalid PEM block type",
// or the parser's error. A chain gives its first certificate.
errors::Result<Certificate> UnmarshalX509Certificate(std::string_view pem);

// The DER bytes, unchecked, as a "CERTIFICATE" PEM block.
std::string MarshalX509CertificateDER(std::string_view der);

// The OpenSSH certificate of one authorized_keys line (options before it and
// a comment after it are allowed; only the first key line is read). Fails
// with the line parser's error, or with "invalid certificate, got: <type>"
// naming the key type of a plain public key.
errors::Result<ssh::Certificate> UnmarshalSSHCertificate(std::string_view line);

// The error of a wrong passphrase, one value compared by identity:
// "x509: decryption password incorrect".
const errors::Error& ErrIncorrectPassword();
// The error of an encrypted key read without a passphrase:
// "ssh: this private key is passphrase protected".
const errors::Error& ErrPassphraseMissing();

// Any supported private key from its file text: PEM PKCS#1, SEC 1 EC,
// PKCS#8, or an OpenSSH private-key file.
//
// With no passphrase (nullopt) the key must not be encrypted; an encrypted
// one fails with ErrPassphraseMissing(). With a passphrase (even an empty
// one) the key must be encrypted: a traditional encrypted PEM block or a
// passphrase-protected OpenSSH file. A wrong passphrase fails with
// ErrIncorrectPassword(); a key that is not encrypted fails with an error of
// its own.
errors::Result<Key> ParseEncryptedRawPrivateKey(std::string_view data,
                                                std::optional<std::string_view> passphrase);
// The same operation under the name its callers know.
errors::Result<Key> ParseRawPrivateKeyWithPassphrase(std::string_view data,
                                                     std::optional<std::string_view> passphrase);

// DER forms for callers that hold keys in binary: SubjectPublicKeyInfo for
// public keys, PKCS#8 / PKCS#1 / SEC 1 for private keys. Parsing refuses
// trailing bytes.
errors::Result<std::string> MarshalPKIXPublicKey(const Key& key);
errors::Result<Key> ParsePKIXPublicKey(std::string_view der);
errors::Result<Key> ParsePKCS8PrivateKey(std::string_view der);
errors::Result<Key> ParsePKCS1PrivateKey(std::string_view der);
errors::Result<Key> ParseECPrivateKey(std::string_view der);

// Keys from their numbers (big-endian magnitudes). An RSA key is private
// when D is set, and then needs P and Q (the CRT values are computed). An EC
// key takes its group ("P-256", "P-384", "P-521"), its public point in SEC 1
// form, and optionally its private scalar. Fails when the numbers do not
// make a valid key: a point off its curve, halves that do not match.
struct RSAComponents {
  std::string N, E, D, P, Q;
};
errors::Result<Key> NewRSAKey(const RSAComponents& c);
errors::Result<Key> NewECKey(std::string_view group, std::string_view point,
                             std::string_view d = {});

namespace detail {
// UnmarshalX509Certificate with the text after the first PEM block.
errors::Result<std::pair<Certificate, std::string_view>> UnmarshalNextX509Certificate(
    std::string_view pem);
}  // namespace detail

}  // namespace keyutil
