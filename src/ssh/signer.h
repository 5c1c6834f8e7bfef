// Signers: the one path through which every private key signs, whether the
// key is in memory (ParsePrivateKey), held by an agent, or decrypted only
// when a signature is needed. The transport signs exchange hashes with a
// server's host keys through it, and user authentication signs with it.
// Implementations must allow Sign from several threads at once.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "ssh/keys.h"

namespace ssh {

class Signer {
 public:
  virtual ~Signer() = default;
  // The public key (or certificate) that signatures verify with.
  virtual const PublicKey& Public() const = 0;
  // Signs data with the named signature algorithm ("rsa-sha2-256"; for a
  // certificate signer also the certificate algorithm names); an empty name
  // means the key's own algorithm (for RSA keys "rsa-sha2-512"). Fails when
  // the algorithm does not suit the key, or as the key's holder fails (an
  // agent that refuses, a passphrase not given), or when c ends.
  virtual errors::Result<Signature> Sign(const ctx::Context& c, ByteView data,
                                         std::string_view algorithm) = 0;
};

// A signer for an in-memory private key (RSA, DSA, ECDSA P-256/384/521,
// Ed25519). Fails with ErrUnknownKeyType for other kinds.
errors::Result<std::shared_ptr<Signer>> NewSignerFromKey(EVP_PKEY* private_key);

// A signer that presents cert (a certificate for signer's key) and signs with
// signer. Fails when cert is not a certificate or certifies another key.
errors::Result<std::shared_ptr<Signer>> NewCertSigner(const PublicKey& cert,
                                                      std::shared_ptr<Signer> signer);

// The private key is protected by a passphrase and none was given.
const errors::Error& ErrPassphraseRequired();  // "ssh: this private key is passphrase protected"
// The passphrase given does not open the key.
const errors::Error& ErrWrongPassphrase();  // "ssh: wrong passphrase"

// An in-memory private key: the OpenSSL key and the comment the file held
// (OpenSSH format only; "" otherwise).
struct PrivateKey {
  std::shared_ptr<EVP_PKEY> Key;
  std::string Comment;
};

// Parses a private key: PEM ("RSA PRIVATE KEY" PKCS#1, "PRIVATE KEY" PKCS#8,
// "EC PRIVATE KEY" SEC1, "DSA PRIVATE KEY") or the unencrypted OpenSSH
// format ("OPENSSH PRIVATE KEY"). Fails with ErrPassphraseRequired for an
// encrypted key, with a malformed-data error otherwise. Never prompts.
errors::Result<PrivateKey> ParseRawPrivateKey(std::string_view text);
// The same for PEM keys encrypted with a passphrase (legacy PEM encryption
// or encrypted PKCS#8). Fails with ErrWrongPassphrase when it does not open.
errors::Result<PrivateKey> ParseRawPrivateKeyWithPassphrase(std::string_view text,
                                                            std::string_view passphrase);
// ParseRawPrivateKey and NewSignerFromKey in one.
errors::Result<std::shared_ptr<Signer>> ParsePrivateKey(std::string_view text);

}  // namespace ssh
