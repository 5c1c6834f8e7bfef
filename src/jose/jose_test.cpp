#include "jose/jose.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base64/base64.h"
#include "ctx/ctx.h"
#include "jose/jwcrypto_test_util.h"
#include "jose/primitives.h"
#include "jose/seal_test_util.h"
#include "ossl/ossl.h"

namespace {

using jose::testutil::Jwcrypto;
using jose::testutil::SealCompact;
using nlohmann::json;

keyutil::Key NewRSA() {
  return keyutil::Key::Adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
}

jose::JSONWebKey PublicJWK(const keyutil::Key& rsa, std::string alg, std::string kid = "") {
  jose::JSONWebKey jwk = jose::ParseJWK(jose::MarshalRSAPublicJWK(rsa, alg).value()).value();
  jwk.KeyID = std::move(kid);
  return jwk;
}

json ProtectedHeader(const std::string& sealed) {
  json obj = json::parse(sealed);
  return json::parse(base64::DecodeURL(obj["protected"].get<std::string>()).value());
}

TEST(JWETest, OurSealedValuesOpenWithJwcryptoForEveryAlgorithmAndCurve) {
  REQUIRE_JWCRYPTO();
  json specs = json::array();
  for (const char* crv : {"P-256", "P-384", "P-521"}) {
    for (auto alg :
         {jose::kECDHESA256KW, jose::kECDHESA192KW, jose::kECDHESA128KW, jose::kECDHES}) {
      specs.push_back({{"kty", "EC"}, {"crv", crv}, {"alg", std::string(alg)}});
    }
  }
  specs.push_back({{"kty", "RSA"}, {"size", 2048}, {"alg", "RSA-OAEP-256"}});
  json keys = Jwcrypto::Run(R"(
out = []
for s in inp:
    if s["kty"] == "EC":
        k = jwk.JWK.generate(kty="EC", crv=s["crv"], alg=s["alg"], kid="k-" + s["crv"])
    else:
        k = jwk.JWK.generate(kty="RSA", size=s["size"], alg=s["alg"])
    out.append({"priv": k.export_private(), "pub": k.export_public()})
print(json.dumps(out))
)",
                            specs);
  ASSERT_EQ(keys.size(), specs.size());

  const std::string plaintext = "{\"password\":\"s3cr\\u00e9t\",\"n\":\"\xc3\xa9\"}";
  json cases = json::array();
  for (const json& k : keys) {
    auto pub = jose::ParseJWK(k["pub"].get<std::string>());
    ASSERT_TRUE(pub) << pub.error().Message();
    auto sealed = jose::Encrypt(*pub, plaintext, jose::kA256GCM);
    ASSERT_TRUE(sealed) << pub->Algorithm << ": " << sealed.error().Message();
    cases.push_back({{"priv", k["priv"]}, {"jwe", *sealed}});
  }
  json opened = Jwcrypto::Open(cases);
  ASSERT_EQ(opened.size(), cases.size());
  for (size_t i = 0; i < opened.size(); ++i) EXPECT_EQ(opened[i], plaintext) << specs[i].dump();
}

