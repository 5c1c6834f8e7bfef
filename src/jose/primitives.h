// The cryptographic steps of JWE, internal to jose: the Concat KDF of
// ECDH-ES, AES key wrap, AES-GCM and raw DEFLATE inflation with a cap.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "keyutil/keyutil.h"

namespace jose::detail {

// RFC 7518 4.6.2 with SHA-256: keydatalen bits from the shared secret z,
// AlgorithmID alg, PartyUInfo apu, PartyVInfo apv (each length-prefixed).
std::string ConcatKDF(std::string_view z, std::string_view alg, std::string_view apu,
                      std::string_view apv, size_t key_bits);

// ECDH shared secret of a private key and a peer's public key (same curve).
errors::Result<std::string> ECDH(const keyutil::Key& priv, const keyutil::Key& peer);

// RFC 3394 with the default IV; the KEK is 16, 24 or 32 bytes, the key a
// multiple of 8 bytes, at least 16. Unwrap fails when the integrity check
// does not hold.
errors::Result<std::string> AESKeyWrap(std::string_view kek, std::string_view key);
errors::Result<std::string> AESKeyUnwrap(std::string_view kek, std::string_view wrapped);

struct GCMSealed {
  std::string ciphertext;
  std::string tag;  // 16 bytes
};
// AES-GCM with a 12-byte IV and a 16-byte tag; the key size picks AES-128,
// -192 or -256.
errors::Result<GCMSealed> GCMSeal(std::string_view key, std::string_view iv, std::string_view aad,
                                  std::string_view plain);
errors::Result<std::string> GCMOpen(std::string_view key, std::string_view iv, std::string_view aad,
                                    std::string_view ciphertext, std::string_view tag);

// Raw DEFLATE (RFC 1951), as JWE "zip":"DEF" carries it. Inflating past
// max_size bytes fails before more memory is taken.
errors::Result<std::string> Deflate(std::string_view data);
errors::Result<std::string> Inflate(std::string_view data, size_t max_size);

}  // namespace jose::detail
