// JSON tables and helpers of the server-agent records.
#include <utility>

#include "client/sdk/agent.h"
#include "text/text.h"

namespace client::sdk {

namespace {

constexpr apiclient::FieldDesc kSessionInfoFields[] = {
    Field<&ServerAccessCheckSessionInfo::TeamUserID>("team_user_id"),
    Field<&ServerAccessCheckSessionInfo::OpaqueSessionID>("opaque_session_id"),
};
constexpr apiclient::FieldDesc kAccessCheckRequestFields[] = {
    Field<&ServerAccessCheckRequest::TeamUserIDs>("team_user_ids"),
    Field<&ServerAccessCheckRequest::SessionInfo>("session_info"),
};
constexpr apiclient::FieldDesc kAccessCheckResponseFields[] = {
    Field<&ServerAccessCheckResponse::TeamUserID>("team_user_id"),
    Field<&ServerAccessCheckResponse::HasAccess>("has_access"),
    Field<&ServerAccessCheckResponse::HasAdminAccess>("has_admin_access"),
    Field<&ServerAccessCheckResponse::EntitlementsIds>("entitlement_ids"),
};
constexpr apiclient::FieldDesc kServerAccountFields[] = {
    Field<&ServerAccount::AccountID>("account_id"),
    Field<&ServerAccount::Username>("username"),
    Field<&ServerAccount::PasswordManaged>("password_managed"),
    OmitEmpty<&ServerAccount::PasswordID>("password_id"),
};
constexpr apiclient::FieldDesc kPasswordFaultFields[] = {
    Field<&PasswordFault::FaultType>("fault_type"),
};
constexpr apiclient::FieldDesc kPasswordActionReportFields[] = {
    Field<&PasswordActionReport::AccountID>("account_id"),
    Field<&PasswordActionReport::Username>("username"),
    Field<&PasswordActionReport::PasswordID>("password_id"),
    Field<&PasswordActionReport::PasswordRotated>("password_rotated"),
    OmitEmpty<&PasswordActionReport::PasswordFaults>("password_faults"),
};
constexpr apiclient::FieldDesc kAccountStateRequestFields[] = {
    OmitEmpty<&ServerAccountStateRequest::ServerAccountState>("server_account_state"),
    OmitEmpty<&ServerAccountStateRequest::PasswordActionReports>("password_action_reports"),
    {"reveal_format_options", &apiclient::CodecFor<std::shared_ptr<const RevealFormatOptions>>,
     &detail::FieldAt<&ServerAccountStateRequest::RevealFormatOptions>, false},
};
constexpr apiclient::FieldDesc kCryptFields[] = {
    Field<&CryptFormattedPassword::CryptEntry>("crypt_entry"),
};
constexpr apiclient::FieldDesc kEnvelopeFields[] = {
    Field<&EnvelopeFormattedPassword::EnvelopeFormatType>("envelope_format_type"),
    Field<&EnvelopeFormattedPassword::B64EDK>("edk"),
    Field<&EnvelopeFormattedPassword::B64EncryptedSecret>("encrypted_secret"),
};
constexpr apiclient::FieldDesc kAccountPolicyFields[] = {
    Field<&ServerAccountPolicy::AccountID>("account_id"),
    Field<&ServerAccountPolicy::Username>("username"),
    Field<&ServerAccountPolicy::Password>("password"),
    Field<&ServerAccountPolicy::PasswordID>("password_id"),
    Field<&ServerAccountPolicy::PasswordUnmanaged>("password_unmanaged"),
};
constexpr apiclient::FieldDesc kAccountStateResponseFields[] = {
    Field<&ServerAccountStateResponse::ServerAccountPolicies>("server_account_policies"),
};
constexpr apiclient::FieldDesc kCapabilitiesFields[] = {
    OmitEmpty<&PlatformDefinedCapabilitiesResponse::Capabilities>("capabilities"),
};
constexpr apiclient::FieldDesc kSSHCertFields[] = {
    Field<&SSHCert::PublicKey>("public_key"),
};
constexpr apiclient::FieldDesc kX509Fields[] = {
    Field<&X509CASummary::CACertificate>("certificate"),
    Field<&X509CASummary::NotValidBefore>("not_valid_before"),
    Field<&X509CASummary::NotValidAfter>("not_valid_after"),
};
constexpr apiclient::FieldDesc kServerCertsFields[] = {
    Field<&ServerCerts::SSH>("ssh"),
    Field<&ServerCerts::X509>("x509"),
};
constexpr apiclient::FieldDesc kServerEventFields[] = {
    Field<&ServerEvent::Type>("type"),
    Field<&ServerEvent::Time>("time"),
    Field<&ServerEvent::Details>("details"),
};
constexpr apiclient::FieldDesc kServerEventsFields[] = {
    Field<&ServerEvents::Events>("events"),
};
constexpr apiclient::FieldDesc kServerUserFields[] = {
    Field<&ServerUser::ID>("id"),
    Field<&ServerUser::Attributes>("attributes"),
};
constexpr apiclient::FieldDesc kServerGroupFields[] = {
    Field<&ServerGroup::ID>("id"),
    Field<&ServerGroup::Attributes>("attributes"),
};
constexpr apiclient::FieldDesc kServerTrustFields[] = {
    Field<&ServerTrust::ID>("id"),
    Field<&ServerTrust::Attributes>("attributes"),
};
constexpr apiclient::FieldDesc kServerEntitlementFields[] = {
    Field<&ServerEntitlement::ID>("id"),
    Field<&ServerEntitlement::Attributes>("attributes"),
};
constexpr apiclient::FieldDesc kServerObjectsFields[] = {
    Field<&ServerObjects::Users>("users"),
    Field<&ServerObjects::Groups>("groups"),
    Field<&ServerObjects::Trusts>("trusts"),
    Field<&ServerObjects::Options>("options"),
    Field<&ServerObjects::Entitlements>("entitlements"),
};

constexpr std::string_view kPasswordError = "cannot unmarshal server account password: ";

template <class T>
T CopyObject(const T& from) {
  return T{from.ID, copyAttributes(from.Attributes)};
}

template <class T>
std::vector<T> CopyAll(const std::vector<T>& from) {
  std::vector<T> out;
  out.reserve(from.size());
  for (const T& e : from) out.push_back(CopyObject(e));
  return out;
}

}  // namespace

VDK_RECORD_DESCRIPTOR(ServerAccessCheckSessionInfo, kSessionInfoFields)
VDK_RECORD_DESCRIPTOR(ServerAccessCheckRequest, kAccessCheckRequestFields)
VDK_RECORD_DESCRIPTOR(ServerAccessCheckResponse, kAccessCheckResponseFields)
VDK_RECORD_DESCRIPTOR(ServerAccount, kServerAccountFields)
VDK_RECORD_DESCRIPTOR(PasswordFault, kPasswordFaultFields)
VDK_RECORD_DESCRIPTOR(PasswordActionReport, kPasswordActionReportFields)
VDK_RECORD_DESCRIPTOR(ServerAccountStateRequest, kAccountStateRequestFields)
VDK_RECORD_DESCRIPTOR(CryptFormattedPassword, kCryptFields)
VDK_RECORD_DESCRIPTOR(EnvelopeFormattedPassword, kEnvelopeFields)
VDK_RECORD_DESCRIPTOR(ServerAccountPolicy, kAccountPolicyFields)
VDK_RECORD_DESCRIPTOR(ServerAccountStateResponse, kAccountStateResponseFields)
VDK_RECORD_DESCRIPTOR(PlatformDefinedCapabilitiesResponse, kCapabilitiesFields)
VDK_RECORD_DESCRIPTOR(SSHCert, kSSHCertFields)
VDK_RECORD_DESCRIPTOR(X509CASummary, kX509Fields)
VDK_RECORD_DESCRIPTOR(ServerCerts, kServerCertsFields)
VDK_RECORD_DESCRIPTOR(ServerEvent, kServerEventFields)
VDK_RECORD_DESCRIPTOR(ServerEvents, kServerEventsFields)
VDK_RECORD_DESCRIPTOR(ServerUser, kServerUserFields)
VDK_RECORD_DESCRIPTOR(ServerGroup, kServerGroupFields)
VDK_RECORD_DESCRIPTOR(ServerTrust, kServerTrustFields)
VDK_RECORD_DESCRIPTOR(ServerEntitlement, kServerEntitlementFields)
VDK_RECORD_DESCRIPTOR(ServerObjects, kServerObjectsFields)

std::string ServerAccessCheckResponse::String() const {
  auto text = EncodeJSON(*this);
  if (!text) return "error marshaling response to string: " + text.error().Message();
  return *text;
}

errors::Status UnmarshalServerAccountPassword(std::string_view json, ServerAccountPassword& out) {
  auto j = apiclient::Json::parse(json, nullptr, false);
  if (j.is_discarded()) {
    return errors::Fail(errors::New(std::string(kPasswordError) + "invalid JSON"));
  }
  if (!j.is_object()) {
    return errors::Fail(
        errors::Errorf("%sexpected an object, not %s", std::string(kPasswordError), j.type_name()));
  }
  // Member names count exactly here, as in a map of raw members.
  auto format = j.find("password_format");
  if (format == j.end()) {
    return errors::Fail(errors::New(std::string(kPasswordError) + "missing password format"));
  }
  auto formatted = j.find("formatted_password");
  if (formatted == j.end()) {
    return errors::Fail(errors::New(std::string(kPasswordError) + "missing formatted password"));
  }
  std::string name;
  if (auto st = apiclient::Unmarshal(format->dump(), name); !st) return st;
  const std::string part = formatted->dump();
  if (name == kPasswordFormatCrypt) {
    auto p = std::make_shared<CryptFormattedPassword>();
    if (auto st = apiclient::Unmarshal(part, *p); !st) return st;
    out.FormattedPassword = std::move(p);
  } else if (name == kPasswordFormatEnvelope) {
    auto p = std::make_shared<EnvelopeFormattedPassword>();
    if (auto st = apiclient::Unmarshal(part, *p); !st) return st;
    out.FormattedPassword = std::move(p);
  } else {
    return errors::Fail(
        errors::Errorf("%sunknown password format %s", std::string(kPasswordError), name));
  }
  out.PasswordFormat = std::move(name);
  return {};
}

apiclient::AnyMap copyAttributes(const apiclient::AnyMap& attributes) { return attributes; }

ServerUser ServerUser::Copy() const { return CopyObject(*this); }
ServerGroup ServerGroup::Copy() const { return CopyObject(*this); }
ServerTrust ServerTrust::Copy() const { return CopyObject(*this); }
ServerEntitlement ServerEntitlement::Copy() const { return CopyObject(*this); }

bool ServerUser::IsExternallyManaged() const {
  auto it = Attributes.find("externally_managed");
  if (it == Attributes.end()) return false;
  const bool* b = std::get_if<bool>(&it->second.data());
  return b != nullptr && *b;
}

std::pair<std::string, bool> ServerGroup::GetGID() const {
  auto it = Attributes.find("unix_gid");
  if (it == Attributes.end()) return {"", false};
  const auto& d = it->second.data();
  if (const auto* i = std::get_if<int64_t>(&d)) return {std::to_string(*i), true};
  if (const auto* u = std::get_if<uint64_t>(&d)) return {std::to_string(*u), true};
  if (const auto* f = std::get_if<double>(&d)) return {text::FormatFloat(*f, 'f', 0), true};
  return {"", false};
}

ServerObjects ServerObjects::Copy() const {
  ServerObjects out;
  out.Users = CopyAll(Users);
  out.Groups = CopyAll(Groups);
  out.Trusts = CopyAll(Trusts);
  out.Options = Options;
  out.Entitlements = CopyAll(Entitlements);
  return out;
}

}  // namespace client::sdk