TEST(JWETest, JwcryptoSealedValuesOpenAndRefusedFormsFailClearly) {
  REQUIRE_JWCRYPTO();
  keyutil::Key rsa = NewRSA();
  json made = Jwcrypto::Run(R"(
k = jwk.JWK.from_json(inp["pub"])
def seal(payload, prot, compact, recipients=1):
    t = jwe.JWE(payload, protected=json_encode(prot))
    for _ in range(recipients):
        t.add_recipient(k)
    return t.serialize(compact=compact)
base = {"alg": "RSA-OAEP-256", "enc": "A256GCM"}
print(json.dumps({
    "compact": seal("hello ", base, True),
    "flattened": seal("hello ", base, False),
    "zip": seal("compressed " * 100, dict(base, zip="DEF"), True),
    "oaep_sha1": seal("x", {"alg": "RSA-OAEP", "enc": "A256GCM"}, True),
    "a128gcm": seal("x", {"alg": "RSA-OAEP-256", "enc": "A128GCM"}, True),
    "two_recipients": seal("x", base, False, 2),
    "bomb": seal("a" * (16 * 1024 * 1024 + 1), dict(base, zip="DEF"), True),
}))
)",
                            {{"pub", jose::MarshalRSAPublicJWK(rsa, "RSA-OAEP-256").value()}});
  ASSERT_TRUE(made.is_object());

  EXPECT_EQ(jose::Decrypt(made["compact"].get<std::string>(), rsa).value_or("?"), "hello ");
  EXPECT_EQ(jose::Decrypt(made["flattened"].get<std::string>(), rsa).value_or("?"), "hello ");
  EXPECT_EQ(jose::Decrypt(made["zip"].get<std::string>(), rsa).value_or("?").size(), 1100u);

  // White space anywhere is ignored.
  std::string spaced = made["compact"].get<std::string>();
  spaced.insert(10, "\n  ");
  spaced.insert(0, " \t");
  EXPECT_EQ(jose::Decrypt(spaced + "\r\n", rsa).value_or("?"), "hello ");

  std::string tampered = made["compact"].get<std::string>();
  char& in_tag = tampered[tampered.size() - 5];  // a whole 6-bit character of the tag
  in_tag = in_tag == 'A' ? 'B' : 'A';
  const std::pair<std::string, std::string> refused[] = {
      {made["oaep_sha1"], "jose: unsupported key management algorithm \"RSA-OAEP\""},
      {made["a128gcm"], "jose: unsupported content encryption \"A128GCM\""},
      {made["two_recipients"], "jose: JWE with more than one recipient is not supported"},
      {tampered, "jose: message authentication failed"},
      {made["bomb"], "jose: decompressed payload larger than 16777216 bytes"},
      {"", "jose: compact JWE must have five parts"},
  };
  for (const auto& [text, message] : refused) {
    auto r = jose::Decrypt(text, rsa);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().Message(), message);
  }
  // Sealed to another key: the same failure as any tampering.
  auto other = jose::Decrypt(made["compact"].get<std::string>(), NewRSA());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "jose: message authentication failed");
}

// A message that is well formed but does not open with the key is a failure
// to decrypt, whatever step refuses it; only faults of the text itself are
// not.
TEST(JWETest, DecryptionFailuresAreToldApartFromFaultsOfTheText) {
  const keyutil::Key rsa = NewRSA();
  const keyutil::Key larger =
      keyutil::Key::Adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(3072)));
  const json def = {{"alg", "RSA-OAEP-256"}, {"enc", "A256GCM"}, {"zip", "DEF"}};
  const std::string bomb =
      jose::detail::Deflate(std::string(jose::kMaxInflatedSize + 1, 'a')).value();
  std::string tampered = SealCompact(rsa, def, jose::detail::Deflate("x").value());
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  struct Case {
    std::string jwe;
    std::string message;
    bool decryption;
  } cases[] = {
      {SealCompact(larger, def, jose::detail::Deflate("x").value()),
       "jose: invalid encrypted key size", true},
      {SealCompact(rsa, def, "not a deflate stream"), "jose: malformed compressed payload", true},
      {SealCompact(rsa, def, bomb), "jose: decompressed payload larger than 16777216 bytes", true},
      {tampered, "jose: message authentication failed", true},
      {"", "jose: compact JWE must have five parts", false},
      {SealCompact(rsa, {{"alg", "RSA-OAEP"}, {"enc", "A256GCM"}}, "x"),
       "jose: unsupported key management algorithm \"RSA-OAEP\"", false},
      {SealCompact(rsa, {{"alg", "RSA-OAEP-256"}, {"enc", "A256GCM"}, {"zip", "LZ"}}, "x"),
       "jose: unsupported compression \"LZ\"", false},
  };
  for (const Case& c : cases) {
    auto r = jose::Decrypt(c.jwe, rsa);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(errors::Is(r.error(), jose::ErrDecryption()), c.decryption) << c.message;
  }
  EXPECT_EQ(jose::Decrypt(SealCompact(rsa, def, jose::detail::Deflate("fine").value()), rsa)
                .value_or("?"),
            "fine");
}

