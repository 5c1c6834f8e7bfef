// The REST client's own access-method records: one way the user may reach
// a resource (UserAccessMethod), its conditions, checkout rule and sudo
// grants, converted from the generated records of a resolution answer, and
// the tests the access road applies to a method (same method, conditions
// met, vaulted-password login, client key needed, resource named in access
// requests).
//
// The JSON form of UserAccessMethod is a stored and exchanged format: the
// resolution cache keeps it, select-uam prints it, and it travels base64 in
// the access-method flag and in links. Keys are written in declared order
// with the omit rules given per field below, so the bytes stay stable.
//
// Plain values; each belongs to the task that made it.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/gen/access_methods.h"
#include "errors/errors.h"
#include "jsonw/jsonw.h"
#include "timestamp/timestamp.h"

namespace client::sdk {

// The kind of a condition on a method.
class ConditionType : public apiclient::Enum<ConditionType> {
 public:
  static constexpr const char* kTypeName = "ConditionType";
  using Enum::Enum;
  // "Access Request", "Gateway", "Gateway with Session Recording", "MFA",
  // or "Unknown" for any other value.
  std::string String() const;
};

inline constexpr std::string_view ConditionTypeAccessRequest = "access_request";
inline constexpr std::string_view ConditionTypeGateway = "gateway";
inline constexpr std::string_view ConditionTypeGatewayWithSessionRecording =
    "gateway_with_session_recording";
inline constexpr std::string_view ConditionTypeMFA = "mfa";

// One condition of a method. Every key is written, "acr_values" only when
// not empty.
struct UserAccessConditional {
  ConditionType Type;
  bool ConditionIsMet = false;
  std::string Description;
  std::string AccessRequestTypeID;
  std::string AccessRequestTypeName;
  int64_t ExpiresAfterSeconds = 0;
  apiclient::ConditionsMFAACRValues AcrValues;

  static const apiclient::RecordDesc& Descriptor();
  friend bool operator==(const UserAccessConditional&, const UserAccessConditional&) = default;
};

// Whether a resource must be checked out, and for how long at most. Both
// keys always written.
struct CheckoutRequirements {
  bool Required = false;
  int64_t MaxCheckoutDurationInSeconds = 0;

  static const apiclient::RecordDesc& Descriptor();
  friend bool operator==(const CheckoutRequirements&, const CheckoutRequirements&) = default;
};

// One sudo grant. Every key is written; the lists are null when absent.
// SortedCommands keeps the service's order: the service sorts, not us.
struct SudoCommandBundleForConnectionInfo {
  std::string ID;
  std::string EntType;
  std::string LoginUsername;
  std::string GroupName;
  std::string Name;
  std::string RunAs;
  bool NoPasswd = false;
  bool NoExec = false;
  bool SetEnv = false;
  std::optional<std::vector<std::string>> AddEnv;
  std::optional<std::vector<std::string>> SubEnv;
  std::optional<std::vector<std::string>> SortedCommands;

  static const apiclient::RecordDesc& Descriptor();
  // The twelve JSON keys with the field values (texts, booleans, lists of
  // text; an absent list is null).
  std::map<std::string, nlohmann::json> StructToMapAny() const;
  friend bool operator==(const SudoCommandBundleForConnectionInfo&,
                         const SudoCommandBundleForConnectionInfo&) = default;
};

// One way the user may reach a resource.
//
// Details holds nothing (the key is left out), the JSON null of an empty
// reference (a converted method whose service record had no details: written
// as null), or the details' JSON value. Reading a null or absent "details"
// leaves it holding nothing.
struct UserAccessMethod {
  std::string Identity;                                            // omitted when empty
  apiclient::AccessCredentialType AccessCredential;                // omitted when empty
  bool Brokered = false;                                           // omitted when false
  std::string ShortText;                                           // always written
  std::string AvailabilityDetailsText;                             // omitted when empty
  std::string ServerID;                                            // omitted when empty
  std::optional<std::vector<UserAccessConditional>> Conditionals;  // null when absent
  std::optional<std::vector<std::string>> RuleIDs;                 // null when absent
  std::string UserAccessType;                                      // omitted when empty
  std::optional<jsonw::Value> Details;
  std::optional<client::sdk::CheckoutRequirements> CheckoutRequirements;  // omitted when absent
  std::string ResourceStatus;                                             // always written
  std::optional<timestamp::Time> CurrentUserCheckoutExpiresAt;            // omitted when absent
  std::vector<SudoCommandBundleForConnectionInfo> SudoCommandBundles;     // omitted when empty
  std::string SudoDisplayName;                                            // omitted when empty
  std::string ServerHostName;                                             // omitted when empty

