// Connection information: how to reach a target over SSH or RDP (the hops
// to cross and the short-lived credential of each), asked of the service
// before a session opens. Here are the request record (with the target
// identifiers), the answer, its hops and credentials with their accessors,
// and the credential types' capability tests. The call itself,
// ConnectionInfo, is an operation of the client views.
//
// Credentials stay raw JSON in the answer until an accessor reads one, so a
// credential the client cannot read fails only the accessor for its key.
// When the chosen access method hands out a vaulted password, the call
// makes an RSA key pair, sends the public half and keeps the private half in
// the answer (ClientPrivateKey), with which the consumer opens the sealed
// password (a compact JWE, RSA-OAEP-256 and A256GCM).
//
// Plain values; each belongs to the task that made it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/gen/jwk.h"
#include "client/sdk/user_access_method.h"
#include "errors/errors.h"
#include "keyutil/keyutil.h"
#include "timestamp/timestamp.h"

namespace sshutils {
// How to authenticate at a gateway; the SSH road sets it.
class AuthProvider;
}  // namespace sshutils

namespace client::sdk {

// The feature that lets the service hand out vaulted passwords sealed to a
// client key.
inline constexpr std::string_view kFeaturePasswordAccounts = "zdq-password-accounts";
// The client key: RSA of this size, its JWK naming this algorithm.
inline constexpr int kClientKeyBits = 2048;
inline constexpr std::string_view kClientKeyAlg = "RS256";

// ---- the request ----

// One target of a request: a server id, or a host name or address. Only
// ever written, as an object with one member.
class TargetIdentifier {
 public:
  // An empty identifier, for containers; build real ones with the
  // functions below.
  TargetIdentifier() = default;
  const std::string& KeyWord() const { return key_; }
  const std::string& Value() const { return value_; }
  friend TargetIdentifier TargetByServerID(std::string id);
  friend TargetIdentifier TargetByDNSName(std::string name);
  friend TargetIdentifier TargetByIP(std::string_view ip);
  friend bool operator==(const TargetIdentifier&, const TargetIdentifier&) = default;

 private:
  TargetIdentifier(std::string key, std::string value)
      : key_(std::move(key)), value_(std::move(value)) {}
  std::string key_;
  std::string value_;
};

// {"id": id}
TargetIdentifier TargetByServerID(std::string id);
// {"hostname": name}
TargetIdentifier TargetByDNSName(std::string name);
// {"hostname": address}: addresses go under "hostname" like names, in their
// canonical text (dotted for IPv4 and IPv4-mapped addresses, RFC 5952 form
// for IPv6). Text that is not an IP address is written as given.
TargetIdentifier TargetByIP(std::string_view ip);

struct RDPResolution {
  int64_t Width = 0;
  int64_t Height = 0;
  static const apiclient::RecordDesc& Descriptor();
};

// What the service should put into the signed RDP file.
struct RDPFileSettings {
  std::string Address;
  int64_t Port = 0;
  std::optional<RDPResolution> Resolution;  // left out when absent
  bool Fullscreen = false;
  static const apiclient::RecordDesc& Descriptor();
};

// The request body. "targets" and "client_features" are always written
// (null when absent); the others are left out when empty.
struct ConnectionInfoOptions {
  std::optional<std::vector<TargetIdentifier>> Targets;  // bastions first, target last
  std::optional<std::vector<std::string>> ClientFeatures;
  std::string ConnectionType;                                 // "ssh" or "rdp"
  std::map<std::string, UserAccessMethod> UserAccessMethods;  // by the method's ServerID
  std::optional<apiclient::RawJSONWebKey> Key;                // set or cleared by the call
  std::optional<RDPFileSettings> RDPFile;

  static const apiclient::RecordDesc& Descriptor();
  errors::Result<std::string> MarshalJSON() const;
};

// ---- hops ----

inline constexpr std::string_view kHopTypeSSH = "ssh";
inline constexpr std::string_view kHopTypeRDP = "rdp";
inline constexpr std::string_view kHopTypeGateway = "gateway";

// The kind of RDP access of an RDP hop ("brokered", "rdp-password", ...).
class RDPType : public apiclient::Enum<RDPType> {
 public:
  static constexpr const char* kTypeName = "RDPType";
  using Enum::Enum;
  const std::string& String() const { return Value(); }
};

struct SSHConnectionHop {
  std::string Address;
  int64_t SSHPort = 0;     // left out when 0
  int64_t BrokerPort = 0;  // left out when 0
  std::string CredentialKey;
  apiclient::AnyMap ClientConfigOptions;
  bool RequiresBrokerSession = false;
  std::string BrokerCredentialKey;
  std::vector<std::string> BrokerHostCerts;
  static const apiclient::RecordDesc& Descriptor();
};

struct RDPConnectionHop {
  client::sdk::RDPType RDPType;
  std::string Address;
  int64_t BrokerPort = 0;  // left out when 0
  std::optional<std::vector<std::string>> BrokerHostCerts;
  std::optional<std::vector<std::string>> ADIdentities;
  std::string CredentialKey;
  static const apiclient::RecordDesc& Descriptor();
};

struct ClientTrustForwardConfig {
  std::string Target;
  std::string User;
  static const apiclient::RecordDesc& Descriptor();
};

struct ConnectionInfo;

struct GatewayConnectionHop {
  std::string GatewayAddress;
  std::string CredentialKey;
  std::optional<std::vector<std::string>> HostCertificates;
  ClientTrustForwardConfig ClientTrustForward;
  bool InsecureForwardAgentEnabled = false;
  // The hops behind the gateway: filled by the caller, never read or written.
  std::shared_ptr<client::sdk::ConnectionInfo> LaterHops;
  std::string EncryptedHops;  // sent as is to the gateway for RDP streams
  std::string Mode;           // "ssh", "tcp", "forward" or "command"
  static const apiclient::RecordDesc& Descriptor();
};

using HopDetails =
    std::variant<std::monostate, SSHConnectionHop, RDPConnectionHop, GatewayConnectionHop>;

// One hop. Read by "type" ("ssh", "rdp" or "gateway", exact case); written
// as {"type", "hop_details"}.
struct ConnectionHop {
  std::string Type;
  client::sdk::HopDetails HopDetails;