TEST(JWETest, CompactAndJSONFormsOfOneMessageBothOpen) {
  keyutil::Key rsa = NewRSA();
  std::string sealed =
      jose::Encrypt(PublicJWK(rsa, "RSA-OAEP-256"), "value", jose::kA256GCM).value();
  json obj = json::parse(sealed);
  std::string compact = obj["protected"].get<std::string>() + "." +
                        obj["encrypted_key"].get<std::string>() + "." +
                        obj["iv"].get<std::string>() + "." + obj["ciphertext"].get<std::string>() +
                        "." + obj["tag"].get<std::string>();
  json general = {{"protected", obj["protected"]},
                  {"recipients", json::array({{{"encrypted_key", obj["encrypted_key"]}}})},
                  {"iv", obj["iv"]},
                  {"ciphertext", obj["ciphertext"]},
                  {"tag", obj["tag"]}};
  // The same header unprotected: nothing covers it, and the tag (computed
  // over the protected text) no longer matches.
  json unprotected = obj;
  unprotected.erase("protected");
  unprotected["unprotected"] = ProtectedHeader(sealed);
  auto r = jose::Decrypt(unprotected.dump(), rsa);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "jose: message authentication failed");

  for (const std::string& text : {sealed, compact, general.dump()}) {
    EXPECT_EQ(jose::Decrypt(text, rsa).value_or("?"), "value") << text;
  }
  // Every truncation of the compact form is refused without a crash.
  for (size_t n = 0; n < compact.size(); n += 3)
    EXPECT_FALSE(jose::Decrypt(compact.substr(0, n), rsa));
}

TEST(JWETest, SealedHeaderFollowsTheKey) {
  keyutil::Key rsa = NewRSA();
  std::string with_kid =
      jose::Encrypt(PublicJWK(rsa, "RSA-OAEP-256", "k1"), "v", jose::kA256GCM).value();
  EXPECT_EQ(ProtectedHeader(with_kid),
            json({{"alg", "RSA-OAEP-256"}, {"enc", "A256GCM"}, {"kid", "k1"}}));
  EXPECT_TRUE(json::parse(with_kid).contains("encrypted_key"));
  std::string without = jose::Encrypt(PublicJWK(rsa, "RSA-OAEP-256"), "v", jose::kA256GCM).value();
  EXPECT_FALSE(ProtectedHeader(without).contains("kid"));
  EXPECT_NE(without, jose::Encrypt(PublicJWK(rsa, "RSA-OAEP-256"), "v", jose::kA256GCM).value());

  auto ec = jose::ParseJWK(R"({"kty":"EC","crv":"P-256","alg":"ECDH-ES",
      "x":"weNJy2HscCSM6AEDTDg04biOvhFhyyWvOHQfeF_PxMQ",
      "y":"e8lnCO-AlStT-NJVX-crhB7QRYhiix03illJOVAOyck"})")
                .value();
  std::string direct = jose::Encrypt(ec, "v", jose::kA256GCM).value();
  EXPECT_FALSE(json::parse(direct).contains("encrypted_key"));
  json header = ProtectedHeader(direct);
  EXPECT_EQ(header["epk"]["kty"], "EC");
  EXPECT_EQ(header["epk"]["crv"], "P-256");
  EXPECT_EQ(json::parse(direct).size(), 4u);  // protected, iv, ciphertext, tag

  const std::pair<jose::JSONWebKey, std::string> unusable[] = {
      {PublicJWK(rsa, "ECDH-ES"), "jose: algorithm \"ECDH-ES\" needs an EC key"},
      {PublicJWK(rsa, "RSA-OAEP"), "jose: unsupported key management algorithm \"RSA-OAEP\""},
  };
  for (const auto& [key, message] : unusable) {
    auto r = jose::Encrypt(key, "v", jose::kA256GCM);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), message);
  }
  EXPECT_FALSE(jose::Encrypt(PublicJWK(rsa, "RSA-OAEP-256"), "v", "A128GCM"));
}

TEST(JWKTest, RsaPublicKeyExportsAsJWK) {
  keyutil::Key rsa = NewRSA();
  json obj = json::parse(jose::MarshalRSAPublicJWK(rsa, "RSA-OAEP-256").value());
  EXPECT_EQ(obj["kty"], "RSA");
  EXPECT_EQ(obj["e"], "AQAB");
  EXPECT_EQ(obj["alg"], "RSA-OAEP-256");
  EXPECT_EQ(obj.size(), 4u);
  EXPECT_EQ(base64::DecodeURL(obj["n"].get<std::string>())->size(), 256u);
  EXPECT_TRUE(PublicJWK(rsa, "RS256").Key.Equal(rsa));
  EXPECT_FALSE(json::parse(jose::MarshalRSAPublicJWK(rsa, "").value()).contains("alg"));
}

