// A stand-in for a security key in tests: an Ed25519 or P-256 key in memory
// that presents the security-key public key and signs as an authenticator
// does (OpenSSH's PROTOCOL.u2f), with chosen flags and counter. No
// authenticator is needed, and what it makes checks against the real
// OpenSSH. Not part of the library's interface.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "ssh/crypto.h"
#include "ssh/keys.h"
#include "ssh/signer.h"
#include "ssh/wire.h"

namespace vdktest_ssh {

class FakeSecurityKey : public ssh::Signer {
 public:
  // type: ssh::kKeySKEd25519 or ssh::kKeySKECDSA256.
  FakeSecurityKey(std::string type, std::string application = "ssh:")
      : type_(std::move(type)), application_(std::move(application)) {
    const bool ed = type_ == ssh::kKeySKEd25519;
    EVP_PKEY* k = ed ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                     : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    auto inner = ssh::NewSignerFromKey(k);
    EVP_PKEY_free(k);
    inner_ = inner ? *inner : nullptr;
    // The plain key's fields, then the application.
    ssh::Reader r(inner_->Public().Blob());
    (void)r.Text();
    ssh::Writer w;
    w.String(type_).Raw(r.Rest()).String(application_);
    public_ = *ssh::ParsePublicKey(w.Data());
  }

  const ssh::PublicKey& Public() const override { return public_; }

  errors::Result<ssh::Signature> Sign(const ctx::Context& c, ssh::ByteView data,
                                      std::string_view) override {
    ssh::Writer m;
    m.Raw(ssh::detail::Digest(EVP_sha256(), ssh::AsBytes(application_)));
    m.Byte(flags).Uint32(counter);
    m.Raw(ssh::detail::Digest(EVP_sha256(), data));
    auto inner = inner_->Sign(c, m.Data(), "");
    if (!inner) return inner;
    ssh::Signature sig{type_, std::move(inner->Blob)};
    sig.SKFlags = flags;
    sig.SKCounter = counter;
    return sig;
  }

  uint8_t flags = ssh::kSKUserPresent;
  uint32_t counter = 1;

 private:
  std::string type_, application_;
  std::shared_ptr<ssh::Signer> inner_;
  ssh::PublicKey public_;
};

}  // namespace vdktest_ssh
