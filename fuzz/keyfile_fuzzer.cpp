// Feeds arbitrary bytes to the key and certificate readers: PEM decoding,
// PKCS#1/PKCS#8/SEC 1 and OpenSSH private keys, X.509 certificates. None may
// crash; a PEM block that decodes must encode back to text that decodes to
// the same block.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "keyutil/keyutil.h"
#include "keyutil/openssh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto block = keyutil::DecodePEM(input)) {
    auto again = keyutil::DecodePEM(keyutil::EncodePEM(block->first));
    if (!again || again->first.Bytes != block->first.Bytes ||
        again->first.Type != block->first.Type) {
      std::fprintf(stderr, "keyfile_fuzzer: PEM block does not survive encoding\n");
      std::abort();
    }
  }
  (void)keyutil::UnmarshalPrivateKey(input);
  (void)keyutil::UnmarshalX509Certificate(input);
  (void)keyutil::ParseRawPrivateKeyWithPassphrase(input, std::nullopt);
  // The OpenSSH body without its PEM wrapping reaches the wire reader
  // directly. Passphrases stay out: each try would run the costly KDF.
  (void)keyutil::detail::ParseOpenSSHPrivateKey(input, std::nullopt);
  return 0;
}
