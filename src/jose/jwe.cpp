// JWE sealing to a vault key and opening of revealed values.

#include <openssl/core_names.h>

#include <nlohmann/json.hpp>

#include "base64/base64.h"
#include "jose/jose.h"
#include "jose/json_util.h"
#include "jose/primitives.h"
#include "ossl/ossl.h"

namespace jose {
namespace {

using nlohmann::json;

constexpr size_t kCEKSize = 32;  // A256GCM
constexpr size_t kIVSize = 12;
constexpr size_t kTagSize = 16;

// The key size of the KEK an ECDH-ES algorithm derives (0 for direct use).
std::optional<size_t> WrapKeyBits(std::string_view alg) {
  if (alg == kECDHES) return 0;
  if (alg == kECDHESA128KW) return 128;
  if (alg == kECDHESA192KW) return 192;
  if (alg == kECDHESA256KW) return 256;
  return std::nullopt;
}

struct Wiped {
  std::string s;
  ~Wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

errors::Result<json> EphemeralJWK(const keyutil::Key& key) {
  char group[32] = {};
  size_t len = 0;
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  bool ok = EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                           sizeof group, &len) == 1 &&
            EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
            EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
  ossl::BignumPtr xp(x), yp(y);
  if (!ok) return errors::Fail(ossl::Error("jose: reading the ephemeral key"));
  std::string_view g(group, len);
  std::string crv = g == "prime256v1"  ? "P-256"
                    : g == "secp384r1" ? "P-384"
                    : g == "secp521r1" ? "P-521"
                                       : std::string(g);
  int width = (EVP_PKEY_get_bits(key.get()) + 7) / 8;
  return json{{"kty", "EC"},
              {"crv", crv},
              {"x", base64::EncodeURL(ossl::BignumBytes(x, width))},
              {"y", base64::EncodeURL(ossl::BignumBytes(y, width))}};
}

// out = n random bytes.
errors::Status FillRandom(size_t n, std::string& out) {
  auto r = ossl::RandomBytes(n);
  if (!r) return errors::Fail(r.error());
  out = std::move(*r);
  return {};
}

keyutil::Key NewEphemeral(const keyutil::Key& peer) {
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
  EVP_PKEY* out = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &out) != 1)
    return {};
  return keyutil::Key::Adopt(out);
}

// Which header members this reader understands; anything else is
// tolerated only when not marked critical, and "crit" itself is refused.
errors::Status CheckHeader(const json& header) {
  auto alg = detail::GetString(header, "alg", true);
  if (!alg) return errors::Fail(alg.error());
  if (*alg != kRSAOAEP256)
    return errors::Fail(errors::Errorf("jose: unsupported key management algorithm %q", *alg));
  auto enc = detail::GetString(header, "enc", true);
  if (!enc) return errors::Fail(enc.error());
  if (*enc != kA256GCM)
    return errors::Fail(errors::Errorf("jose: unsupported content encryption %q", *enc));
  if (header.contains("crit"))
    return errors::Fail(errors::New("jose: critical header extensions are not supported"));
  return {};
}

// Merges header objects whose member names must not overlap (RFC 7516 7.2.1).
errors::Status MergeHeader(json& into, const json& part, std::string_view where) {
  if (part.is_null()) return {};
  if (!part.is_object())
    return errors::Fail(errors::Errorf("jose: %s must be a JSON object", where));
  for (auto it = part.begin(); it != part.end(); ++it) {
    if (into.contains(it.key())) {
      return errors::Fail(errors::Errorf("jose: header member %q given twice", it.key()));
    }
    into[it.key()] = it.value();
  }
  return {};
}

struct Parsed {
  std::string protected_b64;
  json protected_header;
  std::string encrypted_key, iv, ciphertext, tag, aad_b64;
};

errors::Result<std::string> B64Part(std::string_view text, std::string_view what) {
  auto bytes = base64::DecodeURL(text);
  if (!bytes) return errors::Fail(errors::Errorf("jose: %s: %w", what, bytes.error()));
  return bytes;
}

errors::Result<json> DecodeProtected(std::string_view b64) {
  if (b64.empty()) return errors::Fail(errors::New("jose: missing protected header"));
  auto bytes = B64Part(b64, "protected header");
  if (!bytes) return errors::Fail(bytes.error());
  auto header = detail::ParseJSON(*bytes);
  if (!header) return header;
  if (!header->is_object())
    return errors::Fail(errors::New("jose: protected header must be a JSON object"));
  return header;
}

errors::Result<Parsed> ParseCompact(std::string_view text) {
  std::string_view parts[5];
  size_t count = 0;
  for (size_t start = 0;;) {
    size_t dot = text.find('.', start);
    if (count == 5) return errors::Fail(errors::New("jose: compact JWE must have five parts"));
    parts[count++] =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 5) return errors::Fail(errors::New("jose: compact JWE must have five parts"));
  Parsed p;
  p.protected_b64 = std::string(parts[0]);
  auto header = DecodeProtected(parts[0]);
  if (!header) return errors::Fail(header.error());
  if (auto st = CheckHeader(*header); !st) return errors::Fail(st.error());
  p.protected_header = std::move(*header);
  std::string* fields[] = {&p.encrypted_key, &p.iv, &p.ciphertext, &p.tag};
  const char* names[] = {"encrypted key", "iv", "ciphertext", "tag"};
  for (int i = 0; i < 4; ++i) {
    auto v = B64Part(parts[i + 1], names[i]);
    if (!v) return errors::Fail(v.error());
    *fields[i] = std::move(*v);
  }
  return p;
}

