// Names of the transport's algorithms, the default preference lists, and
// negotiation (RFC 4253 section 7.1: the first of the client's names that the
// server also lists). Callers narrow the lists through the transport's
// configuration; algorithms that rest on SHA-1 are supported but in no
// default list, so they are used only when a caller names them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace ssh {

// Key exchange.
inline constexpr char kKexCurve25519[] = "curve25519-sha256";
inline constexpr char kKexCurve25519LibSSH[] = "curve25519-sha256@libssh.org";
inline constexpr char kKexECDH256[] = "ecdh-sha2-nistp256";
inline constexpr char kKexECDH384[] = "ecdh-sha2-nistp384";
inline constexpr char kKexECDH521[] = "ecdh-sha2-nistp521";
inline constexpr char kKexDHGEXSHA256[] = "diffie-hellman-group-exchange-sha256";
inline constexpr char kKexDH14SHA256[] = "diffie-hellman-group14-sha256";
inline constexpr char kKexDH16SHA512[] = "diffie-hellman-group16-sha512";
inline constexpr char kKexDH18SHA512[] = "diffie-hellman-group18-sha512";
inline constexpr char kKexDH14SHA1[] = "diffie-hellman-group14-sha1";
inline constexpr char kKexDH1SHA1[] = "diffie-hellman-group1-sha1";
// Pseudo-algorithms in the key exchange list.
inline constexpr char kExtInfoClient[] = "ext-info-c";
inline constexpr char kExtInfoServer[] = "ext-info-s";
inline constexpr char kStrictKexClient[] = "kex-strict-c-v00@openssh.com";
inline constexpr char kStrictKexServer[] = "kex-strict-s-v00@openssh.com";

// Ciphers.
inline constexpr char kCipherAES128GCM[] = "aes128-gcm@openssh.com";
inline constexpr char kCipherAES256GCM[] = "aes256-gcm@openssh.com";
inline constexpr char kCipherChaCha20Poly1305[] = "chacha20-poly1305@openssh.com";
inline constexpr char kCipherAES128CTR[] = "aes128-ctr";
inline constexpr char kCipherAES192CTR[] = "aes192-ctr";
inline constexpr char kCipherAES256CTR[] = "aes256-ctr";

// MACs.
inline constexpr char kMACSHA256ETM[] = "hmac-sha2-256-etm@openssh.com";
inline constexpr char kMACSHA512ETM[] = "hmac-sha2-512-etm@openssh.com";
inline constexpr char kMACSHA256[] = "hmac-sha2-256";
inline constexpr char kMACSHA512[] = "hmac-sha2-512";
inline constexpr char kMACSHA1[] = "hmac-sha1";
inline constexpr char kMACSHA196[] = "hmac-sha1-96";

// Everything each category supports, in default preference order where the
// default lists take from it.
std::vector<std::string> SupportedKeyExchanges();
std::vector<std::string> SupportedCiphers();
std::vector<std::string> SupportedMACs();
std::vector<std::string> SupportedHostKeyAlgorithms();

// The lists used when a configuration leaves one empty (no SHA-1).
std::vector<std::string> DefaultKeyExchanges();
std::vector<std::string> DefaultCiphers();
std::vector<std::string> DefaultMACs();
std::vector<std::string> DefaultHostKeyAlgorithms();

// No algorithm in common (or an unsupported name in a configuration).
const errors::Error& ErrNoCommonAlgorithm();  // "ssh: no common algorithm"

// The first of client's names that server lists. Fails with an error
// wrapping ErrNoCommonAlgorithm that names the category and both lists.
errors::Result<std::string> Negotiate(std::string_view category,
                                      const std::vector<std::string>& client,
                                      const std::vector<std::string>& server);

// Whether the cipher is an AEAD (it authenticates, so no MAC is negotiated).
bool IsAEADCipher(std::string_view cipher);

}  // namespace ssh
