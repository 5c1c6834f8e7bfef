// Opening the values the vault reveals: a secret's key and value pairs, or
// an account's password, sealed as a JWE to an RSA key of ours. Every reveal
// path opens through here, so the checks are the same for all: white space
// anywhere in the text is ignored, only RSA-OAEP-256 with A256GCM is
// accepted and that is checked before the key is used, one recipient only,
// and a compressed payload is inflated under the JOSE layer's cap.
//
// Nothing here writes the opened value anywhere; callers print it or hand
// it on. Pure functions: safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "keyutil/keyutil.h"

namespace client::sdk {

// The plaintext bytes of jwe opened with private_key. Fails with the JOSE
// layer's error unchanged: one marked jose::ErrDecryption for a message that
// does not open with the key (sealed to another key, of this size or
// another, altered, or a compressed payload that does not inflate), a parse
// error for anything else.
errors::Result<std::string> OpenRevealedValue(std::string_view jwe,
                                              const keyutil::Key& private_key);

// A secret's pairs: the plaintext must be a JSON object whose values are
// texts (a null member reads as "", a null plaintext as no pairs); any other
// JSON fails with the decoder's error. Opening errors come back unchanged.
errors::Result<std::map<std::string, std::string>> OpenSecretValues(
    std::string_view jwe, const keyutil::Key& private_key);

// How a password reveal words its failures.
enum class PasswordErrors {
  Unchanged,  // the JOSE layer's error as it is
  Wrapped,    // "failed to parse password JWE: %w" / "failed to decrypt password: %w"
};

// An account's password: the plaintext bytes unchanged, white space and all.
errors::Result<std::string> OpenPassword(std::string_view jwe, const keyutil::Key& private_key,
                                         PasswordErrors wording);

}  // namespace client::sdk