errors::Result<Parsed> ParseJSONForm(std::string_view text) {
  auto obj = detail::ParseJSON(text);
  if (!obj) return errors::Fail(obj.error());
  if (!obj->is_object()) return errors::Fail(errors::New("jose: JWE must be a JSON object"));
  Parsed p;
  // The JSON forms may leave every header member unprotected.
  auto prot = detail::GetString(*obj, "protected", false);
  if (!prot) return errors::Fail(prot.error());
  p.protected_b64 = *prot;
  auto header =
      obj->contains("protected") ? DecodeProtected(*prot) : errors::Result<json>(json::object());
  if (!header) return errors::Fail(header.error());
  p.protected_header = *header;

  json merged = *header;
  if (auto st = MergeHeader(merged, obj->value("unprotected", json()), "\"unprotected\""); !st)
    return errors::Fail(st.error());
  json recipient = *obj;
  if (auto it = obj->find("recipients"); it != obj->end()) {
    if (obj->contains("header") || obj->contains("encrypted_key")) {
      return errors::Fail(errors::New("jose: JWE mixes general and flattened forms"));
    }
    if (!it->is_array() || it->empty())
      return errors::Fail(errors::New("jose: \"recipients\" must be a non-empty array"));
    if (it->size() > 1)
      return errors::Fail(errors::New("jose: JWE with more than one recipient is not supported"));
    recipient = (*it)[0];
    if (!recipient.is_object())
      return errors::Fail(errors::New("jose: a recipient must be a JSON object"));
  }
  if (auto st = MergeHeader(merged, recipient.value("header", json()), "\"header\""); !st)
    return errors::Fail(st.error());
  if (auto st = CheckHeader(merged); !st) return errors::Fail(st.error());
  // Compression changes what the tag covers; only the protected header may
  // ask for it.
  if (merged.contains("zip") && !header->contains("zip")) {
    return errors::Fail(errors::New("jose: \"zip\" must be in the protected header"));
  }

  auto ek = detail::GetB64(recipient, "encrypted_key", false);
  if (!ek) return errors::Fail(ek.error());
  p.encrypted_key = std::move(*ek);
  std::string* fields[] = {&p.iv, &p.ciphertext, &p.tag};
  const char* names[] = {"iv", "ciphertext", "tag"};
  for (int i = 0; i < 3; ++i) {
    auto v = detail::GetB64(*obj, names[i], std::string_view(names[i]) != "ciphertext");
    if (!v) return errors::Fail(v.error());
    *fields[i] = std::move(*v);
  }
  auto aad = detail::GetString(*obj, "aad", false);
  if (!aad) return errors::Fail(aad.error());
  if (auto check = base64::DecodeURL(*aad); !check)
    return errors::Fail(errors::Errorf("jose: aad: %w", check.error()));
  p.aad_b64 = std::move(*aad);
  return p;
}

errors::Result<std::string> Seal(const JSONWebKey& recipient, std::string_view plaintext,
                                 std::string_view enc) {
  if (enc != kA256GCM)
    return errors::Fail(errors::Errorf("jose: unsupported content encryption %q", enc));
  const std::string& alg = recipient.Algorithm;
  json header = {{"alg", alg}, {"enc", std::string(enc)}};
  if (!recipient.KeyID.empty()) header["kid"] = recipient.KeyID;

  Wiped cek;
  std::string encrypted_key;
  bool with_encrypted_key = true;
  if (auto kw_bits = WrapKeyBits(alg)) {
    if (recipient.Key.Type() != keyutil::KeyType::kECDSA) {
      return errors::Fail(errors::Errorf("jose: algorithm %q needs an EC key", alg));
    }
    keyutil::Key ephemeral = NewEphemeral(recipient.Key);
    if (!ephemeral) return errors::Fail(ossl::Error("jose: generating the ephemeral key"));
    auto epk = EphemeralJWK(ephemeral);
    if (!epk) return errors::Fail(epk.error());
    header["epk"] = *epk;
    auto z = detail::ECDH(ephemeral, recipient.Key);
    if (!z) return errors::Fail(z.error());
    Wiped zw{std::move(*z)};
    if (*kw_bits == 0) {
      // Direct key agreement: the derived key is the content key.
      cek.s = detail::ConcatKDF(zw.s, enc, "", "", kCEKSize * 8);
      with_encrypted_key = false;
    } else {
      Wiped kek{detail::ConcatKDF(zw.s, alg, "", "", *kw_bits)};
      if (auto st = FillRandom(kCEKSize, cek.s); !st) return errors::Fail(st.error());
      auto wrapped = detail::AESKeyWrap(kek.s, cek.s);
      if (!wrapped) return errors::Fail(wrapped.error());
      encrypted_key = std::move(*wrapped);
    }
  } else if (alg == kRSAOAEP256) {
    if (recipient.Key.Type() != keyutil::KeyType::kRSA) {
      return errors::Fail(errors::Errorf("jose: algorithm %q needs an RSA key", alg));
    }
    if (auto st = FillRandom(kCEKSize, cek.s); !st) return errors::Fail(st.error());
    auto wrapped = ossl::RSAOAEP256Encrypt(recipient.Key.get(), cek.s);
    if (!wrapped) return errors::Fail(wrapped.error());
    encrypted_key = std::move(*wrapped);
  } else {
    return errors::Fail(errors::Errorf("jose: unsupported key management algorithm %q", alg));
  }

  std::string iv;
  if (auto st = FillRandom(kIVSize, iv); !st) return errors::Fail(st.error());
  std::string protected_b64 = base64::EncodeURL(header.dump());
  auto sealed = detail::GCMSeal(cek.s, iv, protected_b64, plaintext);
  if (!sealed) return errors::Fail(sealed.error());

  std::string out = "{\"protected\":\"" + protected_b64 + "\"";
  if (with_encrypted_key) out += ",\"encrypted_key\":\"" + base64::EncodeURL(encrypted_key) + "\"";
  out += ",\"iv\":\"" + base64::EncodeURL(iv) + "\"";
  out += ",\"ciphertext\":\"" + base64::EncodeURL(sealed->ciphertext) + "\"";
  out += ",\"tag\":\"" + base64::EncodeURL(sealed->tag) + "\"}";
  return out;
}

}  // namespace

