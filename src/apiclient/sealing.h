// Sealing values to the team vault: secrets and passwords never travel to
// the vault in the clear. APIClient::Encrypt (declared in client.h) fetches
// the team vault key set, picks the preferred key by its algorithm and seals
// the value as a flattened JWE with A256GCM content encryption; the vault
// request records carry the result as an EncryptedString.
//
// Nothing here keeps state between calls; the rank table is only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/codec.h"
#include "errors/errors.h"
#include "jose/jose.h"

namespace apiclient {

// A sealed value: the JWE's JSON text. Written as one JSON string holding
// that text (never as the object the text may itself be); a record field of
// this type reads a JSON string back the same way.
struct EncryptedString {
  std::string Payload;

  errors::Result<std::string> MarshalJSON() const;
  friend bool operator==(const EncryptedString&, const EncryptedString&) = default;
};
template <>
struct CodecOf<EncryptedString> {
  static const Codec* Get();
};

// The codec of a sealed field (a required EncryptedString or an optional
// one) whose reading follows the sealed value's own record form: a JSON
// object fills Payload from its "Payload" key (any letter case), and a JSON
// string, which is what writing gives, is a type mismatch. The records of
// the database connections hold their passwords this way, since nothing
// reads those request forms back. Writing is CodecFor's: one JSON string.
template <class T>
const Codec* SealedObjectCodec();
template <>
const Codec* SealedObjectCodec<EncryptedString>();
template <>
const Codec* SealedObjectCodec<std::optional<EncryptedString>>();

// The key management algorithms a vault key may name, best first; a key
// whose "alg" is not one of these (compared exactly) is never chosen.
int keyAlgorithmRank(std::string_view alg);  // 0 when unranked

// The key with the lowest rank, the earlier one among equals. Fails with
// "can't find the preferred key from the JWKS" when no key is ranked. The
// pointer refers into keys.
errors::Result<const jose::JSONWebKey*> getPreferredKey(const std::vector<jose::JSONWebKey>& keys);

// Seals to the preferred key of a key list.
class JWKEncryptor {
 public:
  explicit JWKEncryptor(std::vector<jose::JSONWebKey> keys) : keys_(std::move(keys)) {}

  // The flattened JWE JSON of plaintext sealed to the preferred key with
  // content encryption enc. Fails with "can't find the public key from the
  // JWKS" for an empty list, getPreferredKey's error, or the JOSE layer's.
  errors::Result<std::string> Encrypt(std::string_view plaintext, std::string_view enc) const;

 private:
  std::vector<jose::JSONWebKey> keys_;
};

}  // namespace apiclient
