// The records of the calls that serve a server agent: token renewal, the
// access check for users opening sessions, the state and password policies
// of the server's local accounts, platform-defined capabilities, trusted
// certificates, events, and the synchronisation of users, groups, trusts,
// options and entitlements. Plain values; the abstract controller and the
// reveal-format object are supplied by the agent.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/codec.h"
#include "client/sdk/jsonrecord.h"
#include "errors/errors.h"
#include "jsonw/jsonw.h"
#include "protocoldiag/protocoldiag.h"
#include "timestamp/timestamp.h"

namespace client::sdk {

inline constexpr std::string_view kServerAccessCheckIntervalHeader =
    "X-Server-Access-Check-Interval";
inline constexpr std::string_view kServerSyncNextHeader = "Vardeko-Sync-Next";
inline constexpr std::string_view kAccountEventLoopIntervalHeader = "X-Account-Event-Loop-Interval";
inline constexpr std::string_view kAccountManagementHeader = "X-Vemo-Account-Management";
inline constexpr std::string_view kServerSyncHashHeader = "Vardeko-Sync-Hash";

// ---- token renewal ----

// The device facts, sent as the whole body.
struct RefreshServerTokenOptions {
  RawJSON Info;
};

struct RefreshTime {
  timestamp::Time ServerTime;  // the answer's "Date"
  timestamp::Time RefreshBy;   // the answer's "refresh_by"
};

// What RefreshServerToken gives.
struct ServerToken {
  std::string BearerToken;
  RefreshTime Refresh;
};

// ---- access check ----

struct ServerAccessCheckSessionInfo {
  std::string TeamUserID;
  std::string OpaqueSessionID;
  static const apiclient::RecordDesc& Descriptor();
};

struct ServerAccessCheckRequest {
  std::vector<std::string> TeamUserIDs;
  std::vector<ServerAccessCheckSessionInfo> SessionInfo;
  static const apiclient::RecordDesc& Descriptor();
};

struct ServerAccessCheckResponse {
  std::string TeamUserID;
  bool HasAccess = false;
  bool HasAdminAccess = false;
  // None when the service sent none (written as null); an explicit denial
  // holds an empty list.
  std::optional<std::vector<std::string>> EntitlementsIds;

