#include "apiclient/sealing.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "apiclient/client.h"
#include "apiclient/gen/teams_api.h"
#include "apiclient/operation.h"
#include "jsonw/escape.h"

namespace apiclient {
namespace {

const errors::Error& ErrNoPublicKey() {
  static const errors::Error e = errors::New("can't find the public key from the JWKS");
  return e;
}

}  // namespace

errors::Result<std::string> EncryptedString::MarshalJSON() const {
  std::string out;
  jsonw::AppendString(out, Payload, true);
  return out;
}

const Codec* CodecOf<EncryptedString>::Get() {
  static const Codec c{
      "EncryptedString",
      [](jsonw::Writer& w, const void* v) {
        w.String(static_cast<const EncryptedString*>(v)->Payload);
      },
      [](const Json& j, void* v, ReadState& st) {
        CodecFor<std::string>()->read(j, &static_cast<EncryptedString*>(v)->Payload, st);
      },
      [](const void*) { return true; },
      [](void* v) { static_cast<EncryptedString*>(v)->Payload.clear(); },
      [](const void* v, FieldValue& out) {
        CodecFor<std::string>()->view(&static_cast<const EncryptedString*>(v)->Payload, out);
      },
      nullptr,
      nullptr,
      [](jsonw::Reader& r, void* v, ReadState& st) {
        return CodecFor<std::string>()->decode(r, &static_cast<EncryptedString*>(v)->Payload, st);
      },
  };
  return &c;
}

namespace {

// The sealed value read as a record of its one field.
const RecordDesc& SealedRecord() {
  static constexpr FieldDesc kFields[] = {VDK_RECORD_FIELD(EncryptedString, "Payload", Payload)};
  static constexpr RecordDesc d{"EncryptedString", kFields};
  return d;
}

}  // namespace

template <>
const Codec* SealedObjectCodec<EncryptedString>() {
  static const Codec c = [] {
    Codec out = *CodecFor<EncryptedString>();
    out.read = [](const Json& j, void* v, ReadState& st) {
      detail::ReadRecord(j, SealedRecord(), v, st);
    };
    out.decode = [](jsonw::Reader& r, void* v, ReadState& st) {
      return detail::DecodeRecord(r, SealedRecord(), v, st);
    };
    return out;
  }();
  return &c;
}

template <>
const Codec* SealedObjectCodec<std::optional<EncryptedString>>() {
  static const Codec c = [] {
    Codec out = *CodecFor<std::optional<EncryptedString>>();
    out.read = [](const Json& j, void* v, ReadState& st) {
      auto& o = *static_cast<std::optional<EncryptedString>*>(v);
      if (j.is_null()) {
        o.reset();
        return;
      }
      if (!o) o.emplace();
      SealedObjectCodec<EncryptedString>()->read(j, &*o, st);
    };
    out.decode = [](jsonw::Reader& r, void* v, ReadState& st) {
      auto& o = *static_cast<std::optional<EncryptedString>*>(v);
      if (detail::NextIsNull(r)) {
        o.reset();
        return r.Null();
      }
      if (!o) o.emplace();
      return SealedObjectCodec<EncryptedString>()->decode(r, &*o, st);
    };
    return out;
  }();
  return &c;
}

int keyAlgorithmRank(std::string_view alg) {
  static constexpr std::array<std::pair<std::string_view, int>, 5> kRanks = {{
      {jose::kECDHESA256KW, 1},
      {jose::kECDHESA192KW, 2},
      {jose::kECDHESA128KW, 3},
      {jose::kECDHES, 4},
      {jose::kRSAOAEP256, 5},
  }};
  for (const auto& [name, rank] : kRanks)
    if (name == alg) return rank;
  return 0;
}

errors::Result<const jose::JSONWebKey*> getPreferredKey(const std::vector<jose::JSONWebKey>& keys) {
  const jose::JSONWebKey* choice = nullptr;
  int best = 0;
  for (const jose::JSONWebKey& k : keys) {
    const int rank = keyAlgorithmRank(k.Algorithm);
    if (rank == 0) continue;
    if (choice == nullptr || rank < best) {
      choice = &k;
      best = rank;
    }
  }
  if (choice == nullptr)
    return errors::Fail(errors::New("can't find the preferred key from the JWKS"));
  return choice;
}

errors::Result<std::string> JWKEncryptor::Encrypt(std::string_view plaintext,
                                                  std::string_view enc) const {
  if (keys_.empty()) return errors::Fail(ErrNoPublicKey());
  auto key = getPreferredKey(keys_);
  if (!key) return errors::Fail(key.error());
  return jose::Encrypt(**key, plaintext, enc);
}

errors::Result<jose::JSONWebKeySet> APIClient::getTeamVaultJWKS() {
  // Sealing takes no context: the fetch cannot be cancelled, though the
  // client's own request time-out still bounds it.
  const ctx::Context bg = ctx::Background();
  auto got = TeamsAPI.GetVaultJWKS(bg, cfg_.TeamName).Execute();
  if (got.Err) return errors::Fail(got.Err);
  const int status = got.Response ? got.Response->StatusCode : 0;
  if (status != 200) {
    std::string path = "/v1/teams/{team_name}/vault/jwks.json";
    detail::ReplacePlaceholder(path, "team_name", detail::PathEscape(cfg_.TeamName));
    return errors::Fail(errors::Errorf("call to %s resulted in status of %d, expected a %d",
                                       URL(path), status, 200));
  }
  auto json = got.Result.MarshalJSON();
  if (!json)
    return errors::Fail(errors::Errorf("could not marshal JWKS response: %w", json.error()));
  auto set = jose::ParseJWKSet(*json);
  if (!set)
    return errors::Fail(
        errors::Errorf("could not unmarshal JWKS response into a key set: %w", set.error()));
  return std::move(*set);
}

errors::Result<EncryptedString> APIClient::Encrypt(std::string_view plaintext) {
  auto set = getTeamVaultJWKS();
  if (!set) return errors::Fail(set.error());
  if (set->Keys.empty()) return errors::Fail(ErrNoPublicKey());
  auto sealed = JWKEncryptor(std::move(set->Keys)).Encrypt(plaintext, jose::kA256GCM);
  if (!sealed) return errors::Fail(sealed.error());
  return EncryptedString{std::move(*sealed)};
}

}  // namespace apiclient
