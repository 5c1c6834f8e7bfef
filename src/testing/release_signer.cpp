#include "testing/release_signer.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/run_tool.h"

namespace vdktest {

OpensslReleaseSigner::OpensslReleaseSigner(const std::filesystem::path& dir, std::string id)
    : id_(std::move(id)), key_(dir / (id_ + ".key")), pub_(dir / (id_ + ".pub")) {
  RunTool({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
           key_.string()});
  RunTool({"openssl", "pkey", "-in", key_.string(), "-pubout", "-out", pub_.string()});
}

errors::Result<std::string> OpensslReleaseSigner::Sign(std::string_view message) {
  messages.emplace_back(message);
  const std::string sig =
      RunTool({"openssl", "dgst", "-sha512", "-sign", key_.string()}, std::string(message));
  if (sig.empty()) return errors::Fail(errors::New("openssl could not sign"));
  return releases::EncodeBytes(sig);
}

keyutil::Key OpensslReleaseSigner::PublicKey() const {
  auto block = keyutil::DecodePEM(ReadFile(pub_));
  EXPECT_TRUE(block) << pub_;
  auto k = keyutil::ParsePKIXPublicKey(block ? block->first.Bytes : "");
  EXPECT_TRUE(k) << pub_;
  return k.value_or(keyutil::Key());
}

}  // namespace vdktest
