// JSON Web Keys: strict reading, and RSA public keys written out.

#include <openssl/core_names.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "base64/base64.h"
#include "jose/jose.h"
#include "jose/json_util.h"
#include "ossl/ossl.h"

namespace jose {
namespace {

using nlohmann::json;

struct Curve {
  std::string_view crv;
  std::string_view group;
  size_t size;  // field size in bytes
};
constexpr Curve kCurves[] = {
    {"P-256", "P-256", 32}, {"P-384", "P-384", 48}, {"P-521", "P-521", 66}};

errors::Error KeyError(std::string_view what) {
  return errors::New("jose: invalid JSON Web Key: " + std::string(what));
}

// A base64url member of exactly `size` bytes (any size when 0).
errors::Result<std::string> FixedBytes(const json& obj, std::string_view name, size_t size,
                                       bool required) {
  auto v = detail::GetB64(obj, name, required);
  if (!v) return v;
  if (!v->empty() && size != 0 && v->size() != size) {
    return errors::Fail(errors::Errorf("jose: invalid JSON Web Key: %q must be %d bytes", name,
                                       static_cast<int64_t>(size)));
  }
  return v;
}

errors::Result<keyutil::Key> ReadRSA(const json& obj) {
  keyutil::RSAComponents c;
  for (auto [name, field, required] :
       {std::tuple{"n", &c.N, true}, std::tuple{"e", &c.E, true}, std::tuple{"d", &c.D, false},
        std::tuple{"p", &c.P, false}, std::tuple{"q", &c.Q, false}}) {
    auto v = detail::GetB64(obj, name, required);
    if (!v) return errors::Fail(v.error());
    *field = std::move(*v);
  }
  if (!c.D.empty() && (c.P.empty() || c.Q.empty())) {
    return errors::Fail(KeyError("RSA private key without its primes \"p\" and \"q\""));
  }
  auto key = keyutil::NewRSAKey(c);
  if (!key) return errors::Fail(errors::Errorf("jose: invalid JSON Web Key: %w", key.error()));
  return key;
}

errors::Result<keyutil::Key> ReadEC(const json& obj) {
  auto crv = detail::GetString(obj, "crv", true);
  if (!crv) return errors::Fail(crv.error());
  const Curve* curve = nullptr;
  for (const Curve& c : kCurves) {
    if (c.crv == *crv) curve = &c;
  }
  if (curve == nullptr)
    return errors::Fail(errors::Errorf("jose: unsupported elliptic curve %q", *crv));
  auto x = FixedBytes(obj, "x", curve->size, true);
  if (!x) return errors::Fail(x.error());
  auto y = FixedBytes(obj, "y", curve->size, true);
  if (!y) return errors::Fail(y.error());
  auto d = FixedBytes(obj, "d", curve->size, false);
  if (!d) return errors::Fail(d.error());
  auto key = keyutil::NewECKey(curve->group, "\x04" + *x + *y, *d);
  if (!key) return errors::Fail(errors::Errorf("jose: invalid JSON Web Key: %w", key.error()));
  return key;
}

errors::Result<keyutil::Key> ReadOKP(const json& obj) {
  auto crv = detail::GetString(obj, "crv", true);
  if (!crv) return errors::Fail(crv.error());
  int type = *crv == "Ed25519" ? EVP_PKEY_ED25519 : *crv == "X25519" ? EVP_PKEY_X25519 : 0;
  if (type == 0) return errors::Fail(errors::Errorf("jose: unsupported elliptic curve %q", *crv));
  auto x = FixedBytes(obj, "x", 32, true);
  if (!x) return errors::Fail(x.error());
  auto d = FixedBytes(obj, "d", 32, false);
  if (!d) return errors::Fail(d.error());
  const auto* raw = reinterpret_cast<const unsigned char*>(d->empty() ? x->data() : d->data());
  keyutil::Key key =
      keyutil::Key::Adopt(d->empty() ? EVP_PKEY_new_raw_public_key(type, nullptr, raw, 32)
                                     : EVP_PKEY_new_raw_private_key(type, nullptr, raw, 32));
  if (!key) return errors::Fail(ossl::Error("jose: invalid JSON Web Key"));
  if (!d->empty()) {
    unsigned char pub[32];
    size_t len = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1 ||
        std::string_view(reinterpret_cast<char*>(pub), len) != *x) {
      return errors::Fail(KeyError("public and private key do not match"));
    }
  }
  return key;
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

errors::Status ReadCertificates(const json& obj, JSONWebKey& jwk) {
  auto it = obj.find("x5c");
  if (it == obj.end()) return {};
  if (!it->is_array() || it->empty())
    return errors::Fail(KeyError("\"x5c\" must be a non-empty array"));
  for (const json& entry : *it) {
    if (!entry.is_string()) return errors::Fail(KeyError("\"x5c\" entries must be strings"));
    auto der = base64::DecodeStd(entry.get_ref<const std::string&>());
    if (!der)
      return errors::Fail(errors::Errorf("jose: invalid JSON Web Key: \"x5c\": %w", der.error()));
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    auto cert = keyutil::Certificate::Adopt(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
    if (!cert || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
      ossl::ClearErrors();
      return errors::Fail(KeyError("\"x5c\" holds a certificate that does not parse"));
    }
    jwk.Certificates.push_back(std::move(cert));
  }
  auto cert_key = jwk.Certificates.front().PublicKey();
  if (!jwk.Key || !cert_key || !cert_key->Equal(jwk.Key)) {
    return errors::Fail(KeyError("the first certificate in \"x5c\" does not hold this key"));
  }
  std::string der = jwk.Certificates.front().Raw();
  for (auto [name, md] : {std::pair{"x5t", EVP_sha1()}, std::pair{"x5t#S256", EVP_sha256()}}) {
    auto thumb = detail::GetB64(obj, name, false);
    if (!thumb) return errors::Fail(thumb.error());
    if (!thumb->empty() && *thumb != Digest(md, der)) {
      return errors::Fail(
          errors::Errorf("jose: invalid JSON Web Key: %q does not match \"x5c\"", name));
    }
  }
  return {};
}

errors::Result<JSONWebKey> ReadKey(const json& obj) {
  if (!obj.is_object()) return errors::Fail(KeyError("not a JSON object"));
  JSONWebKey jwk;
  for (auto [name, field] : {std::pair{"kty", &jwk.KeyType}, std::pair{"kid", &jwk.KeyID},
                             std::pair{"alg", &jwk.Algorithm}, std::pair{"use", &jwk.Use}}) {
    auto v = detail::GetString(obj, name, std::string_view(name) == "kty");
    if (!v) return errors::Fail(v.error());
    *field = std::move(*v);
  }
  errors::Result<keyutil::Key> key;
  if (jwk.KeyType == "RSA") {
    key = ReadRSA(obj);
  } else if (jwk.KeyType == "EC") {
    key = ReadEC(obj);
  } else if (jwk.KeyType == "OKP") {
    key = ReadOKP(obj);
  } else if (jwk.KeyType == "oct") {
    auto k = detail::GetB64(obj, "k", true);
    if (!k) return errors::Fail(k.error());
    jwk.Symmetric = std::move(*k);
    key = keyutil::Key();
  } else {
    return errors::Fail(errors::Errorf("jose: unknown JSON Web Key type %q", jwk.KeyType));
  }
  if (!key) return errors::Fail(key.error());
  jwk.Key = std::move(*key);
  if (auto st = ReadCertificates(obj, jwk); !st) return errors::Fail(st.error());
  return jwk;
}

}  // namespace

errors::Result<JSONWebKey> ParseJWK(std::string_view text) {
  auto obj = detail::ParseJSON(text);
  if (!obj) return errors::Fail(obj.error());
  return ReadKey(*obj);
}

errors::Result<JSONWebKeySet> ParseJWKSet(std::string_view text) {
  auto obj = detail::ParseJSON(text);
  if (!obj) return errors::Fail(obj.error());
  if (!obj->is_object())
    return errors::Fail(errors::New("jose: a JSON Web Key Set must be a JSON object"));
  JSONWebKeySet set;
  auto it = obj->find("keys");
  if (it == obj->end() || it->is_null()) return set;
  if (!it->is_array()) return errors::Fail(errors::New("jose: \"keys\" must be an array"));
  for (const json& entry : *it) {
    auto key = ReadKey(entry);
    if (!key) return errors::Fail(key.error());
    set.Keys.push_back(std::move(*key));
  }
  return set;
}

errors::Result<std::string> MarshalRSAPublicJWK(const keyutil::Key& key, std::string_view alg) {
  if (key.Type() != keyutil::KeyType::kRSA)
    return errors::Fail(errors::New("jose: not an RSA key"));
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  bool ok = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
            EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  ossl::BignumPtr np(n), ep(e);
  if (!ok) return errors::Fail(ossl::Error("jose: reading RSA key"));
  json obj = {{"kty", "RSA"},
              {"n", base64::EncodeURL(ossl::BignumBytes(n))},
              {"e", base64::EncodeURL(ossl::BignumBytes(e))}};
  if (!alg.empty()) obj["alg"] = std::string(alg);
  return obj.dump();
}

}  // namespace jose
