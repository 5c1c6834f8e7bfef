#include "client/sdk/user_access_method.h"

#include <algorithm>

namespace client::sdk {
namespace {

using apiclient::CodecFor;
using apiclient::FieldDesc;
using apiclient::OmitEmpty;
using apiclient::RecordDesc;

// A field reached through a member pointer of record R.
#define VDK_FIELD_AT(R, member) [](void* r) -> void* { return &static_cast<R*>(r)->member; }

// The classification of the thirteen known access credential kinds.
struct CredentialKind {
  std::string_view credential;
  bool vaulted_password;
  std::string_view resource_type;
  enum class Identity { kNone, kMethod, kADDetails } identity;
};

constexpr CredentialKind kCredentialKinds[] = {
    {"managed", false, "", CredentialKind::Identity::kNone},
    {"password", false, "", CredentialKind::Identity::kNone},
    {"ssh-certificate", false, kResourceTypeServer, CredentialKind::Identity::kNone},
    {"ssh-certificate-sudo", false, kResourceTypeServer, CredentialKind::Identity::kNone},
    {"ssh-certificate-admin", false, kResourceTypeServer, CredentialKind::Identity::kNone},
    {"rdp-broker-certificate", false, kResourceTypeServer, CredentialKind::Identity::kNone},
    {"rdp-broker-certificate-admin", false, kResourceTypeServer, CredentialKind::Identity::kNone},
    {"encrypted-ssh-password", true, kResourceTypeServerAccountPasswordLogin,
     CredentialKind::Identity::kMethod},
    {"encrypted-rdp-password", true, kResourceTypeServerAccountPasswordLogin,
     CredentialKind::Identity::kMethod},
    {"encrypted-ad-ssh-password", true, kResourceTypeActiveDirectoryAccount,
     CredentialKind::Identity::kADDetails},
    {"encrypted-ad-rdp-password", true, kResourceTypeActiveDirectoryAccount,
     CredentialKind::Identity::kADDetails},
    {"encrypted-ad-rdp-password-with-admin", true, kResourceTypeActiveDirectoryAccount,
     CredentialKind::Identity::kADDetails},
    {"encrypted-ad-rdp-password-with-remote-access", true, kResourceTypeActiveDirectoryAccount,
     CredentialKind::Identity::kADDetails},
};

const CredentialKind* FindKind(std::string_view credential) {
  for (const CredentialKind& k : kCredentialKinds) {
    if (k.credential == credential) return &k;
  }
  return nullptr;
}

// "identity_id" of details read as the generated server details, or empty
// text when they hold nothing or do not read that way.
std::string ADIdentityFromDetails(const std::optional<jsonw::Value>& details) {
  if (!details) return "";
  auto text = jsonw::Encode(*details, jsonw::KeyOrder::kSorted);
  if (!text) return "";
  apiclient::UserAccessMethodServerDetails server;
  if (!apiclient::Unmarshal(*text, server)) return "";
  return server.GetIdentityId();
}

}  // namespace

std::string ConditionType::String() const {
  const std::string& v = Value();
  if (v == ConditionTypeAccessRequest) return "Access Request";
  if (v == ConditionTypeGateway) return "Gateway";
  if (v == ConditionTypeGatewayWithSessionRecording) return "Gateway with Session Recording";
  if (v == ConditionTypeMFA) return "MFA";
  return "Unknown";
}

const RecordDesc& UserAccessConditional::Descriptor() {
  using R = UserAccessConditional;
  static constexpr FieldDesc kFields[] = {
      {"type", &CodecFor<ConditionType>, VDK_FIELD_AT(R, Type), true},
      {"condition_is_met", &CodecFor<bool>, VDK_FIELD_AT(R, ConditionIsMet), true},
      {"description", &CodecFor<std::string>, VDK_FIELD_AT(R, Description), true},
      {"access_request_type_id", &CodecFor<std::string>, VDK_FIELD_AT(R, AccessRequestTypeID),
       true},
      {"access_request_type_name", &CodecFor<std::string>, VDK_FIELD_AT(R, AccessRequestTypeName),
       true},
      {"expires_after_seconds", &CodecFor<int64_t>, VDK_FIELD_AT(R, ExpiresAfterSeconds), true},
      {"acr_values", &CodecFor<apiclient::ConditionsMFAACRValues>, VDK_FIELD_AT(R, AcrValues), true,
       &OmitEmpty<apiclient::ConditionsMFAACRValues>},
  };
  static constexpr RecordDesc d{"UserAccessConditional", kFields, nullptr, nullptr, true};
  return d;
}

const RecordDesc& CheckoutRequirements::Descriptor() {
  using R = CheckoutRequirements;
  static constexpr FieldDesc kFields[] = {
      {"required", &CodecFor<bool>, VDK_FIELD_AT(R, Required), true},
      {"max_checkout_duration_in_seconds", &CodecFor<int64_t>,
       VDK_FIELD_AT(R, MaxCheckoutDurationInSeconds), true},
  };
  static constexpr RecordDesc d{"CheckoutRequirements", kFields, nullptr, nullptr, true};
  return d;
}

const RecordDesc& SudoCommandBundleForConnectionInfo::Descriptor() {
  using R = SudoCommandBundleForConnectionInfo;
  using List = std::optional<std::vector<std::string>>;
  static constexpr FieldDesc kFields[] = {
      {"sudo_id", &CodecFor<std::string>, VDK_FIELD_AT(R, ID), true},
      {"ent_type", &CodecFor<std::string>, VDK_FIELD_AT(R, EntType), true},
      {"sudo_login_username", &CodecFor<std::string>, VDK_FIELD_AT(R, LoginUsername), true},
      {"sudo_group_name", &CodecFor<std::string>, VDK_FIELD_AT(R, GroupName), true},
      {"sudo_name", &CodecFor<std::string>, VDK_FIELD_AT(R, Name), true},
      {"sudo_runas", &CodecFor<std::string>, VDK_FIELD_AT(R, RunAs), true},
      {"sudo_nopasswd", &CodecFor<bool>, VDK_FIELD_AT(R, NoPasswd), true},
      {"sudo_noexec", &CodecFor<bool>, VDK_FIELD_AT(R, NoExec), true},
      {"sudo_setenv", &CodecFor<bool>, VDK_FIELD_AT(R, SetEnv), true},
      {"sudo_add_env", &CodecFor<List>, VDK_FIELD_AT(R, AddEnv), true},
      {"sudo_sub_env", &CodecFor<List>, VDK_FIELD_AT(R, SubEnv), true},
      {"sudo_commands", &CodecFor<List>, VDK_FIELD_AT(R, SortedCommands), true},
  };
  static constexpr RecordDesc d{"SudoCommandBundleForConnectionInfo", kFields, nullptr, nullptr,
                                true};
  return d;
}

std::map<std::string, nlohmann::json> SudoCommandBundleForConnectionInfo::StructToMapAny() const {
  auto list = [](const std::optional<std::vector<std::string>>& l) {
    return l ? nlohmann::json(*l) : nlohmann::json(nullptr);
  };
  return {
      {"sudo_id", ID},
      {"ent_type", EntType},
      {"sudo_login_username", LoginUsername},
      {"sudo_group_name", GroupName},
      {"sudo_name", Name},
      {"sudo_runas", RunAs},
      {"sudo_nopasswd", NoPasswd},
      {"sudo_noexec", NoExec},
      {"sudo_setenv", SetEnv},
      {"sudo_add_env", list(AddEnv)},
      {"sudo_sub_env", list(SubEnv)},
      {"sudo_commands", list(SortedCommands)},
  };
}

const RecordDesc& UserAccessMethod::Descriptor() {
  using R = UserAccessMethod;
  using Conds = std::optional<std::vector<UserAccessConditional>>;
  using Texts = std::optional<std::vector<std::string>>;
  using Bundles = std::vector<SudoCommandBundleForConnectionInfo>;
  static constexpr FieldDesc kFields[] = {
      {"identity", &CodecFor<std::string>, VDK_FIELD_AT(R, Identity), true,
       &OmitEmpty<std::string>},
      {"access_credential", &CodecFor<apiclient::AccessCredentialType>,
       VDK_FIELD_AT(R, AccessCredential), true, &OmitEmpty<apiclient::AccessCredentialType>},
      {"brokered", &CodecFor<bool>, VDK_FIELD_AT(R, Brokered), true, &OmitEmpty<bool>},
      {"short_text", &CodecFor<std::string>, VDK_FIELD_AT(R, ShortText), true},
      {"availability_details_text", &CodecFor<std::string>,
       VDK_FIELD_AT(R, AvailabilityDetailsText), true, &OmitEmpty<std::string>},
      {"server_id", &CodecFor<std::string>, VDK_FIELD_AT(R, ServerID), true,
       &OmitEmpty<std::string>},
      {"conditionals", &CodecFor<Conds>, VDK_FIELD_AT(R, Conditionals), true},
      {"rule_ids", &CodecFor<Texts>, VDK_FIELD_AT(R, RuleIDs), true},
      {"user_access_type", &CodecFor<std::string>, VDK_FIELD_AT(R, UserAccessType), true,
       &OmitEmpty<std::string>},
      {"details", &CodecFor<std::optional<jsonw::Value>>, VDK_FIELD_AT(R, Details), false},
      {"checkout_requirements", &CodecFor<std::optional<client::sdk::CheckoutRequirements>>,
       VDK_FIELD_AT(R, CheckoutRequirements), false},
      {"resource_status", &CodecFor<std::string>, VDK_FIELD_AT(R, ResourceStatus), true},
      {"current_user_checkout_expires_at", &CodecFor<std::optional<timestamp::Time>>,
       VDK_FIELD_AT(R, CurrentUserCheckoutExpiresAt), false},
      {"sudo_command_bundles", &CodecFor<Bundles>, VDK_FIELD_AT(R, SudoCommandBundles), true,
       &OmitEmpty<Bundles>},
      {"sudo_display_name", &CodecFor<std::string>, VDK_FIELD_AT(R, SudoDisplayName), true,
       &OmitEmpty<std::string>},
      {"server_host_name", &CodecFor<std::string>, VDK_FIELD_AT(R, ServerHostName), true,
       &OmitEmpty<std::string>},
  };
  static constexpr RecordDesc d{"UserAccessMethod", kFields, nullptr, nullptr, true};
  return d;
}

#undef VDK_FIELD_AT

errors::Result<std::string> UserAccessMethod::MarshalJSON() const {
  return apiclient::Marshal(*this);
}

errors::Status UserAccessMethod::UnmarshalJSON(std::string_view text) {
  return apiclient::Unmarshal(text, *this);
}

bool operator==(const UserAccessMethod& a, const UserAccessMethod& b) {
  auto details = [](const std::optional<jsonw::Value>& d) -> std::optional<std::string> {
    if (!d) return std::nullopt;
    return jsonw::Encode(*d, jsonw::KeyOrder::kSorted).value_or("");
  };
  return a.Identity == b.Identity && a.AccessCredential == b.AccessCredential &&
         a.Brokered == b.Brokered && a.ShortText == b.ShortText &&
         a.AvailabilityDetailsText == b.AvailabilityDetailsText && a.ServerID == b.ServerID &&
         a.Conditionals == b.Conditionals && a.RuleIDs == b.RuleIDs &&
         a.UserAccessType == b.UserAccessType && details(a.Details) == details(b.Details) &&
         a.CheckoutRequirements == b.CheckoutRequirements && a.ResourceStatus == b.ResourceStatus &&
         a.CurrentUserCheckoutExpiresAt == b.CurrentUserCheckoutExpiresAt &&
         a.SudoCommandBundles == b.SudoCommandBundles && a.SudoDisplayName == b.SudoDisplayName &&
         a.ServerHostName == b.ServerHostName;
}

bool UserAccessMethod::Matches(UserAccessMethod& other) {
  if (Identity != other.Identity || ServerID != other.ServerID ||
      AccessCredential != other.AccessCredential) {
    return false;
  }
  if (RuleIDs.has_value() != other.RuleIDs.has_value()) return false;
  if (!RuleIDs) return true;
  if (RuleIDs->size() != other.RuleIDs->size()) return false;
  std::ranges::sort(*RuleIDs);
  std::ranges::sort(*other.RuleIDs);
  return *RuleIDs == *other.RuleIDs;
}

bool Matches(UserAccessMethod* a, UserAccessMethod& b) { return a != nullptr && a->Matches(b); }

bool UserAccessMethod::AllConditionsAreMet() const {
  if (!Conditionals) return true;
  return std::ranges::all_of(*Conditionals,
                             [](const UserAccessConditional& c) { return c.ConditionIsMet; });
}

bool UserAccessMethod::IsVaultedPasswordLogin() const {
  return client::sdk::IsVaultedPasswordLogin(AccessCredential);
}

bool IsVaultedPasswordLogin(const UserAccessMethod* m) {
  return m != nullptr && m->IsVaultedPasswordLogin();
}

bool IsVaultedPasswordLogin(const apiclient::AccessCredentialType& c) {
  const CredentialKind* k = FindKind(c.Value());
  return k != nullptr && k->vaulted_password;
}

bool NeedsClientKey(const apiclient::AccessCredentialType& c) { return IsVaultedPasswordLogin(c); }

std::pair<std::string, std::string> UserAccessMethod::GetResourceTypeAndIdentity() const {
  const CredentialKind* k = FindKind(AccessCredential.Value());
  if (k == nullptr) return {"", ""};
  switch (k->identity) {
    case CredentialKind::Identity::kNone:
      return {std::string(k->resource_type), ""};
    case CredentialKind::Identity::kMethod:
      return {std::string(k->resource_type), Identity};
    case CredentialKind::Identity::kADDetails:
      return {std::string(k->resource_type), ADIdentityFromDetails(Details)};
  }
  return {"", ""};
}

UserAccessConditional NewUserAccessConditionalFromZDQ(const apiclient::UserAccessConditional& c) {
  UserAccessConditional out;
  out.Type = ConditionType(c.GetType().Value());
  out.ConditionIsMet = c.GetConditionIsMet();
  out.Description = c.GetDescription();
  out.AccessRequestTypeID = c.GetAccessRequestTypeId();
  out.AccessRequestTypeName = c.GetAccessRequestTypeName();
  out.ExpiresAfterSeconds = c.GetExpiresAfterSeconds();
  out.AcrValues = c.GetAcrValues();
  return out;
}

CheckoutRequirements NewCheckoutRequirementsFromZDQ(const apiclient::CheckoutRequirements& c) {
  return {c.GetRequired(), c.GetMaxCheckoutDurationInSeconds()};
}

SudoCommandBundleForConnectionInfo NewSudoCommandBundleForConnectionInfoFromZDQ(
    const apiclient::SudoCommandBundleForConnectionInfo& b) {
  SudoCommandBundleForConnectionInfo out;
  out.ID = b.SudoId;
  out.EntType = b.EntType;
  out.LoginUsername = b.SudoLoginUsername;
  out.GroupName = b.SudoGroupName;
  out.Name = b.SudoName;
  out.RunAs = b.SudoRunas;
  out.NoPasswd = b.SudoNopasswd;
  out.NoExec = b.SudoNoexec;
  out.SetEnv = b.SudoSetenv;
  out.AddEnv = b.SudoAddEnv;
  out.SubEnv = b.SudoSubEnv;
  out.SortedCommands = b.SudoCommands;
  return out;
}

UserAccessMethod NewUserAccessMethodFromZDQ(const apiclient::UserAccessMethod& m) {
  UserAccessMethod out;
  out.Identity = m.Identity;
  out.AccessCredential = m.AccessCredential;
  out.Brokered = m.Brokered;
  out.ShortText = m.GetShortText();
  out.AvailabilityDetailsText = m.GetAvailabilityDetailsText();
  out.ServerID = m.GetServerId();
  if (m.Conditionals) {
    out.Conditionals.emplace();
    out.Conditionals->reserve(m.Conditionals->size());
    for (const auto& c : *m.Conditionals) {
      out.Conditionals->push_back(NewUserAccessConditionalFromZDQ(c));
    }
  }
  out.RuleIDs = m.RuleIds;
  out.UserAccessType = m.UserAccessType;
  // The service's details as their own JSON; a method without details (or
  // with details that hold nothing to write) keeps the empty reference,
  // which is written as null.
  out.Details = jsonw::Value();
  if (m.Details) {
    if (auto text = m.Details->MarshalJSON()) {
      jsonw::Value v;
      if (apiclient::Unmarshal(*text, v)) out.Details = std::move(v);
    }
  }
  if (m.CheckoutRequirements) {
    out.CheckoutRequirements = NewCheckoutRequirementsFromZDQ(*m.CheckoutRequirements);
  }
  out.ResourceStatus = m.ResourceStatus;
  out.CurrentUserCheckoutExpiresAt = m.CurrentUserCheckoutExpiresAt;
  if (m.SudoCommandBundles) {
    for (const auto& b : *m.SudoCommandBundles) {
      out.SudoCommandBundles.push_back(NewSudoCommandBundleForConnectionInfoFromZDQ(b));
    }
  }
  out.SudoDisplayName = m.SudoDisplayName;
  out.ServerHostName = m.ServerHostName;
  return out;
}

std::optional<std::map<std::string, apiclient::UserAccessMethodFilters>>
NewUserAccessMethodFiltersFromMap(const std::vector<std::string>& names,
                                  const std::map<std::string, nlohmann::json>* filters) {
  if (filters == nullptr || filters->empty() || names.empty()) return std::nullopt;
  apiclient::UserAccessMethodFilters one = apiclient::NewUserAccessMethodFilters();
  if (auto it = filters->find("identity"); it != filters->end() && it->second.is_string()) {
    one.SetIdentity(it->second.get<std::string>());
  }
  if (auto it = filters->find("sudo_display_name");
      it != filters->end() && it->second.is_string()) {
    one.SetSudoDisplayName(it->second.get<std::string>());
  }
  std::map<std::string, apiclient::UserAccessMethodFilters> out;
  for (const std::string& n : names) out[n] = one;
  return out;
}

}  // namespace client::sdk