  static const apiclient::RecordDesc& Descriptor();
  // The JSON form. Fails only for a time outside the years 0 to 9999.
  errors::Result<std::string> MarshalJSON() const;
  // Reads text into this record; unknown keys are ignored, a value of the
  // wrong type fails.
  errors::Status UnmarshalJSON(std::string_view text);

  // Whether other describes the same method: same Identity, ServerID and
  // AccessCredential, and the same set of rule ids. Sorts both RuleIDs
  // lists in place. An absent list equals only an absent list, not an
  // empty one.
  bool Matches(UserAccessMethod& other);
  // True when every conditional is met (also when there are none).
  bool AllConditionsAreMet() const;
  // Whether the method logs in with a vaulted password.
  bool IsVaultedPasswordLogin() const;
  // The resource type and identity named in access requests and MFA
  // approvals for this method. Precondition: AccessCredential is not empty.
  // "managed", "password" and credentials outside the known kinds give two
  // empty texts; Active Directory details that do not read as server
  // details give an empty identity.
  std::pair<std::string, std::string> GetResourceTypeAndIdentity() const;

  friend bool operator==(const UserAccessMethod&, const UserAccessMethod&);
};

// Matches with an absent receiver: false.
bool Matches(UserAccessMethod* a, UserAccessMethod& b);
// IsVaultedPasswordLogin of an absent method: false.
bool IsVaultedPasswordLogin(const UserAccessMethod* m);

// Whether the access credential kind logs in with a vaulted password (the
// four Active Directory kinds and the two encrypted server-account
// kinds). Any text outside the thirteen known kinds answers false, like
// the certificate kinds: an unknown kind gets no password machinery.
bool IsVaultedPasswordLogin(const apiclient::AccessCredentialType& c);
// Whether connection information for this kind needs a client key to seal
// the password to: the same six kinds, false for any other text.
bool NeedsClientKey(const apiclient::AccessCredentialType& c);

// The resource types of access requests and MFA approvals.
inline constexpr std::string_view kResourceTypeServer = "server";
inline constexpr std::string_view kResourceTypeServerAccountPasswordLogin =
    "server_account_password_login";
inline constexpr std::string_view kResourceTypeActiveDirectoryAccount = "active_directory_account";

// The conversions from the generated records. Never fail.
UserAccessConditional NewUserAccessConditionalFromZDQ(const apiclient::UserAccessConditional& c);
CheckoutRequirements NewCheckoutRequirementsFromZDQ(const apiclient::CheckoutRequirements& c);
SudoCommandBundleForConnectionInfo NewSudoCommandBundleForConnectionInfoFromZDQ(
    const apiclient::SudoCommandBundleForConnectionInfo& b);
UserAccessMethod NewUserAccessMethodFromZDQ(const apiclient::UserAccessMethod& m);

// The per-name filters of a resolution: every name gets its own copy of one
// filter made from the map's "identity" and "sudo_display_name" entries
// when they are text (other entries and other keys are ignored). None when
// the map is absent or empty or there are no names.
std::optional<std::map<std::string, apiclient::UserAccessMethodFilters>>
NewUserAccessMethodFiltersFromMap(const std::vector<std::string>& names,
                                  const std::map<std::string, nlohmann::json>* filters);

}  // namespace client::sdk