errors::Result<std::string> Encrypt(const JSONWebKey& recipient, std::string_view plaintext,
                                    std::string_view enc) {
  return Seal(recipient, plaintext, enc);
}

VDK_DEFINE_SENTINEL(ErrMessageAuthentication, "jose: message authentication failed")
VDK_DEFINE_SENTINEL(ErrDecryption, "jose: decryption failed")

namespace {
// err with its text unchanged, marked as a failure to open the message.
errors::Error DecryptionFailure(const errors::Error& err) {
  return errors::Wrap(err.Message(), {ErrDecryption(), err});
}
}  // namespace

errors::Result<std::string> Decrypt(std::string_view jwe, const keyutil::Key& private_key) {
  std::string text;
  text.reserve(jwe.size());
  for (char c : jwe) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') text += c;
  }
  auto parsed = !text.empty() && text.front() == '{' ? ParseJSONForm(text) : ParseCompact(text);
  if (!parsed) return errors::Fail(parsed.error());
  const Parsed& p = *parsed;

  auto zip = detail::GetString(p.protected_header, "zip", false);
  if (!zip) return errors::Fail(zip.error());
  if (!zip->empty() && *zip != "DEF")
    return errors::Fail(errors::Errorf("jose: unsupported compression %q", *zip));
  if (p.iv.size() != kIVSize) return errors::Fail(errors::New("jose: invalid IV size"));
  if (p.tag.size() != kTagSize)
    return errors::Fail(errors::New("jose: invalid authentication tag size"));
  if (private_key.Type() != keyutil::KeyType::kRSA || !private_key.IsPrivate()) {
    return errors::Fail(errors::New("jose: RSA-OAEP-256 needs an RSA private key"));
  }
  // A content key wrapped for a key of another size: sealed to another key.
  if (p.encrypted_key.size() != static_cast<size_t>(EVP_PKEY_get_size(private_key.get()))) {
    return errors::Fail(DecryptionFailure(errors::New("jose: invalid encrypted key size")));
  }

  // Whether the unwrap failed or gave a key of the wrong size, go on with a
  // random key (RFC 7516 11.5), so that every kind of tampering fails the
  // same way, at the tag.
  Wiped cek;
  if (auto unwrapped = ossl::RSAOAEP256Decrypt(private_key.get(), p.encrypted_key);
      unwrapped && unwrapped->size() == kCEKSize) {
    cek.s = std::move(*unwrapped);
  } else {
    if (unwrapped) OPENSSL_cleanse(unwrapped->data(), unwrapped->size());
    auto r = ossl::RandomBytes(kCEKSize);
    if (!r) return errors::Fail(r.error());
    cek.s = std::move(*r);
  }
  std::string aad = p.protected_b64;
  if (!p.aad_b64.empty()) aad += "." + p.aad_b64;
  auto plain = detail::GCMOpen(cek.s, p.iv, aad, p.ciphertext, p.tag);
  if (!plain) return errors::Fail(DecryptionFailure(ErrMessageAuthentication()));
  if (zip->empty()) return plain;
  Wiped compressed{std::move(*plain)};
  // The payload passed the tag: what does not inflate (or inflates past the
  // cap) is what the sender sealed, not a fault of the text around it.
  auto inflated = detail::Inflate(compressed.s, kMaxInflatedSize);
  if (!inflated) return errors::Fail(DecryptionFailure(inflated.error()));
  return inflated;
}

}  // namespace jose