namespace apiclient {

const Codec* CodecOf<client::sdk::ServerAccountPassword>::Get() {
  using client::sdk::ServerAccountPassword;
  static const Codec c{
      "ServerAccountPassword",
      [](jsonw::Writer& w, const void* v) {
        const auto& p = *static_cast<const ServerAccountPassword*>(v);
        w.BeginObject();
        w.Key("formatted_password");
        if (const auto* crypt = dynamic_cast<const client::sdk::CryptFormattedPassword*>(
                p.FormattedPassword.get())) {
          CodecFor<client::sdk::CryptFormattedPassword>()->write(w, crypt);
        } else if (const auto* env = dynamic_cast<const client::sdk::EnvelopeFormattedPassword*>(
                       p.FormattedPassword.get())) {
          CodecFor<client::sdk::EnvelopeFormattedPassword>()->write(w, env);
        } else {
          w.Null();
        }
        w.Key("password_format");
        w.String(p.PasswordFormat);
        w.EndObject();
      },
      [](const Json& j, void* v, ReadState& st) {
        if (j.is_null()) return;
        auto& p = *static_cast<ServerAccountPassword*>(v);
        if (auto s = client::sdk::UnmarshalServerAccountPassword(j.dump(), p); !s) {
          st.Fail(s.error());
        }
      },
      [](const void*) { return true; },
      [](void* v) { *static_cast<ServerAccountPassword*>(v) = {}; },
  };
  return &c;
}

const Codec* CodecOf<std::shared_ptr<const client::sdk::RevealFormatOptions>>::Get() {
  using Ptr = std::shared_ptr<const client::sdk::RevealFormatOptions>;
  static const Codec c{
      "RevealFormatOptions",
      [](jsonw::Writer& w, const void* v) {
        const Ptr& p = *static_cast<const Ptr*>(v);
        if (!p) {
          w.Null();
          return;
        }
        auto text = p->MarshalJSON();
        if (!text) {
          w.Invalid(text.error());
          return;
        }
        w.Raw(*text);
      },
      // Only ever sent: an answer does not carry it.
      [](const Json&, void*, ReadState&) {},
      [](const void* v) { return static_cast<bool>(*static_cast<const Ptr*>(v)); },
      [](void* v) { static_cast<Ptr*>(v)->reset(); },
  };
  return &c;
}

}  // namespace apiclient
