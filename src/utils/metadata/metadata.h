// The one HTTP client of the cloud instance-metadata clients (AWS, Azure,
// GCE), with the settings those clients share: the services' default
// link-local addresses, the client's time limits and the waits of the
// Azure clients. The limits sit in one Settings record so tests can shorten
// them; the program never changes them.
//
// Safe from any thread. The metadata services speak plain HTTP on a
// link-local address, so the client never goes through a proxy.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "curlhttp/http.h"
#include "errors/errors.h"

namespace utils::metadata {

// Where the services listen when their address variable is not set.
inline constexpr std::string_view kAWSDefaultHost = "169.254.169.254";
inline constexpr std::string_view kAzureDefaultHost = "169.254.169.254";
inline constexpr std::string_view kGCEDefaultHost = "169.254.169.254";

// The variables that move a service to another address.
inline constexpr const char* kAWSHostEnv = "AWS_METADATA_HOST";
inline constexpr const char* kAzureHostEnv = "AZURE_METADATA_HOST";
inline constexpr const char* kGCEHostEnv = "GCE_METADATA_HOST";

struct Settings {
  // The metadata client's limits. There is no overall limit: callers bound
  // a whole exchange with their context.
  std::chrono::milliseconds ConnectTimeout{2000};
  std::chrono::milliseconds ResponseHeaderTimeout{2000};
  std::chrono::seconds KeepAlive{30};
  // The Azure instance-service re-reads: how long they may go on, and the
  // pause between two.
  std::chrono::milliseconds AzureRereadWindow{5000};
  std::chrono::milliseconds AzureRereadSpacing{10};
  // The Azure guest agent's directory; its presence allows the re-reads.
  std::string AzureAgentDir = "/var/lib/waagent";
  // The Azure wire-server client's waits and attempts.
  std::chrono::milliseconds WireFirstWait{1000};
  std::chrono::milliseconds WireLongestWait{5000};
  int WireAttempts = 10;
  // The wire server's port; 0: its standard one (the address as given).
  int WireServerPort = 0;
  // The clock of the AWS token's expiry. Empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;
};

// The settings in force.
Settings CurrentSettings();

// The process's metadata client: no proxy, the connect, keep-alive and
// response-header limits of CurrentSettings. Never null: a client libcurl
// cannot set up fails each request with the reason.
std::shared_ptr<curlhttp::Transport> MetaClient();

// The current time on the settings' clock.
std::chrono::system_clock::time_point Now();

// The member of object named key: the exact name first, else the first
// whose name matches without regard to letter case (as the services' JSON
// is read). Null when there is none or obj is not an object.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key);

// Parses text as JSON; the failure reads as the services' decoders put it
// ("unexpected end of JSON input" for an empty text).
errors::Result<nlohmann::json> ParseJSON(std::string_view text);

// A text member of obj, as decoding into a text field does: absent or null
// gives "", any other kind fails with "json: cannot unmarshal <kind> into
// Go struct field <record>.<key> of type string".
errors::Result<std::string> TextMember(const nlohmann::json& obj, std::string_view key,
                                       std::string_view record);

namespace detail {
// Replaces the settings and drops the metadata client so the next use
// builds one with them. For tests.
void SetSettings(Settings s);
}  // namespace detail

}  // namespace utils::metadata
