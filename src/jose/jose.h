// JSON Web Keys (RFC 7517) and JSON Web Encryption (RFC 7516) for the vault:
// sealing values to a key of the team vault key set, and opening values the
// vault reveals sealed to a key of ours. Built on OpenSSL and zlib.
//
// Sealing takes the key's "alg": ECDH-ES+A256KW, ECDH-ES+A192KW,
// ECDH-ES+A128KW, ECDH-ES (EC keys on P-256, P-384, P-521) or RSA-OAEP-256,
// content always A256GCM, written as flattened JSON. Opening accepts exactly
// RSA-OAEP-256 with A256GCM, in compact, flattened or general JSON form with
// one recipient; anything else is refused before a key is used.
//
// Pure functions over immutable values: safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "keyutil/keyutil.h"

namespace jose {

inline constexpr std::string_view kRSAOAEP256 = "RSA-OAEP-256";
inline constexpr std::string_view kECDHES = "ECDH-ES";
inline constexpr std::string_view kECDHESA128KW = "ECDH-ES+A128KW";
inline constexpr std::string_view kECDHESA192KW = "ECDH-ES+A192KW";
inline constexpr std::string_view kECDHESA256KW = "ECDH-ES+A256KW";
inline constexpr std::string_view kA256GCM = "A256GCM";

// The most a compressed ("zip":"DEF") payload may inflate to. Revealed
// values are small; this bounds what a crafted answer can make us allocate.
inline constexpr size_t kMaxInflatedSize = 16 << 20;

// One JSON Web Key as read from JSON.
struct JSONWebKey {
  std::string KeyType;  // "kty": "RSA", "EC", "OKP" or "oct"
  // The key for "RSA", "EC" and "OKP" (public, or private when the JSON
  // held the private members); empty for "oct".
  keyutil::Key Key;
  std::string Symmetric;  // "k" of an "oct" key
  std::string KeyID;      // "kid", "" when absent
  std::string Algorithm;  // "alg", "" when absent
  std::string Use;        // "use", "" when absent
  // "x5c": the first certificate holds this key.
  std::vector<keyutil::Certificate> Certificates;
};

struct JSONWebKeySet {
  std::vector<JSONWebKey> Keys;
};

// Reads one key strictly: a known "kty" with every member it needs, each of
// the right type and size; EC points must lie on their curve; RSA and EC
// private members must match the public ones; "x5c" certificates must parse
// and the first must hold this key ("x5t" and "x5t#S256" must match it).
errors::Result<JSONWebKey> ParseJWK(std::string_view json);
// Reads {"keys": [...]}; no "keys" member gives an empty set. One key that
// cannot be read fails the whole set.
errors::Result<JSONWebKeySet> ParseJWKSet(std::string_view json);

// An RSA public key as JWK JSON: "kty" "RSA", "n", "e" and, when alg is not
// empty, "alg". No "kid", "use" or private members.
errors::Result<std::string> MarshalRSAPublicJWK(const keyutil::Key& key, std::string_view alg);

// Seals plaintext to the key with its "alg" and the content encryption enc
// (only "A256GCM"). The result is the flattened JSON serialization with the
// protected header {"alg", "enc", "epk" (ECDH-ES kinds), "kid" (when the key
// has one)}; "encrypted_key" is left out for "ECDH-ES". Fails for an
// algorithm the key cannot serve, another enc, or an OpenSSL fault.
errors::Result<std::string> Encrypt(const JSONWebKey& recipient, std::string_view plaintext,
                                    std::string_view enc);

// Opens a JWE text with an RSA private key. White space anywhere in the text
// is ignored. Fails on a malformed text, a header naming anything but
// RSA-OAEP-256 and A256GCM (or critical extensions, or a "zip" other than
// "DEF"), more than one recipient, wrong IV, tag or key sizes, a message
// sealed to another key or altered ("jose: message authentication failed"),
// or a compressed payload over kMaxInflatedSize.
errors::Result<std::string> Decrypt(std::string_view jwe, const keyutil::Key& private_key);

// The error of a well-formed message that does not open with the key: sealed
// to another key, or altered.
const errors::Error& ErrMessageAuthentication();  // "jose: message authentication failed"
// Reachable (errors::Is) from every Decrypt failure met while opening a
// well-formed message with the key: the failed tag above, a wrapped content
// key that does not fit the key's size (sealed to a key of another size),
// and a compressed payload that does not inflate within kMaxInflatedSize.
// The failure keeps its own text. Every other Decrypt failure is about the
// text (form, header, algorithms, recipients, part sizes).
const errors::Error& ErrDecryption();  // "jose: decryption failed"

}  // namespace jose
