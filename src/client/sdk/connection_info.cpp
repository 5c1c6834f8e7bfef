#include "client/sdk/connection_info.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base64/base64.h"
#include "client/sdk/jsonrecord.h"
#include "client/sdk/request.h"
#include "crypto/crypto.h"
#include "jose/jose.h"
#include "jsonw/indent.h"
#include "jsonw/reader.h"
#include "netaddr/netaddr.h"
#include "text/text.h"

namespace client::sdk {
namespace {

using apiclient::FieldDesc;
using apiclient::RawMessage;
using apiclient::RecordDesc;
using Texts = std::optional<std::vector<std::string>>;

// A credential as first read: the plain fields, "details" still raw.
struct plainCredential {
  CredentialType Type;
  std::string SSHUserName;
  Texts SSHKnownHosts;
  timestamp::Time NotValidAfter;
  timestamp::Time NotValidBefore;
  RawMessage Details;
  static const RecordDesc& Descriptor();
};

namespace {
constexpr FieldDesc kplainCredentialFields[] = {
    Field<&plainCredential::Type>("type"),
    Field<&plainCredential::SSHUserName>("ssh_user_name"),
    Field<&plainCredential::SSHKnownHosts>("ssh_known_hosts"),
    Field<&plainCredential::NotValidAfter>("not_valid_after"),
    Field<&plainCredential::NotValidBefore>("not_valid_before"),
    Field<&plainCredential::Details>("details"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(plainCredential, kplainCredentialFields)

// Reads raw into out. Absent details leave out empty, unless required:
// then reading fails as reading no text at all does.
template <class R>
errors::Status ReadDetails(const RawMessage& raw, bool required, R& out) {
  if (raw.Text.empty()) {
    if (required) return errors::Fail(errors::New("unexpected end of JSON input"));
    return {};
  }
  return apiclient::Unmarshal(raw.Text, out);
}

// The details as JSON text ("null" for none).
errors::Result<std::string> DetailsJSON(const CredentialDetails& d) {
  return std::visit(
      [](const auto& v) -> errors::Result<std::string> {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          return std::string("null");
        } else {
          return apiclient::Marshal(v);
        }
      },
      d);
}

errors::Result<plainCredential> ToPlain(const ConnectionCredential& c) {
  auto details = DetailsJSON(c.Details);
  if (!details) return errors::Fail(details.error());
  return plainCredential{c.Type,          c.SSHUserName,    c.SSHKnownHosts,
                         c.NotValidAfter, c.NotValidBefore, RawMessage{std::move(*details)}};
}

bool IsSSHCertificate(std::string_view t) {
  return t == CredentialTypeSSHCertificate || t == CredentialTypeEmptyLegacySSHCertificate;
}

// The credential under key, or the accessor's message for a missing key.
errors::Result<const RawMessage*> Lookup(const ConnectionInfo& info, std::string_view key,
                                         std::string_view missing_format) {
  if (info.Creds) {
    if (auto it = info.Creds->find(std::string(key)); it != info.Creds->end()) return &it->second;
  }
  return errors::Fail(errors::Errorf(missing_format, key));
}

}  // namespace

// ---- records ----

namespace {
constexpr FieldDesc kRDPResolutionFields[] = {
    Field<&RDPResolution::Width>("width"),
    Field<&RDPResolution::Height>("height"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(RDPResolution, kRDPResolutionFields)

namespace {
constexpr FieldDesc kRDPFileSettingsFields[] = {
    Field<&RDPFileSettings::Address>("address"),
    Field<&RDPFileSettings::Port>("port"),
    OmitEmpty<&RDPFileSettings::Resolution>("resolution"),
    Field<&RDPFileSettings::Fullscreen>("fullscreen"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(RDPFileSettings, kRDPFileSettingsFields)

namespace {
constexpr FieldDesc kConnectionInfoOptionsFields[] = {
    Field<&ConnectionInfoOptions::Targets>("targets"),
    Field<&ConnectionInfoOptions::ClientFeatures>("client_features"),
    OmitEmpty<&ConnectionInfoOptions::ConnectionType>("connection_type"),
    OmitEmpty<&ConnectionInfoOptions::UserAccessMethods>("user_access_methods"),
    OmitEmpty<&ConnectionInfoOptions::Key>("key"),
    OmitEmpty<&ConnectionInfoOptions::RDPFile>("rdp_file"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(ConnectionInfoOptions, kConnectionInfoOptionsFields)

errors::Result<std::string> ConnectionInfoOptions::MarshalJSON() const {
  return apiclient::Marshal(*this);
}

namespace {
constexpr FieldDesc kSSHConnectionHopFields[] = {
    Field<&SSHConnectionHop::Address>("address"),
    OmitEmpty<&SSHConnectionHop::SSHPort>("ssh_port"),
    OmitEmpty<&SSHConnectionHop::BrokerPort>("broker_port"),
    OmitEmpty<&SSHConnectionHop::CredentialKey>("credential_key"),
    OmitEmpty<&SSHConnectionHop::ClientConfigOptions>("client_config_options"),
    OmitEmpty<&SSHConnectionHop::RequiresBrokerSession>("requires_broker_session"),
    OmitEmpty<&SSHConnectionHop::BrokerCredentialKey>("broker_credential_key"),
    OmitEmpty<&SSHConnectionHop::BrokerHostCerts>("broker_host_certs"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(SSHConnectionHop, kSSHConnectionHopFields)

namespace {
constexpr FieldDesc kRDPConnectionHopFields[] = {
    Field<&RDPConnectionHop::RDPType>("type"),
    Field<&RDPConnectionHop::Address>("address"),
    OmitEmpty<&RDPConnectionHop::BrokerPort>("broker_port"),
    Field<&RDPConnectionHop::BrokerHostCerts>("broker_host_certs"),
    Field<&RDPConnectionHop::ADIdentities>("ad_identities"),
    Field<&RDPConnectionHop::CredentialKey>("credential_key"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(RDPConnectionHop, kRDPConnectionHopFields)

namespace {
constexpr FieldDesc kClientTrustForwardConfigFields[] = {
    Field<&ClientTrustForwardConfig::Target>("target"),
    Field<&ClientTrustForwardConfig::User>("user"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(ClientTrustForwardConfig, kClientTrustForwardConfigFields)

namespace {
constexpr FieldDesc kGatewayConnectionHopFields[] = {
    Field<&GatewayConnectionHop::GatewayAddress>("address"),
    Field<&GatewayConnectionHop::CredentialKey>("credential_key"),
    Field<&GatewayConnectionHop::HostCertificates>("host_certificates"),
    Field<&GatewayConnectionHop::ClientTrustForward>("client_trust_forward"),
    Field<&GatewayConnectionHop::InsecureForwardAgentEnabled>("insecure_forward_agent_enabled"),
    Field<&GatewayConnectionHop::EncryptedHops>("encrypted_hops"),
    Field<&GatewayConnectionHop::Mode>("mode"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(GatewayConnectionHop, kGatewayConnectionHopFields)

namespace {
constexpr FieldDesc kSSHCertificateCredentialDetailsFields[] = {
    Field<&SSHCertificateCredentialDetails::Username>("username"),
    Field<&SSHCertificateCredentialDetails::PublicKey>("public_key"),
    Field<&SSHCertificateCredentialDetails::PrivateKey>("private_key"),
    Field<&SSHCertificateCredentialDetails::Certificate>("certificate"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(SSHCertificateCredentialDetails,
                               kSSHCertificateCredentialDetailsFields)

namespace {
constexpr FieldDesc kBrokerCredentialDetailsFields[] = {
    Field<&BrokerCredentialDetails::Type>("type"),
    Field<&BrokerCredentialDetails::PublicKey>("public_key"),
    Field<&BrokerCredentialDetails::PrivateKey>("private_key"),
    Field<&BrokerCredentialDetails::Certificate>("certificate"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(BrokerCredentialDetails, kBrokerCredentialDetailsFields)

namespace {
constexpr FieldDesc kPasswordCredentialDetailsFields[] = {
    Field<&PasswordCredentialDetails::Username>("username"),
    Field<&PasswordCredentialDetails::EncryptedPassword>("encrypted_password"),
    OmitEmpty<&PasswordCredentialDetails::BrokerCredentialDetails>("broker_credential_details"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(PasswordCredentialDetails, kPasswordCredentialDetailsFields)

namespace {
constexpr FieldDesc kRDPCredentialDetailsFields[] = {
    Field<&RDPCredentialDetails::ServerUserName>("server_username"),
    Field<&RDPCredentialDetails::PublicKey>("public_key"),
    Field<&RDPCredentialDetails::PrivateKey>("private_key"),
    Field<&RDPCredentialDetails::Certificate>("certificate"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(RDPCredentialDetails, kRDPCredentialDetailsFields)

namespace {
constexpr FieldDesc kBrokerCredentialFields[] = {
    Field<&BrokerCredential::Type>("type"),
    Field<&BrokerCredential::NotValidAfter>("not_valid_after"),
    Field<&BrokerCredential::NotValidBefore>("not_valid_before"),
    Field<&BrokerCredential::Details>("details"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(BrokerCredential, kBrokerCredentialFields)

namespace {
constexpr FieldDesc kRDPCredentialFields[] = {
    Field<&RDPCredential::NotValidAfter>("not_valid_after"),
    Field<&RDPCredential::NotValidBefore>("not_valid_before"),
    Field<&RDPCredential::Details>("details"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(RDPCredential, kRDPCredentialFields)

namespace {
constexpr FieldDesc kConnectionInfoMetaFields[] = {
    Field<&ConnectionInfoMeta::TraceID>("trace_id"),
    Field<&ConnectionInfoMeta::UserName>("user_name"),
    Field<&ConnectionInfoMeta::UserID>("user_id"),
    Field<&ConnectionInfoMeta::TeamName>("team_name"),
    Field<&ConnectionInfoMeta::TeamID>("team_id"),
    Field<&ConnectionInfoMeta::TargetProjectName>("target_project_name"),
    Field<&ConnectionInfoMeta::TargetServerName>("target_server_name"),
    Field<&ConnectionInfoMeta::Warnings>("warnings"),
    Field<&ConnectionInfoMeta::SudoCommandBundles>("sudo_command_bundles"),
    Field<&ConnectionInfoMeta::Payload>("payload"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(ConnectionInfoMeta, kConnectionInfoMetaFields)

namespace {
constexpr FieldDesc kConnectionInfoFields[] = {
    Field<&ConnectionInfo::Hops>("hops"),
    Field<&ConnectionInfo::Creds>("credentials"),
    Field<&ConnectionInfo::Metadata>("metadata"),
    OmitEmpty<&ConnectionInfo::SignedRDPFile>("signed_rdp_file"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(ConnectionInfo, kConnectionInfoFields)

namespace {

// The text of the last "payload" member of the top-level "metadata" object
// in text; nullopt when there is none or text does not read cleanly.
std::optional<std::string_view> RawPayload(std::string_view text) {
  jsonw::Reader r(text, apiclient::kMaxJSONDepth);
  std::optional<std::string_view> found;
  std::string_view key;
  if (!r.BeginObject()) return std::nullopt;
  while (r.NextMember(key)) {
    if (key != "metadata" || r.Peek() != jsonw::Reader::Kind::kObject) {
      if (!r.Skip()) return std::nullopt;
      continue;
    }
    found.reset();  // a later "metadata" replaces an earlier one
    if (!r.BeginObject()) return std::nullopt;
    while (r.NextMember(key)) {
      std::string_view raw;
      if (!r.Skip(&raw)) return std::nullopt;
      if (key == "payload") found = raw;
    }
  }
  if (!r.Finish()) return std::nullopt;
  return found;
}

}  // namespace

errors::Status ConnectionInfo::UnmarshalJSON(std::string_view text) {
  if (auto st = apiclient::Unmarshal(text, *this); !st) return st;
  if (Metadata.Payload.Text.empty()) return {};
  auto raw = RawPayload(text);
  if (!raw) return {};
  auto compact = jsonw::Compact(*raw);
  if (!compact) return {};
  // Only the form changes, never the value the tables chose (they also
  // match keys in other cases): the same value, token for token.
  const auto same = [](std::string_view a, std::string_view b) {
    const auto ja = nlohmann::ordered_json::parse(a, nullptr, false);
    return !ja.is_discarded() && ja == nlohmann::ordered_json::parse(b, nullptr, false);
  };
  if (same(*compact, Metadata.Payload.Text)) Metadata.Payload.Text = std::move(*compact);
  return {};
}

errors::Result<std::string> ConnectionInfo::MarshalJSON() const {
  return apiclient::Marshal(*this);
}

// ---- targets ----

TargetIdentifier TargetByServerID(std::string id) { return {"id", std::move(id)}; }
TargetIdentifier TargetByDNSName(std::string name) { return {"hostname", std::move(name)}; }
TargetIdentifier TargetByIP(std::string_view ip) {
  return {"hostname", netaddr::ParseIP(ip).value_or(std::string(ip))};
}

// ---- hops ----

std::string ConnectionHop::GetCredentialKey() const {
  return std::visit(
      [](const auto& d) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, std::monostate>) {
          return "";
        } else {
          return d.CredentialKey;
        }
      },
      HopDetails);
}

std::string ConnectionHop::GetAddress() const {
  if (const auto* s = std::get_if<SSHConnectionHop>(&HopDetails)) return s->Address;
  if (const auto* r = std::get_if<RDPConnectionHop>(&HopDetails)) return r->Address;
  if (const auto* g = std::get_if<GatewayConnectionHop>(&HopDetails)) return g->GatewayAddress;
  return "";
}

// ---- credentials ----

bool CredentialType::SupportsSSH() const {
  return IsSSHCertificate(Value()) || Value() == CredentialTypeSSHPassword;
}

bool CredentialType::SupportsRDP() const {
  return Value() == CredentialTypeRDPCertificate || Value() == CredentialTypeBrokerRDP ||
         Value() == CredentialTypeRDPPassword;
}

bool CredentialType::SupportsBroker() const {
  return Value() == CredentialTypeBrokerRDP || Value() == CredentialTypeBroker ||
         Value() == CredentialTypeAdSmartcard;
}

void SetUsername(CredentialDetails& d, std::string name) {
  std::visit(
      [&name](auto& v) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          v.SetUsername(std::move(name));
        }
      },
      d);
}

errors::Status ConnectionCredential::UnmarshalJSON(std::string_view text) {
  plainCredential plain;
  if (auto st = apiclient::Unmarshal(text, plain); !st) return st;
  const std::string& t = plain.Type.Value();
  CredentialDetails details;
  errors::Status st;
  if (IsSSHCertificate(t)) {
    st = ReadDetails(plain.Details, false, details.emplace<SSHCertificateCredentialDetails>());
  } else if (t == CredentialTypeRDPCertificate || t == CredentialTypeBrokerRDP) {
    st = ReadDetails(plain.Details, false, details.emplace<RDPCredentialDetails>());
  } else if (t == CredentialTypeSSHPassword || t == CredentialTypeRDPPassword) {
    st = ReadDetails(plain.Details, true, details.emplace<PasswordCredentialDetails>());
  } else {
    return errors::Fail(errors::Errorf(kErrUnknownCredentialTypeFormat, t));
  }
  if (!st) return st;
  Type = std::move(plain.Type);
  SSHUserName = std::move(plain.SSHUserName);
  SSHKnownHosts = std::move(plain.SSHKnownHosts);
  NotValidAfter = plain.NotValidAfter;
  NotValidBefore = plain.NotValidBefore;
  Details = std::move(details);
  return {};
}

errors::Result<std::string> ConnectionCredential::MarshalJSON() const {
  auto plain = ToPlain(*this);
  if (!plain) return errors::Fail(plain.error());
  return apiclient::Marshal(*plain);
}

namespace {

// Reads the credential under key into T (with T's own reading) and checks
// its type with supports, failing with bad_type_format and the type.
template <class T>
errors::Result<T> ReadCred(const ConnectionInfo& info, std::string_view key,
                           std::string_view missing_format,
                           bool (CredentialType::*supports)() const,
                           std::string_view bad_type_format) {
  auto raw = Lookup(info, key, missing_format);
  if (!raw) return errors::Fail(raw.error());
  T cred;
  errors::Status st;
  if constexpr (std::is_same_v<T, ConnectionCredential>) {
    st = cred.UnmarshalJSON((*raw)->Text);
  } else {
    st = apiclient::Unmarshal((*raw)->Text, cred);
  }
  if (!st) return errors::Fail(st.error());
  if constexpr (requires { cred.Type; }) {
    if (supports != nullptr && !(cred.Type.*supports)()) {
      return errors::Fail(errors::Errorf(bad_type_format, cred.Type.Value()));
    }
  }
  return cred;
}

// Stores the credential's JSON under key; the map is left alone when it
// cannot be written.
template <class T>
errors::Status StoreCred(ConnectionInfo& info, std::string_view key, const T& cred) {
  auto text = apiclient::Marshal(cred);
  if (!text) return errors::Fail(text.error());
  if (!info.Creds) info.Creds.emplace();
  (*info.Creds)[std::string(key)] = RawMessage{std::move(*text)};
  return {};
}

}  // namespace

errors::Result<ConnectionCredential> ConnectionInfo::GetSSHConnectionCred(
    std::string_view key) const {
  return ReadCred<ConnectionCredential>(*this, key, kErrInvalidCredentialKeyFormat,
                                        &CredentialType::SupportsSSH, kErrNotSSHCredentialFormat);
}

errors::Result<ConnectionCredential> ConnectionInfo::GetRDPConnectionCred(
    std::string_view key) const {
  return ReadCred<ConnectionCredential>(*this, key, kErrInvalidCredentialKeyFormat,
                                        &CredentialType::SupportsRDP, kErrNotRDPCredentialFormat);
}

errors::Result<BrokerCredential> ConnectionInfo::GetBrokerConnectionCred(
    std::string_view key) const {
  return ReadCred<BrokerCredential>(*this, key, kErrInvalidCredentialKeyFormat,
                                    &CredentialType::SupportsBroker, kErrNotBrokerCredentialFormat);
}

errors::Result<RDPCredential> ConnectionInfo::GetBrokerRDPCredential(std::string_view key) const {
  return ReadCred<RDPCredential>(*this, key, kErrInvalidBrokerRDPKeyFormat, nullptr, "");
}

errors::Status ConnectionInfo::SetSSHConnectionCred(std::string_view key,
                                                    const ConnectionCredential& cred) {
  return StoreCred(*this, key, cred);
}

errors::Status ConnectionInfo::SetRDPConnectionCred(std::string_view key,
                                                    const ConnectionCredential& cred) {
  return StoreCred(*this, key, cred);
}

errors::Status ConnectionInfo::SetBrokerConnectionCred(std::string_view key,
                                                       const BrokerCredential& cred) {
  return StoreCred(*this, key, cred);
}

errors::Result<ClientKey> getClientKey(std::string_view alg) {
  auto made = crypto::GenerateRSAKeyPair(kClientKeyBits);
  if (!made) return errors::Fail(made.error());
  auto jwk = jose::MarshalRSAPublicJWK(*made, alg);
  if (!jwk) return errors::Fail(jwk.error());
  ClientKey out{std::move(*made), {}};
  if (auto st = apiclient::Unmarshal(*jwk, out.Public); !st) return errors::Fail(st.error());
  return out;
}

bool NeedsClientKey(const ConnectionInfoOptions& opts) {
  if (!opts.ClientFeatures || std::ranges::find(*opts.ClientFeatures, kFeaturePasswordAccounts) ==
                                  opts.ClientFeatures->end()) {
    return false;
  }
  return std::ranges::any_of(opts.UserAccessMethods, [](const auto& entry) {
    return NeedsClientKey(entry.second.AccessCredential);
  });
}

errors::Result<ConnectionInfo> remoteClient::ConnectionInfo(const ctx::Context& c,
                                                            ConnectionInfoOptions& opts) const {
  using Out = errors::Result<client::sdk::ConnectionInfo>;
  std::optional<keyutil::Key> key;
  opts.Key.reset();
  if (NeedsClientKey(opts)) {
    auto made = getClientKey(kClientKeyAlg);
    if (!made) return Out(errors::Fail(made.error()));
    opts.Key = std::move(made->Public);
    key = std::move(made->Private);
  }
  auto body = opts.MarshalJSON();
  if (!body) return Out(errors::Fail(body.error()));
  auto req = relativeTeamRequest(c, "POST", "/connection_info", EncodedJSON{std::move(*body)});
  if (!req) return Out(errors::Fail(req.error()));
  client::sdk::ConnectionInfo info;
  // The text as it came: the metadata payload goes on to a broker as the
  // service issued it.
  ResultTarget into{false, nullptr,
                    [&info](std::string_view body) { return info.UnmarshalJSON(body); }};
  if (auto st = executeRequestWithContext(c, *req, &into); !st)
    return Out(errors::Fail(st.error()));
  info.ClientPrivateKey = std::move(key);
  return info;
}

}  // namespace client::sdk

// ---- codecs of the hand-read records ----

namespace apiclient {

using ConnectionCredential = client::sdk::ConnectionCredential;
using Hop = client::sdk::ConnectionHop;
using SignedRDPFile = client::sdk::SignedRDPFile;
using TargetIdentifier = client::sdk::TargetIdentifier;

const Codec* CodecOf<TargetIdentifier>::Get() {
  static const Codec c{
      "TargetIdentifier",
      [](jsonw::Writer& w, const void* v) {
        const auto& t = *static_cast<const TargetIdentifier*>(v);
        w.BeginObject().Key(t.KeyWord()).String(t.Value()).EndObject();
      },
      // Never read from the service: reading one is refused.
      [](const Json& j, void*, ReadState& st) { st.TypeError(j, "TargetIdentifier"); },
      [](const void*) { return true; },
      [](void*) {},
  };
  return &c;
}

const Codec* CodecOf<client::sdk::ConnectionHop>::Get() {
  static const Codec c{
      "ConnectionHop",
      [](jsonw::Writer& w, const void* v) {
        const auto& h = *static_cast<const Hop*>(v);
        w.BeginObject().Key("type").String(h.Type).Key("hop_details");
        std::visit(
            [&w](const auto& d) {
              if constexpr (std::is_same_v<std::decay_t<decltype(d)>, std::monostate>) {
                w.Null();
              } else {
                CodecFor<std::decay_t<decltype(d)>>()->write(w, &d);
              }
            },
            h.HopDetails);
        w.EndObject();
      },
      [](const Json& j, void* v, ReadState& st) {
        auto& h = *static_cast<Hop*>(v);
        if (!j.is_object() && !j.is_null()) return st.TypeError(j, "map[string]json.RawMessage");
        // Members are looked up by their exact names; a repeated one counts
        // by its last value.
        const Json* type = nullptr;
        const Json* details = nullptr;
        if (j.is_object()) {
          for (const auto& [k, val] : j.items()) {
            if (k == "type") type = &val;
            if (k == "hop_details") details = &val;
          }
        }
        if (type == nullptr) {
          return st.Fail(errors::New(std::string(client::sdk::kErrHopMissingType)));
        }
        if (details == nullptr) {
          return st.Fail(errors::New(std::string(client::sdk::kErrHopMissingDetails)));
        }
        std::string t;
        if (type->is_string()) {
          t = type->get<std::string>();
        } else if (!type->is_null()) {
          return st.TypeError(*type, "string");
        }
        h.Type = t;
        if (t == client::sdk::kHopTypeRDP) {
          CodecFor<client::sdk::RDPConnectionHop>()->read(
              *details, &h.HopDetails.emplace<client::sdk::RDPConnectionHop>(), st);
        } else if (t == client::sdk::kHopTypeSSH) {
          CodecFor<client::sdk::SSHConnectionHop>()->read(
              *details, &h.HopDetails.emplace<client::sdk::SSHConnectionHop>(), st);
        } else if (t == client::sdk::kHopTypeGateway) {
          CodecFor<client::sdk::GatewayConnectionHop>()->read(
              *details, &h.HopDetails.emplace<client::sdk::GatewayConnectionHop>(), st);
        } else {
          st.Fail(errors::Errorf(client::sdk::kErrHopUnknownTypeFormat, t));
        }
      },
      [](const void*) { return true; },
      [](void* v) { *static_cast<Hop*>(v) = Hop{}; },
  };
  return &c;
}

const Codec* CodecOf<ConnectionCredential>::Get() {
  static const Codec c{
      "ConnectionCredential",
      [](jsonw::Writer& w, const void* v) {
        auto plain = client::sdk::ToPlain(*static_cast<const ConnectionCredential*>(v));
        if (!plain) return static_cast<void>(w.Invalid(plain.error()));
        CodecFor<client::sdk::plainCredential>()->write(w, &*plain);
      },
      [](const Json& j, void* v, ReadState& st) {
        auto text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (auto r = static_cast<ConnectionCredential*>(v)->UnmarshalJSON(text); !r) {
          st.Fail(r.error());
        }
      },
      [](const void*) { return true; },
      [](void* v) { *static_cast<ConnectionCredential*>(v) = ConnectionCredential{}; },
  };
  return &c;
}

const Codec* CodecOf<SignedRDPFile>::Get() {
  static const Codec c{
      "SignedRDPFile",
      [](jsonw::Writer& w, const void* v) {
        const auto& f = *static_cast<const SignedRDPFile*>(v);
        w.BeginObject();
        if (!f.SignedBytes.empty()) w.Key("signed_bytes").String(base64::EncodeStd(f.SignedBytes));
        if (f.Error) w.Key("error").String(*f.Error);
        w.EndObject();
      },
      [](const Json& j, void* v, ReadState& st) {
        auto& f = *static_cast<SignedRDPFile*>(v);
        if (j.is_null()) return;
        if (!j.is_object()) return st.TypeError(j, "SignedRDPFile");
        for (const auto& [k, val] : j.items()) {
          if (detail::EqualFoldASCII(k, "signed_bytes")) {
            if (val.is_null()) {
              f.SignedBytes.clear();
            } else if (!val.is_string()) {
              st.TypeError(val, "[]uint8");
            } else if (auto b = base64::DecodeStd(val.get<std::string>()); b) {
              f.SignedBytes = std::move(*b);
            } else {
              st.Fail(errors::Errorf("json: signed_bytes: %w", b.error()));
            }
          } else if (detail::EqualFoldASCII(k, "error")) {
            if (val.is_null()) {
              f.Error.reset();
            } else if (!val.is_string()) {
              st.TypeError(val, "string");
            } else {
              f.Error = val.get<std::string>();
            }
          }
        }
      },
      [](const void*) { return true; },
      [](void* v) { *static_cast<SignedRDPFile*>(v) = SignedRDPFile{}; },
  };
  return &c;
}

}  // namespace apiclient
