// Sealing values to the team vault key set that a loopback server serves,
// checked by opening them with an independent JOSE implementation.
#include "apiclient/sealing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "apiclient/sentinels.h"
#include "base64/base64.h"
#include "jose/jwcrypto_test_util.h"

namespace apiclient {
namespace {

using jose::testutil::Jwcrypto;
using nlohmann::json;

class SealingTest : public testsupport::RecordingServerTest {
 protected:
  void SetUp() override { extra_options_ = {WithTeam("acme")}; }
  void ServeKeys(const json& keys) { Answer(200, json{{"keys", keys}}.dump()); }
};

json ProtectedHeader(const std::string& payload) {
  json jwe = json::parse(payload);
  return json::parse(base64::DecodeURL(jwe["protected"].get<std::string>()).value());
}

TEST_F(SealingTest, SealedValuesOpenWithAnIndependentImplementation) {
  REQUIRE_JWCRYPTO();
  ASSERT_NO_FATAL_FAILURE(Start());
  json specs = json::array();
  for (const char* crv : {"P-256", "P-384", "P-521"}) {
    for (const char* alg : {"ECDH-ES+A256KW", "ECDH-ES+A192KW", "ECDH-ES+A128KW", "ECDH-ES"}) {
      specs.push_back({{"kty", "EC"}, {"crv", crv}, {"alg", alg}});
    }
  }
  specs.push_back({{"kty", "RSA"}, {"alg", "RSA-OAEP-256"}});
  json keys = Jwcrypto::Run(R"(
out = []
for s in inp:
    if s["kty"] == "EC":
        k = jwk.JWK.generate(kty="EC", crv=s["crv"], alg=s["alg"], kid=s["crv"] + "/" + s["alg"])
    else:
        k = jwk.JWK.generate(kty="RSA", size=2048, alg=s["alg"])
    out.append({"priv": k.export_private(), "pub": json.loads(k.export_public())})
print(json.dumps(out))
)",
                            specs);
  ASSERT_EQ(keys.size(), specs.size());

  const std::string plaintext = R"({"password":"s3cr\"t","n":"é"})";
  json cases = json::array();
  for (const json& k : keys) {
    const std::string alg = k["pub"]["alg"];
    ServeKeys(json::array({k["pub"]}));
    const size_t before = targets_.size();
    auto sealed = client_->Encrypt(plaintext);
    ASSERT_TRUE(sealed) << alg << ": " << sealed.error().Message();
    // The key set is fetched anew for every value, for the configured team.
    EXPECT_EQ(targets_.size(), before + 1);
    EXPECT_EQ(targets_.back(), "/v1/teams/acme/vault/jwks.json");

    json jwe = json::parse(sealed->Payload);
    json header = ProtectedHeader(sealed->Payload);
    EXPECT_EQ(header["alg"], alg);
    EXPECT_EQ(header["enc"], "A256GCM");
    EXPECT_EQ(header.contains("kid"), k["pub"].contains("kid")) << alg;
    if (k["pub"].contains("kid")) {
      EXPECT_EQ(header["kid"], k["pub"]["kid"]);
    }
    EXPECT_EQ(header.contains("epk"), alg.starts_with("ECDH-ES")) << alg;
    EXPECT_EQ(jwe.contains("encrypted_key"), alg != "ECDH-ES") << alg;
    for (const char* absent : {"zip", "typ", "cty"}) EXPECT_FALSE(header.contains(absent));
    for (const char* absent : {"aad", "unprotected", "header", "recipients"}) {
      EXPECT_FALSE(jwe.contains(absent));
    }
    cases.push_back({{"priv", k["priv"]}, {"jwe", sealed->Payload}});
  }

  // An RSA key first and an ECDH-ES+A128KW key second: the second is used.
  const json& rsa = keys.back();
  const json& a128 = keys[2];
  ServeKeys(json::array({rsa["pub"], a128["pub"]}));
  auto preferred = client_->Encrypt(plaintext);
  ASSERT_TRUE(preferred) << preferred.error().Message();
  EXPECT_EQ(ProtectedHeader(preferred->Payload)["kid"], "P-256/ECDH-ES+A128KW");
  cases.push_back({{"priv", a128["priv"]}, {"jwe", preferred->Payload}});

  // Two seals of one text differ.
  auto again = client_->Encrypt(plaintext);
  ASSERT_TRUE(again);
  EXPECT_NE(again->Payload, preferred->Payload);
  cases.push_back({{"priv", a128["priv"]}, {"jwe", again->Payload}});

  json opened = Jwcrypto::Open(cases);
  ASSERT_EQ(opened.size(), cases.size());
  for (const json& o : opened) EXPECT_EQ(o, plaintext);
}

