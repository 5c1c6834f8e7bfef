#include "testing/openssl_ptr.h"

#include <openssl/pem.h>

namespace vdktest::detail {

X509Ptr ParseCertPEM(std::string_view pem) {
  BioPtr bio = ossl::MemReader(pem);
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

EvpPkeyPtr ParseKeyPEM(std::string_view pem) {
  BioPtr bio = ossl::MemReader(pem);
  if (!bio) return nullptr;
  return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace vdktest::detail
