/*
 * Opens sealed values and turns the plaintext into what a caller needs: raw bytes, a map of texts,
 * or a password with its failures worded for the reveal at hand. Both specific functions go
 * through OpenRevealedValue, so a change there reaches each of them. Errors are passed on or
 * wrapped with %w, so errors::Is still finds the JOSE layer's error.
 */
#include "client/sdk/reveal_open.h"

#include "apiclient/codec.h"
#include "jose/jose.h"

namespace client::sdk {

errors::Result<std::string> OpenRevealedValue(std::string_view jwe,
                                              const keyutil::Key& private_key) {
  // The JOSE layer drops white space, picks the serialization by the first
  // character and checks the algorithms and recipients before any key use.
  return jose::Decrypt(jwe, private_key);
}

errors::Result<std::map<std::string, std::string>> OpenSecretValues(
    std::string_view jwe, const keyutil::Key& private_key) {
  using Out = errors::Result<std::map<std::string, std::string>>;
  auto plain = OpenRevealedValue(jwe, private_key);
  if (!plain) return Out(errors::Fail(plain.error()));
  std::map<std::string, std::string> values;
  // Reached only with an opened message, so an error from here is about the plaintext's shape.
  if (auto st = apiclient::Unmarshal(*plain, values); !st) return Out(errors::Fail(st.error()));
  return values;
}

errors::Result<std::string> OpenPassword(std::string_view jwe, const keyutil::Key& private_key,
                                         PasswordErrors wording) {
  auto plain = OpenRevealedValue(jwe, private_key);
  // Success leaves here under either wording; below this line plain holds an error.
  if (plain || wording == PasswordErrors::Unchanged) return plain;
  const errors::Error& err = plain.error();
  // The mark on the error, not its text, decides between "decrypt" and "parse".
  if (errors::Is(err, jose::ErrDecryption())) {
    return errors::Result<std::string>(
        errors::Fail(errors::Errorf("failed to decrypt password: %w", err)));
  }
  return errors::Result<std::string>(
      errors::Fail(errors::Errorf("failed to parse password JWE: %w", err)));
}

}  // namespace client::sdk
