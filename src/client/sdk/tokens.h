// The records of login, enrolment and token calls: browser logins and the
// tokens they yield, device enrolment by browser or by token, renewal of
// the device token, the short-lived trust-forwarding token, the token
// owner's identity, Kubernetes clusters and their credentials, the device
// facts report and the service token. Times absent from an answer stay the
// zero time; other missing fields keep their zero values. Plain values.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/codec.h"
#include "client/sdk/jsonrecord.h"
#include "errors/errors.h"
#include "timestamp/timestamp.h"

namespace client::sdk {

// A trust-forwarding token without "expires_at" lives this long after it
// was received.
inline constexpr std::chrono::seconds kForwardTrustTokenLifetime{165};
// A client token without "expires_at" lives this long after the login.
inline constexpr std::chrono::hours kClientTokenLifetime{9};
// After a user's first login the device token is renewed again after this.
inline constexpr std::chrono::hours kDeviceTokenRefreshInterval{24};
// How often an unfinished browser login is polled.
inline constexpr std::chrono::seconds kClientLoginPollInterval{1};
inline constexpr std::string_view kDeviceInfoSyncNextHeader = "DeviceInfo-Sync-Next";

// A browser login, as the login request and each poll answer it.
struct ClientLogin {
  std::string ID;
  bool Approved = false;
  std::string TokenURL;
  std::string UserName;
  std::string CompleteLoginURL;
  static const apiclient::RecordDesc& Descriptor();
};

// The body posted for a token: {}.
struct TokenRequestBody {
  static const apiclient::RecordDesc& Descriptor();
};

// The token of an approved login.
struct TokenResponse {
  std::string BearerToken;
  std::string UserName;
  timestamp::Time Expires;
  static const apiclient::RecordDesc& Descriptor();
};

// The answer of enrolment tokens and of the device-token renewal.
struct BearerTokenResp {
  std::string BearerToken;
  static const apiclient::RecordDesc& Descriptor();
};

// A browser enrolment request; TeamHint is left out when empty.
struct EnrollDeviceOptions {
  std::string Type;
  std::string TeamHint;
  RawJSON Info;  // the device facts document
  static const apiclient::RecordDesc& Descriptor();
};

// A token enrolment request. TokenSecret is the enrolment token's secret.
struct EnrollDeviceTokenOptions {
  std::string Type;
  std::string TeamName;
  RawJSON Info;
  std::string TokenSecret;
  static const apiclient::RecordDesc& Descriptor();
};

// The device facts, sent as the whole body (not wrapped in an object).
struct RefreshClientTokenOptions {
  RawJSON Info;
};
struct DeviceInfoOptions {
  RawJSON Info;
};

struct ForwardTrustTokenBody {
  std::string Target;
  std::vector<std::string> Via;
  static const apiclient::RecordDesc& Descriptor();
};

struct ForwardTrustToken {
  std::string BearerToken;
  timestamp::Time ExpiresAt;
  static const apiclient::RecordDesc& Descriptor();
};

// The owner of the token a request was made with.
struct TokenInfo {
  std::string Team;
  std::string Username;
  std::vector<std::string> CurrentCapabilities;
  // Whether CurrentCapabilities holds exactly name (letter case counts).
  bool HasCapability(std::string_view name) const;
  static const apiclient::RecordDesc& Descriptor();
};

struct ServiceAuthBody {
  std::string UID;
  static const apiclient::RecordDesc& Descriptor();
};

struct ServiceAuthToken {
  std::string Token;
  std::string URL;
  static const apiclient::RecordDesc& Descriptor();
};

struct KubernetesCluster {
  std::string ID;
  std::string Key;
  std::string APIURL;
  std::string Auth;
  apiclient::AnyMap Labels;
  std::string PublicCertificate;
  timestamp::Time CreatedAt;
  timestamp::Time UpdatedAt;
  static const apiclient::RecordDesc& Descriptor();
};

struct KubernetesCredentialResponse {
  std::string Type;
  std::string Token;
  std::optional<timestamp::Time> Expiration;  // none when absent or null
  static const apiclient::RecordDesc& Descriptor();
};

// A header value in whole seconds: absent or empty gives zero; a signed
// decimal 64-bit integer n gives n seconds. Fails with the integer parse
// error ("strconv.ParseInt: parsing ...") on anything else.
errors::Result<std::chrono::seconds> convertToDuration(std::string_view value);

}  // namespace client::sdk