keyutil::Key NewRSA() {
  return keyutil::Key::Adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
}

TEST_F(SealingTest, KeySetsThatCannotSealFailWithoutAValue) {
  ASSERT_NO_FATAL_FAILURE(Start());
  json rsa = json::parse(jose::MarshalRSAPublicJWK(NewRSA(), "RSA-OAEP-256").value());
  auto with_alg = [&](json k, const char* alg) {
    if (alg == nullptr) {
      k.erase("alg");
    } else {
      k["alg"] = alg;
    }
    return k;
  };
  const std::string url = client_->URL("/v1/teams/acme/vault/jwks.json");
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // the error's text, or its start when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"no content", 204, "", "call to " + url + " resulted in status of 204, expected a 200"},
      {"no keys member", 200, "{}", "can't find the public key from the JWKS"},
      {"empty key list", 200, R"({"keys":[]})", "can't find the public key from the JWKS"},
      {"no ranked algorithm", 200,
       json{{"keys",
             {with_alg(rsa, "RSA-OAEP"), with_alg(rsa, "rsa-oaep-256"), with_alg(rsa, nullptr)}}}
           .dump(),
       "can't find the preferred key from the JWKS"},
      {"point off its curve", 200,
       R"({"keys":[{"kty":"EC","crv":"P-256","alg":"ECDH-ES","x":"AQ","y":"AQ"}]})",
       "could not unmarshal JWKS response into a key set: ..."},
      {"unknown key type", 200, R"({"keys":[{"kty":"XYZ","alg":"ECDH-ES"}]})",
       "could not unmarshal JWKS response into a key set: ..."},
      {"algorithm the key cannot serve", 200, json{{"keys", {with_alg(rsa, "ECDH-ES")}}}.dump(),
       "..."},
      {"service failure", 500, R"({"message":"vault sealed"})", "vault sealed"},
      {"answer not JSON", 200, "<html>", "..."},
  };
  for (const Case& c : cases) {
    Answer(c.status, c.body);
    auto sealed = client_->Encrypt("v");
    ASSERT_FALSE(sealed) << c.name;
    const std::string msg = sealed.error().Message();
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(msg.starts_with(c.want.substr(0, c.want.size() - 3))) << c.name << ": " << msg;
      EXPECT_NE(msg, c.want.substr(0, c.want.size() - 3)) << c.name << ": no cause";
    } else {
      EXPECT_EQ(msg, c.want) << c.name;
    }
  }
}

TEST(PreferredKeyTest, LowestRankThenEarliestExactAlgorithmOnly) {
  struct Case {
    std::vector<std::string> algs;
    int want;  // index, -1 for none
  };
  const std::vector<Case> cases = {
      {{"RSA-OAEP-256", "ECDH-ES+A128KW"}, 1},
      {{"ECDH-ES", "ECDH-ES"}, 0},
      {{"RSA-OAEP-256", "ECDH-ES+A256KW", "ECDH-ES+A192KW", "ECDH-ES+A256KW"}, 1},
      {{"", "RSA-OAEP", "ECDH-ES"}, 2},
      {{"RSA-OAEP", "ecdh-es+a128kw", "", "A256KW"}, -1},
      {{}, -1},
  };
  for (const Case& c : cases) {
    std::vector<jose::JSONWebKey> keys;
    for (const std::string& a : c.algs) {
      jose::JSONWebKey k;
      k.Algorithm = a;
      keys.push_back(std::move(k));
    }
    auto got = getPreferredKey(keys);
    if (c.want < 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "can't find the preferred key from the JWKS");
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, &keys[static_cast<size_t>(c.want)]);
    }
  }
  auto none = JWKEncryptor({}).Encrypt("v", "A256GCM");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "can't find the public key from the JWKS");
}

TEST(EncryptedStringTest, WritesThePayloadAsOneJSONString) {
  EncryptedString s{R"({"protected":"eyJ","ciphertext":"<x>"})"};
  auto out = s.MarshalJSON();
  ASSERT_TRUE(out);
  json back = json::parse(*out);
  ASSERT_TRUE(back.is_string());
  EXPECT_EQ(back.get<std::string>(), s.Payload);
}

}  // namespace
}  // namespace apiclient
