// A signer of release manifests for tests, independent of our RSA code: its
// key is made by the openssl command and each signature by `openssl dgst
// -sha512 -sign` (RSA PKCS #1 v1.5 over the SHA-512 of the message). Used
// from one thread at a time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "keyutil/keyutil.h"
#include "releases/releases.h"

namespace vdktest {

class OpensslReleaseSigner final : public releases::PrivateKeySigner {
 public:
  // Makes a 2048-bit key under dir as "<id>.key" and "<id>.pub"; records a
  // test failure when openssl fails.
  OpensslReleaseSigner(const std::filesystem::path& dir, std::string id);

  std::string KeyID() const override { return id_; }
  errors::Result<std::string> Sign(std::string_view message) override;

  // The public key's PEM file, and the key itself for pinning.
  const std::filesystem::path& PublicKeyFile() const { return pub_; }
  keyutil::Key PublicKey() const;

  // Every message signed, in order.
  std::vector<std::string> messages;

 private:
  std::string id_;
  std::filesystem::path key_, pub_;
};

}  // namespace vdktest
