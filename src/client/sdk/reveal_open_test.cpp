// Opening revealed values: what a secret's and a password's plaintext read
// as, and how each reveal words its failures. The JOSE layer's own checks
// (forms, algorithms, recipients, white space) are tested with it.
#include "client/sdk/reveal_open.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "jose/jose.h"

namespace client::sdk {
namespace {

// Each call makes a new pair, so a message sealed to one call's key does not open with another's.
keyutil::Key NewKey() { return crypto::GenerateRSAKeyPair(2048).value(); }

// Seals as a sender would, knowing only the public half: the key passes through its JWK form,
// which also names the key algorithm.
std::string Seal(const keyutil::Key& key, std::string_view plaintext) {
  auto jwk = jose::ParseJWK(jose::MarshalRSAPublicJWK(key, "RSA-OAEP-256").value()).value();
  return jose::Encrypt(jwk, plaintext, jose::kA256GCM).value();
}

// Each plaintext is sealed and opened with the same key, so a failure in the table comes from
// decoding the plaintext and not from opening the message.
TEST(OpenSecretValues, PlaintextMustBeAnObjectOfTexts) {
  const keyutil::Key key = NewKey();
  using Pairs = std::map<std::string, std::string>;
  struct Case {
    const char* plaintext;
    std::optional<Pairs> want;  // nullopt: fails
  } cases[] = {
      {R"({"user":"admin","pass":"p\u0001\n"})", Pairs{{"pass", "p\x01\n"}, {"user", "admin"}}},
      {R"({"user":null,"b":""})", Pairs{{"b", ""}, {"user", ""}}},
      {"{}", Pairs{}},
      {"null", Pairs{}},
      {R"({"port":22})", std::nullopt},
      {R"({"nested":{"a":"b"}})", std::nullopt},
      {R"(["a"])", std::nullopt},
      {"\"text\"", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = OpenSecretValues(Seal(key, c.plaintext), key);
    if (c.want) {
      ASSERT_TRUE(got) << c.plaintext << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.plaintext;
    } else {
      EXPECT_FALSE(got) << c.plaintext;
    }
  }
  // Opening failures come back as the JOSE layer words them.
  auto absent = OpenSecretValues("", key);
  // The empty text has no five parts, so it fails before there is any plaintext to decode.
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "jose: compact JWE must have five parts");
  // Well formed, and sealed to a key of the same size, so only authentication can tell that the
  // key is wrong.
  auto other = OpenSecretValues(Seal(NewKey(), "{}"), key);
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), jose::ErrMessageAuthentication()));
}

TEST(OpenPassword, BytesPassUnchangedAndFailuresAreWordedPerReveal) {
  const keyutil::Key key = NewKey();
  const std::string password = " s3cr\"et \n";
  // The wording concerns failures only; an opened password is the same under both, with its outer
  // spaces, quote and line feed kept.
  for (auto wording : {PasswordErrors::Unchanged, PasswordErrors::Wrapped}) {
    EXPECT_EQ(OpenPassword(Seal(key, password), key, wording).value_or("?"), password);
  }

  // Two ways to have the wrong key. A 2048-bit key of another pair fails authentication, while a
  // 3072-bit key gives an encrypted key of 384 bytes where 256 are expected. Both count as
  // decryption failures, so both get the "decrypt" prefix; the empty text gets the "parse" one.
  const std::string foreign = Seal(NewKey(), password);
  const std::string other_size = Seal(crypto::GenerateRSAKeyPair(3072).value(), password);
  struct Case {
    std::string jwe;
    PasswordErrors wording;
    std::string message;
  } cases[] = {
      {foreign, PasswordErrors::Unchanged, "jose: message authentication failed"},
      {foreign, PasswordErrors::Wrapped,
       "failed to decrypt password: jose: message authentication failed"},
      {other_size, PasswordErrors::Unchanged, "jose: invalid encrypted key size"},
      {other_size, PasswordErrors::Wrapped,
       "failed to decrypt password: jose: invalid encrypted key size"},
      {"", PasswordErrors::Unchanged, "jose: compact JWE must have five parts"},
      {"", PasswordErrors::Wrapped,
       "failed to parse password JWE: jose: compact JWE must have five parts"},
  };
  for (const auto& c : cases) {
    auto got = OpenPassword(c.jwe, key, c.wording);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().Message(), c.message);
  }
  // The wrapped error still answers for the JOSE layer's.
  auto wrapped = OpenPassword(foreign, key, PasswordErrors::Wrapped);
  // Callers may test for the cause without knowing which wording the reveal used.
  ASSERT_FALSE(wrapped);
  EXPECT_TRUE(errors::Is(wrapped.error(), jose::ErrMessageAuthentication()));
}

}  // namespace
}  // namespace client::sdk