  // The details' credential key and address (the gateway's address for a
  // gateway); empty text for a hop without details.
  std::string GetCredentialKey() const;
  std::string GetAddress() const;
};

inline constexpr std::string_view kErrHopMissingType =
    "cannot unmarshal connection hop: missing hop type";
inline constexpr std::string_view kErrHopMissingDetails =
    "cannot unmarshal connection hop: missing or invalid hop details";
inline constexpr std::string_view kErrHopUnknownTypeFormat =
    "cannot unmarshal connection hop: unknown hop type %s";

// ---- credentials ----

// A credential's type. The empty text is the legacy form of "ssh".
class CredentialType : public apiclient::Enum<CredentialType> {
 public:
  static constexpr const char* kTypeName = "CredentialType";
  using Enum::Enum;
  bool SupportsSSH() const;
  bool SupportsRDP() const;
  bool SupportsBroker() const;
};

inline constexpr std::string_view CredentialTypeSSHCertificate = "ssh";
inline constexpr std::string_view CredentialTypeEmptyLegacySSHCertificate = "";
inline constexpr std::string_view CredentialTypeSSHPassword = "ssh-password";
inline constexpr std::string_view CredentialTypeRDPCertificate = "rdp";
inline constexpr std::string_view CredentialTypeBrokerRDP = "broker.rdp";
inline constexpr std::string_view CredentialTypeRDPPassword = "rdp-password";
inline constexpr std::string_view CredentialTypeBroker = "broker";
inline constexpr std::string_view CredentialTypeAdSmartcard = "adpasswordless";

struct SSHCertificateCredentialDetails {
  std::string Username;
  std::string PublicKey;
  std::string PrivateKey;
  std::string Certificate;
  void SetUsername(std::string name) { Username = std::move(name); }
  static const apiclient::RecordDesc& Descriptor();
};

struct BrokerCredentialDetails {
  std::string Type;
  std::string PublicKey;
  std::string PrivateKey;
  std::string Certificate;
  static const apiclient::RecordDesc& Descriptor();
};

struct PasswordCredentialDetails {
  std::string Username;
  // A compact JWE sealed to the client key; open it with the answer's
  // ClientPrivateKey.
  std::string EncryptedPassword;
  std::optional<client::sdk::BrokerCredentialDetails> BrokerCredentialDetails;
  void SetUsername(std::string name) { Username = std::move(name); }
  static const apiclient::RecordDesc& Descriptor();
};

struct RDPCredentialDetails {
  std::string ServerUserName;
  std::string PublicKey;
  std::string PrivateKey;
  std::string Certificate;
  void SetUsername(std::string name) { ServerUserName = std::move(name); }
  static const apiclient::RecordDesc& Descriptor();
};

// The key material of a credential, chosen by its type; monostate when the
// credential holds none (written as null).
using CredentialDetails = std::variant<std::monostate, SSHCertificateCredentialDetails,
                                       PasswordCredentialDetails, RDPCredentialDetails>;
// Replaces the details' user name; nothing for empty details.
void SetUsername(CredentialDetails& d, std::string name);

// The credential of an SSH or RDP hop.
struct ConnectionCredential {
  CredentialType Type;
  std::string SSHUserName;
  std::optional<std::vector<std::string>> SSHKnownHosts;
  timestamp::Time NotValidAfter;
  timestamp::Time NotValidBefore;
  CredentialDetails Details;

