/*
 * Converts the generated records of a resolution answer into the client's own access methods,
 * moves those to and from JSON, and answers questions about them. The field tables decide which
 * keys are written, in which order and when they are left out, for the codec that MarshalJSON and
 * UnmarshalJSON call. Questions about a credential kind go through one constant table searched by
 * FindKind, so the password, resource type and identity rules of a kind stand in a single row. The
 * conversions build fresh records and leave their source alone, whereas the matching test may
 * reorder the rule ids of both methods it compares.
 */
#include "client/sdk/user_access_method.h"

#include <algorithm>

#include "client/sdk/jsonrecord.h"

namespace client::sdk {
namespace {

using apiclient::FieldDesc;
using apiclient::RecordDesc;

// The classification of the thirteen known access credential kinds.
struct CredentialKind {
  // Compared exactly by FindKind, so letter case counts: "Encrypted-SSH-Password" finds no row.
  std::string_view credential;
  // Answers both IsVaultedPasswordLogin and NeedsClientKey.
  bool vaulted_password;
  // Empty for "managed" and "password", which makes their result from GetResourceTypeAndIdentity
  // the same as that of an unknown kind.
  std::string_view resource_type;
  // Where GetResourceTypeAndIdentity takes its second text from: nowhere, the method's own
  // Identity, or "identity_id" inside Details.
  enum class Identity { kNone, kMethod, kADDetails } identity;
};

// A new kind needs a row here. Without one it counts as unknown: no vaulted password, no client
// key, and two empty texts for access requests.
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

// The pointer leads into the constant table, so it stays valid and nobody has to free it. Null
// means an unknown kind; callers must test for it before reading a row.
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
  // Details is untyped JSON, so the account id is reached by encoding it and reading that text
  // again as the typed record. {"identity_id":"ad-77"} gives "ad-77"; {"identity_id":7} fails the
  // second read and gives empty text.
  auto text = jsonw::Encode(*details, jsonw::KeyOrder::kSorted);
  if (!text) return "";
  apiclient::UserAccessMethodServerDetails server;
  if (!apiclient::Unmarshal(*text, server)) return "";
  return server.GetIdentityId();
}

}  // namespace

// The stored text is compared exactly, so "mfa" gives "MFA" but "MFA" gives "Unknown". The result
// cannot be turned back into a kind, since all unlisted values share one word.
std::string ConditionType::String() const {
  const std::string& v = Value();
  if (v == ConditionTypeAccessRequest) return "Access Request";
  if (v == ConditionTypeGateway) return "Gateway";
  if (v == ConditionTypeGatewayWithSessionRecording) return "Gateway with Session Recording";
  if (v == ConditionTypeMFA) return "MFA";
  return "Unknown";
}

