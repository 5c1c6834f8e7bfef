// bcrypt_pbkdf: the key derivation of passphrase-protected OpenSSH key
// files (PBKDF2-like rounds of SHA-512 and an expensive Blowfish key
// schedule). Internal to keyutil; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keyutil::detail {

// key_len bytes derived from the passphrase and salt with this many rounds
// (at least 1; the caller bounds it).
std::string BcryptPBKDF(std::string_view passphrase, std::string_view salt, uint32_t rounds,
                        size_t key_len);

}  // namespace keyutil::detail