TEST(JWKTest, StrictReadingRefusesMalformedKeys) {
  const std::string x = "weNJy2HscCSM6AEDTDg04biOvhFhyyWvOHQfeF_PxMQ";
  const std::string y = "e8lnCO-AlStT-NJVX-crhB7QRYhiix03illJOVAOyck";
  const std::string other_y = "SLW_xSffzlPWrHEVI30DHM_4egVwt3NQqeUD7nMFpps";
  auto ec = [&](const std::string& extra) {
    return R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + y + "\"" + extra + "}";
  };
  EXPECT_TRUE(jose::ParseJWK(ec("")));
  EXPECT_TRUE(jose::ParseJWK(R"({"kty":"oct","k":"AAEC"})"));
  EXPECT_TRUE(jose::ParseJWK(
      R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})"));
  const std::pair<std::string, std::string> bad[] = {
      {R"({"kty":"XYZ"})", "jose: unknown JSON Web Key type \"XYZ\""},
      {R"({"crv":"P-256"})", "jose: missing member \"kty\""},
      {R"({"kty":"EC","crv":"P-256","x":")" + x + "\"}", "jose: missing member \"y\""},
      {R"({"kty":"EC","crv":"P-192","x":"AA","y":"AA"})",
       "jose: unsupported elliptic curve \"P-192\""},
      {R"({"kty":"EC","crv":"P-256","x":"AAAA","y":")" + y + "\"}",
       "jose: invalid JSON Web Key: \"x\" must be 32 bytes"},
      {R"({"kty":"RSA","n":"+/8","e":"AQAB"})", ""},
      {ec(R"(,"kid":7)"), "jose: member \"kid\" must be a string"},
      {"[1]", "jose: invalid JSON Web Key: not a JSON object"},
      {"{", ""},
  };
  for (const auto& [text, message] : bad) {
    auto r = jose::ParseJWK(text);
    ASSERT_FALSE(r) << text;
    if (!message.empty()) {
      EXPECT_EQ(r.error().Message(), message);
    }
  }
  // A point that is not on the curve.
  auto off =
      jose::ParseJWK(R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + other_y + "\"}");
  EXPECT_FALSE(off);
}

TEST(JWKTest, CertificateChainMustHoldTheKey) {
  auto rsa = NewRSA();
  // A self-signed certificate for the key, made here.
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, rsa.get());
  X509_sign(cert, rsa.get(), EVP_sha256());
  keyutil::Certificate c = keyutil::Certificate::Adopt(cert);
  std::string x5c = base64::EncodeStd(c.Raw());

  json jwk = json::parse(jose::MarshalRSAPublicJWK(rsa, "RSA-OAEP-256").value());
  jwk["x5c"] = {x5c};
  auto good = jose::ParseJWK(jwk.dump());
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(good->Certificates.size(), 1u);

  jwk["x5t"] = base64::EncodeURL(std::string(20, 'x'));
  auto thumb = jose::ParseJWK(jwk.dump());
  ASSERT_FALSE(thumb);
  EXPECT_EQ(thumb.error().Message(), "jose: invalid JSON Web Key: \"x5t\" does not match \"x5c\"");

  json other = json::parse(jose::MarshalRSAPublicJWK(NewRSA(), "RSA-OAEP-256").value());
  other["x5c"] = {x5c};
  auto mismatch = jose::ParseJWK(other.dump());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(),
            "jose: invalid JSON Web Key: the first certificate in \"x5c\" does not hold this key");
}

TEST(JWKSetTest, KeysAreAllReadOrTheSetFails) {
  EXPECT_TRUE(jose::ParseJWKSet("{}")->Keys.empty());
  EXPECT_TRUE(jose::ParseJWKSet(R"({"keys":[]})")->Keys.empty());
  auto two = jose::ParseJWKSet(
      R"({"keys":[{"kty":"oct","k":"AA","kid":"a"},{"kty":"oct","k":"AQ","alg":"A128KW"}]})");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->Keys.size(), 2u);
  EXPECT_EQ(two->Keys[0].KeyID, "a");
  EXPECT_EQ(two->Keys[1].Algorithm, "A128KW");
  EXPECT_FALSE(jose::ParseJWKSet(R"({"keys":[{"kty":"oct","k":"AA"},{"kty":"nope"}]})"));
  EXPECT_FALSE(jose::ParseJWKSet(R"({"keys":{}})"));
}

}  // namespace