namespace {
// Moving a row moves its key in the written text. "acr_values" is the one row that can drop out,
// so a condition without it ends at "expires_after_seconds".
constexpr FieldDesc kUserAccessConditionalFields[] = {
    Field<&UserAccessConditional::Type>("type"),
    Field<&UserAccessConditional::ConditionIsMet>("condition_is_met"),
    Field<&UserAccessConditional::Description>("description"),
    Field<&UserAccessConditional::AccessRequestTypeID>("access_request_type_id"),
    Field<&UserAccessConditional::AccessRequestTypeName>("access_request_type_name"),
    Field<&UserAccessConditional::ExpiresAfterSeconds>("expires_after_seconds"),
    OmitEmpty<&UserAccessConditional::AcrValues>("acr_values"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(UserAccessConditional, kUserAccessConditionalFields)

namespace {
// A record that is present writes its false and 0 too. Whether the whole object appears is settled
// one level up, by the "checkout_requirements" row of kUserAccessMethodFields.
constexpr FieldDesc kCheckoutRequirementsFields[] = {
    Field<&CheckoutRequirements::Required>("required"),
    Field<&CheckoutRequirements::MaxCheckoutDurationInSeconds>("max_checkout_duration_in_seconds"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(CheckoutRequirements, kCheckoutRequirementsFields)

namespace {
// StructToMapAny repeats these twelve keys by hand, so a key added or renamed here has to be
// changed there as well.
constexpr FieldDesc kSudoCommandBundleForConnectionInfoFields[] = {
    Field<&SudoCommandBundleForConnectionInfo::ID>("sudo_id"),
    Field<&SudoCommandBundleForConnectionInfo::EntType>("ent_type"),
    Field<&SudoCommandBundleForConnectionInfo::LoginUsername>("sudo_login_username"),
    Field<&SudoCommandBundleForConnectionInfo::GroupName>("sudo_group_name"),
    Field<&SudoCommandBundleForConnectionInfo::Name>("sudo_name"),
    Field<&SudoCommandBundleForConnectionInfo::RunAs>("sudo_runas"),
    Field<&SudoCommandBundleForConnectionInfo::NoPasswd>("sudo_nopasswd"),
    Field<&SudoCommandBundleForConnectionInfo::NoExec>("sudo_noexec"),
    Field<&SudoCommandBundleForConnectionInfo::SetEnv>("sudo_setenv"),
    Field<&SudoCommandBundleForConnectionInfo::AddEnv>("sudo_add_env"),
    Field<&SudoCommandBundleForConnectionInfo::SubEnv>("sudo_sub_env"),
    Field<&SudoCommandBundleForConnectionInfo::SortedCommands>("sudo_commands"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(SudoCommandBundleForConnectionInfo,
                               kSudoCommandBundleForConnectionInfoFields)

std::map<std::string, nlohmann::json> SudoCommandBundleForConnectionInfo::StructToMapAny() const {
  // Keeps absent and empty apart: no list becomes null, an empty list becomes [].
  auto list = [](const std::optional<std::vector<std::string>>& l) {
    return l ? nlohmann::json(*l) : nlohmann::json(nullptr);
  };
  // The map sorts by key, so walking it does not follow the order of the JSON form: "ent_type"
  // comes first, then "sudo_add_env".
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

namespace {
// Turning a Field row into OmitEmpty, or the reverse, changes the bytes of methods already stored.
// "details" relies on its optional: no value drops the key, while a held empty value is written as
// null.
constexpr FieldDesc kUserAccessMethodFields[] = {
    OmitEmpty<&UserAccessMethod::Identity>("identity"),
    OmitEmpty<&UserAccessMethod::AccessCredential>("access_credential"),
    OmitEmpty<&UserAccessMethod::Brokered>("brokered"),
    Field<&UserAccessMethod::ShortText>("short_text"),
    OmitEmpty<&UserAccessMethod::AvailabilityDetailsText>("availability_details_text"),
    OmitEmpty<&UserAccessMethod::ServerID>("server_id"),
    Field<&UserAccessMethod::Conditionals>("conditionals"),
    Field<&UserAccessMethod::RuleIDs>("rule_ids"),
    OmitEmpty<&UserAccessMethod::UserAccessType>("user_access_type"),
    OmitEmpty<&UserAccessMethod::Details>("details"),
    OmitEmpty<&UserAccessMethod::CheckoutRequirements>("checkout_requirements"),
    Field<&UserAccessMethod::ResourceStatus>("resource_status"),
    OmitEmpty<&UserAccessMethod::CurrentUserCheckoutExpiresAt>("current_user_checkout_expires_at"),
    OmitEmpty<&UserAccessMethod::SudoCommandBundles>("sudo_command_bundles"),
    OmitEmpty<&UserAccessMethod::SudoDisplayName>("sudo_display_name"),
    OmitEmpty<&UserAccessMethod::ServerHostName>("server_host_name"),
};
}  // namespace
VDK_RECORD_DESCRIPTOR_IN_ORDER(UserAccessMethod, kUserAccessMethodFields)

errors::Result<std::string> UserAccessMethod::MarshalJSON() const {
  return apiclient::Marshal(*this);
}

// Nothing is reset here before the read, so a caller that wants only what text says starts from a
// fresh record.
errors::Status UserAccessMethod::UnmarshalJSON(std::string_view text) {
  return apiclient::Unmarshal(text, *this);
}

// Details are compared as text encoded with sorted keys, so {"a":1,"b":2} equals {"b":2,"a":1};
// the other fields are compared directly. A field added to the record must be added here too, or
// methods that differ only in it count as equal. Unlike in Matches, the order of RuleIDs counts
// and neither side is changed.
bool operator==(const UserAccessMethod& a, const UserAccessMethod& b) {
  auto details = [](const std::optional<jsonw::Value>& d) -> std::optional<std::string> {
    // Holding nothing differs from holding null, so a method converted without details is not
    // equal to the same method after a trip through JSON.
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

// The sorting comes last, so an early false leaves both lists in their old order. {"r2","r1"} and
// {"r1","r2"} both become {"r1","r2"} and match. Duplicates count: {"r1"} and {"r1","r1"} fail on
// their sizes, 1 and 2.
bool UserAccessMethod::Matches(UserAccessMethod& other) {
  if (Identity != other.Identity || ServerID != other.ServerID ||
      AccessCredential != other.AccessCredential) {
    return false;
  }
  // Settles absent against present first; after this and the next line both lists exist and may be
  // dereferenced.
  if (RuleIDs.has_value() != other.RuleIDs.has_value()) return false;
  if (!RuleIDs) return true;
  if (RuleIDs->size() != other.RuleIDs->size()) return false;
  std::ranges::sort(*RuleIDs);
  std::ranges::sort(*other.RuleIDs);
  return *RuleIDs == *other.RuleIDs;
}

// The null test has to stand first, as && then skips the member call; b keeps its order in that
// case.
bool Matches(UserAccessMethod* a, UserAccessMethod& b) { return a != nullptr && a->Matches(b); }

bool UserAccessMethod::AllConditionsAreMet() const {
  // An absent list must be caught before it is dereferenced below. An empty one needs no test,
  // because all_of over nothing is true.
  if (!Conditionals) return true;
  return std::ranges::all_of(*Conditionals,
                             [](const UserAccessConditional& c) { return c.ConditionIsMet; });
}

bool UserAccessMethod::IsVaultedPasswordLogin() const {
  // The full name is needed: within this member the short name finds the member itself, which
  // takes no argument, and the call would not compile.
  return client::sdk::IsVaultedPasswordLogin(AccessCredential);
}

bool IsVaultedPasswordLogin(const UserAccessMethod* m) {
  return m != nullptr && m->IsVaultedPasswordLogin();
}

// The member and the pointer form both end in this lookup. A row marked false ("ssh-certificate")
// and a missing row ("quantum-key") give the same answer.
bool IsVaultedPasswordLogin(const apiclient::AccessCredentialType& c) {
  const CredentialKind* k = FindKind(c.Value());
  return k != nullptr && k->vaulted_password;
}

// Follows the table's password flag, so there is no second list of kinds to keep in step.
bool NeedsClientKey(const apiclient::AccessCredentialType& c) { return IsVaultedPasswordLogin(c); }

// With Identity "root" and details {"identity_id":"X"}, "ssh-certificate" gives {"server", ""},
// "encrypted-ssh-password" gives {"server_account_password_login", "root"} and
// "encrypted-ad-ssh-password" gives {"active_directory_account", "X"}.
std::pair<std::string, std::string> UserAccessMethod::GetResourceTypeAndIdentity() const {
  const CredentialKind* k = FindKind(AccessCredential.Value());
  if (k == nullptr) return {"", ""};
  // There is no default case, so a compiler that checks switches over enumerations can point out
  // an Identity value added later and not handled here.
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
  // The kind is carried over as text, so one this client has no name for is kept and written
  // again; only String() shows it as "Unknown".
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
  // The values are positional and must follow the declaration order in CheckoutRequirements.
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
  // The lists are copied together with their absence: one the service left out stays absent and is
  // written as null, not as [].
  out.AddEnv = b.SudoAddEnv;
  out.SubEnv = b.SudoSubEnv;
  out.SortedCommands = b.SudoCommands;
  return out;
}

// A field added to UserAccessMethod keeps its default after conversion until a line for it is
// added here.
UserAccessMethod NewUserAccessMethodFromZDQ(const apiclient::UserAccessMethod& m) {
  UserAccessMethod out;
  out.Identity = m.Identity;
  out.AccessCredential = m.AccessCredential;
  out.Brokered = m.Brokered;
  out.ShortText = m.GetShortText();
  out.AvailabilityDetailsText = m.GetAvailabilityDetailsText();
  out.ServerID = m.GetServerId();
  // The list is created only inside this test, so an absent one is later written as null and a
  // present but empty one as [].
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
    // If the details cannot be written, or their text cannot be read back, the null set above
    // stays; the conversion goes on without an error.
    if (auto text = m.Details->MarshalJSON()) {
      // Read into a separate value and moved over only on success, so a failed read cannot leave a
      // partial value in the result.
      jsonw::Value v;
      if (apiclient::Unmarshal(*text, v)) out.Details = std::move(v);
    }
  }
  // Without this test a method with no checkout rule would carry a default one, and its JSON would
  // gain a key with false and 0.
  if (m.CheckoutRequirements) {
    out.CheckoutRequirements = NewCheckoutRequirementsFromZDQ(*m.CheckoutRequirements);
  }
  out.ResourceStatus = m.ResourceStatus;
  out.CurrentUserCheckoutExpiresAt = m.CurrentUserCheckoutExpiresAt;
  // The target is a plain list, so absent and empty become the same here, and the key is left out
  // for both.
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
  // A returned map therefore has at least one entry. A map without usable entries, such as
  // {"identity":5}, still passes this test and gives each name a filter written as {}.
  if (filters == nullptr || filters->empty() || names.empty()) return std::nullopt;
  apiclient::UserAccessMethodFilters one = apiclient::NewUserAccessMethodFilters();
  // The type is tested first because get<std::string> throws on a JSON value that is not text.
  if (auto it = filters->find("identity"); it != filters->end() && it->second.is_string()) {
    one.SetIdentity(it->second.get<std::string>());
  }
  if (auto it = filters->find("sudo_display_name");
      it != filters->end() && it->second.is_string()) {
    one.SetSudoDisplayName(it->second.get<std::string>());
  }
  std::map<std::string, apiclient::UserAccessMethodFilters> out;
  // A name listed twice gives one entry, as the second assignment stores the same filter under the
  // same key.
  for (const std::string& n : names) out[n] = one;
  return out;
}

}  // namespace client::sdk
