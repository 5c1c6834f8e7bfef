// Feeds arbitrary bytes to the JWE opener (with a fixed RSA key) and to the
// JSON Web Key Set reader. Neither may crash or allocate without bound.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jose/jose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const keyutil::Key key =
      keyutil::Key::Adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)jose::Decrypt(input, key);
  (void)jose::ParseJWKSet(input);
  (void)jose::ParseJWK(input);
  return 0;
}