  // The record as compact JSON, or "error marshaling response to string: "
  // and the encoder's message.
  std::string String() const;
  static const apiclient::RecordDesc& Descriptor();
};

// What ServerAccessCheck gives: one answer per asked id, in the request's
// order, and the wait before the next check.
struct ServerAccessCheckResult {
  std::vector<ServerAccessCheckResponse> Responses;
  std::chrono::seconds Interval{0};
};

// ---- server account state ----

struct ServerAccount {
  std::string AccountID;
  std::string Username;
  bool PasswordManaged = false;
  std::string PasswordID;  // left out when empty
  static const apiclient::RecordDesc& Descriptor();
};

struct PasswordFault {
  std::string FaultType;
  static const apiclient::RecordDesc& Descriptor();
};

struct PasswordActionReport {
  std::string AccountID;
  std::string Username;
  std::string PasswordID;
  bool PasswordRotated = false;
  std::vector<PasswordFault> PasswordFaults;  // left out when empty
  static const apiclient::RecordDesc& Descriptor();
};

// The reveal format the agent wants, written in its own JSON form.
class RevealFormatOptions {
 public:
  virtual ~RevealFormatOptions() = default;
  virtual std::string RevealFormat() const = 0;
  // The object's JSON text. Fails when it cannot be encoded.
  virtual errors::Result<std::string> MarshalJSON() const = 0;
};

struct ServerAccountStateRequest {
  std::vector<ServerAccount> ServerAccountState;                        // left out when empty
  std::vector<PasswordActionReport> PasswordActionReports;              // left out when empty
  std::shared_ptr<const sdk::RevealFormatOptions> RevealFormatOptions;  // left out when none
  static const apiclient::RecordDesc& Descriptor();
};

// A password in one of the formats the service sends.
class FormattedPassword {
 public:
  virtual ~FormattedPassword() = default;
  virtual bool IsFormattedPassword() const = 0;
};

struct CryptFormattedPassword final : FormattedPassword {
  std::string CryptEntry;
  bool IsFormattedPassword() const override { return true; }
  static const apiclient::RecordDesc& Descriptor();
};

struct EnvelopeFormattedPassword final : FormattedPassword {
  std::string EnvelopeFormatType;
  std::string B64EDK;              // base64
  std::string B64EncryptedSecret;  // base64
  bool IsFormattedPassword() const override { return true; }
  static const apiclient::RecordDesc& Descriptor();
};

inline constexpr std::string_view kPasswordFormatCrypt = "crypt";
inline constexpr std::string_view kPasswordFormatEnvelope = "envelope";

// {"password_format", "formatted_password"}: the second read by the first.
struct ServerAccountPassword {
  std::string PasswordFormat;
  std::shared_ptr<const sdk::FormattedPassword> FormattedPassword;
};

struct ServerAccountPolicy {
  std::string AccountID;
  std::string Username;
  std::optional<ServerAccountPassword> Password;  // none for null
  std::string PasswordID;
  bool PasswordUnmanaged = false;
  static const apiclient::RecordDesc& Descriptor();
};

struct ServerAccountStateResponse {
  std::vector<ServerAccountPolicy> ServerAccountPolicies;
  // Not in JSON: the service answered 204, the policies are as they should be.
  bool PolicyIsCorrect = false;
  static const apiclient::RecordDesc& Descriptor();
};

// Reads a ServerAccountPassword's JSON object. Fails with "cannot unmarshal
// server account password: missing password format", "...: missing
// formatted password", "...: unknown password format <format>", or the
// reading error of a part.
errors::Status UnmarshalServerAccountPassword(std::string_view json, ServerAccountPassword& out);

// ---- capabilities, certificates, events ----

struct PlatformDefinedCapabilitiesResponse {
  std::optional<std::map<std::string, bool>> Capabilities;  // none: no capabilities
  static const apiclient::RecordDesc& Descriptor();
};

struct SSHCert {
  std::string PublicKey;
  static const apiclient::RecordDesc& Descriptor();
};

struct X509CASummary {
  std::string CACertificate;
  timestamp::Time NotValidBefore;
  timestamp::Time NotValidAfter;
  static const apiclient::RecordDesc& Descriptor();
};

struct ServerCerts {
  std::vector<SSHCert> SSH;
  std::vector<X509CASummary> X509;
  static const apiclient::RecordDesc& Descriptor();
};

struct ServerEvent {
  std::string Type;
  timestamp::Time Time;
  jsonw::Value Details;
  static const apiclient::RecordDesc& Descriptor();
};

struct ServerEvents {
  std::vector<ServerEvent> Events;
  static const apiclient::RecordDesc& Descriptor();
};

// ---- synchronisation ----

// The agent's account event loop, driven by the sync answer's headers.
// Its operations are called on the syncing thread.
class AccountEventLoopController {
 public:
  virtual ~AccountEventLoopController() = default;
  virtual bool IsRunning() = 0;
  virtual void SetAccountEventLoopTicker(std::chrono::nanoseconds interval) = 0;
  virtual void StartAccountEventLoop() = 0;
  virtual void StopAccountEventLoop() = 0;
};

struct ServerSyncOptions {
  std::string Protocol;
  std::string Version;  // sent also when empty
  std::string Have;     // sent also when empty
  std::shared_ptr<sdk::AccountEventLoopController> AccountEventLoopController;  // may be none
  std::function<void(const protocoldiag::Settings&)> ProtocolDiagApply;         // may be none
};

struct ServerUser {
  std::string ID;
  apiclient::AnyMap Attributes;
  ServerUser Copy() const;
  // Whether the attribute "externally_managed" is the JSON value true (the
  // text "true" is not).
  bool IsExternallyManaged() const;
  static const apiclient::RecordDesc& Descriptor();
};

struct ServerGroup {
  std::string ID;
  apiclient::AnyMap Attributes;
  ServerGroup Copy() const;
  // The attribute "unix_gid" as a whole number's digits, and true; ("",
  // false) when it is absent or not a JSON number.
  std::pair<std::string, bool> GetGID() const;
  static const apiclient::RecordDesc& Descriptor();
};

struct ServerTrust {
  std::string ID;
  apiclient::AnyMap Attributes;
  ServerTrust Copy() const;
  static const apiclient::RecordDesc& Descriptor();
};

struct ServerEntitlement {
  std::string ID;
  apiclient::AnyMap Attributes;
  ServerEntitlement Copy() const;
  static const apiclient::RecordDesc& Descriptor();
};

struct ServerObjects {
  std::vector<ServerUser> Users;
  std::vector<ServerGroup> Groups;
  std::vector<ServerTrust> Trusts;
  std::map<std::string, std::string> Options;
  std::vector<ServerEntitlement> Entitlements;
  // A copy whose records and attribute maps are new (attribute values are
  // copied as values, which in C++ is deep).
  ServerObjects Copy() const;
  static const apiclient::RecordDesc& Descriptor();
};

// A changed sync answer: a whole document (ServerObjects and the bytes as
// received) or a patch (its bytes).
struct ServerSyncResponse {
  std::optional<sdk::ServerObjects> ServerObjects;
  std::string RawServerObjects;
  std::string Patch;
  std::string SyncHash;
};

// What ServerSync gives: the wait before the next sync (also beside most
// failures), the answer when something changed, and the error.
struct ServerSyncResult {
  std::chrono::seconds Next{0};
  std::optional<ServerSyncResponse> Response;
  errors::Error Err;
};

// A new map with the same keys and values; absent gives an empty map.
apiclient::AnyMap copyAttributes(const apiclient::AnyMap& attributes);

}  // namespace client::sdk

namespace apiclient {
template <>
struct CodecOf<client::sdk::ServerAccountPassword> {
  static const Codec* Get();
};
template <>
struct CodecOf<std::shared_ptr<const client::sdk::RevealFormatOptions>> {
  static const Codec* Get();
};
}  // namespace apiclient