  // Reads text: the five plain fields, then "details" as the type asks (see
  // the accessors). Fails with the decoder's error, "unexpected end of JSON
  // input" for a password type without "details", or "unknown credential
  // type <type>".
  errors::Status UnmarshalJSON(std::string_view text);
  errors::Result<std::string> MarshalJSON() const;
};

struct BrokerCredential {
  CredentialType Type;
  timestamp::Time NotValidAfter;
  timestamp::Time NotValidBefore;
  BrokerCredentialDetails Details;
  static const apiclient::RecordDesc& Descriptor();
};

struct RDPCredential {
  timestamp::Time NotValidAfter;
  timestamp::Time NotValidBefore;
  RDPCredentialDetails Details;
  static const apiclient::RecordDesc& Descriptor();
};

inline constexpr std::string_view kErrUnknownCredentialTypeFormat = "unknown credential type %s";
inline constexpr std::string_view kErrInvalidCredentialKeyFormat = "Invalid Credential Key: '%s'";
inline constexpr std::string_view kErrInvalidBrokerRDPKeyFormat = "invalid credential key: %s";
inline constexpr std::string_view kErrNotSSHCredentialFormat =
    "Invalid credential type for SSH connection: '%s'";
inline constexpr std::string_view kErrNotRDPCredentialFormat =
    "Invalid credential type for RDP connection: '%s'";
inline constexpr std::string_view kErrNotBrokerCredentialFormat =
    "invalid credential type for broker connection: %q";

// ---- the answer ----

// The RDP file as the service signed it, or why it could not.
struct SignedRDPFile {
  std::string SignedBytes;           // base64 in JSON; left out when empty
  std::optional<std::string> Error;  // left out when absent
};

struct ConnectionInfoMeta {
  std::string TraceID;
  std::string UserName;
  std::string UserID;
  std::string TeamName;
  std::string TeamID;
  std::string TargetProjectName;
  std::string TargetServerName;
  // Shown to the user, who confirms, before the SSH and RDP roads connect.
  std::optional<std::vector<std::string>> Warnings;
  std::optional<std::vector<SudoCommandBundleForConnectionInfo>> SudoCommandBundles;
  // Opaque, kept as received; handed to the server's broker by the SSH road.
  apiclient::RawMessage Payload;
  static const apiclient::RecordDesc& Descriptor();
};

struct ConnectionInfo {
  std::optional<std::vector<ConnectionHop>> Hops;  // in crossing order; the last is the target
  std::optional<std::map<std::string, apiclient::RawMessage>> Creds;
  ConnectionInfoMeta Metadata;
  // The private half of the client key, when the call made one.
  std::optional<keyutil::Key> ClientPrivateKey;
  // Set by the caller after the call.
  std::optional<UserAccessMethod> ChosenUserAccessMethod;
  // Set by the SSH road.
  std::shared_ptr<sshutils::AuthProvider> GatewayAuthProvider;
  std::optional<client::sdk::SignedRDPFile> SignedRDPFile;

  static const apiclient::RecordDesc& Descriptor();
  // As the record tables read it, and then the metadata payload's text as
  // it came in text, only the blanks between its tokens dropped: the
  // parsed value's text would have rounded its numbers and rewritten its
  // escapes, and the broker it goes to may check it against a signature.
  errors::Status UnmarshalJSON(std::string_view text);
  errors::Result<std::string> MarshalJSON() const;

  // The credential under key, read and checked for its use. Fail with
  // "Invalid Credential Key: '<key>'" (GetBrokerRDPCredential: "invalid
  // credential key: <key>") when there is none, the reading's error, or
  // the type check's message. GetBrokerRDPCredential checks no type.
  errors::Result<ConnectionCredential> GetSSHConnectionCred(std::string_view key) const;
  errors::Result<ConnectionCredential> GetRDPConnectionCred(std::string_view key) const;
  errors::Result<BrokerCredential> GetBrokerConnectionCred(std::string_view key) const;
  errors::Result<RDPCredential> GetBrokerRDPCredential(std::string_view key) const;
  // Store cred under key, replacing what was there. Fail only when cred
  // cannot be written (a time outside the years 0 to 9999); the record is
  // then unchanged.
  errors::Status SetSSHConnectionCred(std::string_view key, const ConnectionCredential& cred);
  errors::Status SetRDPConnectionCred(std::string_view key, const ConnectionCredential& cred);
  errors::Status SetBrokerConnectionCred(std::string_view key, const BrokerCredential& cred);
};

// Whether a client key must go with these options: the features hold
// "zdq-password-accounts" and a chosen method needs one.
bool NeedsClientKey(const ConnectionInfoOptions& opts);

// A fresh RSA key pair of kClientKeyBits for one request: the private half,
// and the public half as the JSON Web Key the request carries, labelled alg.
struct ClientKey {
  keyutil::Key Private;
  apiclient::RawJSONWebKey Public;
};
errors::Result<ClientKey> getClientKey(std::string_view alg);

}  // namespace client::sdk

namespace apiclient {
// The hand-read records of connection information.
template <>
struct CodecOf<client::sdk::TargetIdentifier> {
  static const Codec* Get();
};
template <>
struct CodecOf<client::sdk::ConnectionHop> {
  static const Codec* Get();
};
template <>
struct CodecOf<client::sdk::ConnectionCredential> {
  static const Codec* Get();
};
template <>
struct CodecOf<client::sdk::SignedRDPFile> {
  static const Codec* Get();
};
}  // namespace apiclient
