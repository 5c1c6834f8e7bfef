// RSA key pairs and the session-key envelope: values the server seals for
// this device, a 32-byte session key wrapped with the device's RSA public key
// (RSA-OAEP, SHA-256) and the value sealed under that key with AES-128-CBC
// and HMAC-SHA-256. The RDP session set-up opens brokered passwords this way;
// SSH key generation and the local certificate authority make their RSA keys
// here. No shared state: call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"
#include "keyutil/keyutil.h"

namespace crypto {

// A new RSA private key of this many bits from the system's cryptographic
// random source. Fails with "crypto.GenerateRSAKeyPair: failed to generate
// RSA key pair: <cause>" (a size OpenSSL refuses, or its random source).
errors::Result<keyutil::Key> GenerateRSAKeyPair(int bits);

// Opens a sealed value: unwraps the session key with the device key, then
// checks and decrypts the value (16-byte IV, AES-128-CBC ciphertext, 16-byte
// tag). Failures are logged at error level (except a session key of the
// wrong length) and returned as "crypto.DecryptWithSessionKey: <what>: ...";
// no partial plaintext is ever returned.
errors::Result<std::string> DecryptWithSessionKey(const keyutil::Key& device_key,
                                                  std::string_view wrapped_session_key,
                                                  std::string_view sealed_value);

namespace detail {

// The bytes from n/2 (rounded down) to the end, then the bytes before n/2.
std::string SwapKeyHalves(std::string_view key);

// AES_128_CBC_HMAC_SHA_256 (RFC 7518 5.2.3) with the nonce carried in front
// of the sealed data.
class CheapAEAD {
 public:
  static constexpr size_t kNonceSize = 16;
  static constexpr size_t kTagSize = 16;
  // At most one block of padding, plus the tag.
  static constexpr size_t kOverhead = 32;

  // key: the 16-byte MAC key followed by the 16-byte AES-128 key. Fails
  // when the key is not 32 bytes.
  static errors::Result<CheapAEAD> New(std::string_view key);

  // nonce || ciphertext || tag -> plaintext. Fails on short data, a tag
  // mismatch (checked first, in constant time), a ciphertext that is not
  // whole blocks, or bad padding.
  errors::Result<std::string> Unseal(std::string_view sealed) const;

  // The other direction, for tests and peers of our own: nonce ||
  // ciphertext || tag.
  errors::Result<std::string> Seal(std::string_view nonce, std::string_view plain) const;

 private:
  std::string mac_key_;
  std::string enc_key_;
};

}  // namespace detail
}  // namespace crypto
