// Hand-built JSON requests of the REST client and their execution: building
// a request with the client's credentials (gzip above 10000 bytes), sending
// it under the span "client.request" after checking its URL, turning error
// answers into remoteError or malformedResponseError, decoding results (list
// envelopes or bare arrays), and waiting out rate limits when the caller put
// a back-off policy in the context.
//
// A remoteClient is not changed after it is made; requests may be sent
// through it from any number of threads. Waits happen on the caller's
// thread and end with its context.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "apiclient/configuration.h"
#include "apiclient/gen/jwk.h"
#include "client/sdk/access_requests.h"
#include "client/sdk/composite_client.h"
#include "client/sdk/connection_info.h"
#include "client/sdk/errors.h"
#include "client/sdk/options.h"
#include "client/sdk/resolve.h"
#include "client/sdk/secret_identifiers.h"
#include "client/sdk/team_client.h"
#include "ctx/ctx.h"
#include "curlhttp/http.h"
#include "errors/errors.h"
#include "httpfactory/httpfactory.h"
#include "jose/jose.h"
#include "keyutil/keyutil.h"

namespace client::sdk {

// Encoded bodies longer than this are sent gzip-compressed.
inline constexpr size_t kGzipThreshold = 10000;
// Set to a non-empty value: print each request as a cURL line and its
// timing figures on standard error.
inline constexpr std::string_view kDebugHTTPRequestsEnv = "VDK_DEBUG_HTTP_REQUESTS";
inline constexpr std::string_view kTracerName = "client/sdk";
inline constexpr std::string_view kMisuseNoTeam = "remoteClient: API misuse, teamName is required";

// A request that may be sent more than once: its body is in memory.
struct Request {
  curlhttp::Request req;
  const curlhttp::Request& AsHTTPRequest() const { return req; }
  errors::Result<Request> AsReusableRequest() const { return *this; }
};

// A body already encoded as JSON, for records whose key order or escaping
// the JSON document type would change.
struct EncodedJSON {
  std::string Text;
};

// Where a successful answer's body goes. IsList: the result is a list, so a
// body that is not a bare array is read as the envelope {"list": ...}.
// DecodeText, when set (and not a list), gets the valid body's text as it
// came instead of its parsed value: for records that keep values of the
// answer as raw text, which a parsed value would have reordered and rounded.
struct ResultTarget {
  bool IsList = false;
  std::function<errors::Status(const nlohmann::json&)> Decode;
  std::function<errors::Status(std::string_view)> DecodeText = nullptr;
};

// What do() returns: the answer when one came, and the error, if any.
struct DoResult {
  std::optional<curlhttp::Response> Response;
  errors::Error Err;
};

// Makes a generated API client for one operation.
using ZDQClientFactory =
    std::function<errors::Result<std::shared_ptr<apiclient::APIClient>>(const ctx::Context&)>;

namespace detail {
// "<API base URL>/t/<team name>": a client's identifier in local caches.
inline std::string TeamID(std::string_view url, std::string_view team) {
  return std::string(url) + "/t/" + std::string(team);
}
}  // namespace detail

// The key pair a team client receives revealed passwords with (RSA-2048,
// its public half as an "RSA-OAEP-256" key), made on the first reveal:
// making it costs some 100 ms of CPU, and most runs of the program reveal
// nothing. The same pair serves every later reveal of the client. Safe
// from any thread.
class TeamKey {
 public:
  struct Pair {
    keyutil::Key privateKey;
    apiclient::RawJSONWebKey publicKey;
  };
  // The pair, made now when it was not yet; a failure to make it is
  // returned, and the next call tries again.
  errors::Result<std::shared_ptr<const Pair>> Get();

 private:
  std::mutex mu_;
  std::shared_ptr<const Pair> pair_;
};

// The one record behind every view: made per account and authentication
// mode by the constructors of client.h.
struct remoteClient final : TeamClient, CompositeClient {
  httpfactory::Factory clientFactory;
  ZDQClientFactory zdqClientFactory;
  std::shared_ptr<apiclient::TokenSource> tokenSource;
  std::string url;  // API base URL as checked
  std::string teamName;
  Options opts;
  std::shared_ptr<TeamKey> teamKey;  // team clients only
  std::string hxvToken;
  std::string workloadRole;

  std::chrono::seconds ClientTimeout() const override {
    // A negative limit would end every operation at once: it counts as unset.
    return opts.ClientTimeout.count() > 0 ? opts.ClientTimeout : DefaultClientTimeout;
  }
  std::string ID() const override { return detail::TeamID(url, teamName); }
  errors::Result<apiclient::OAuth2Token> Token(const ctx::Context& c) const override;
  std::string URL() const override { return url; }
  void UpdateActiveTokenSource(std::shared_ptr<apiclient::TokenSource> source) override {
    tokenSource = std::move(source);
  }

  // Access requests, MFA approvals and signing keys (access_requests.cpp).
  errors::Result<std::string> AccessRequest(
      const ctx::Context& c, std::string_view resource_id, std::string_view resource_type,
      std::string_view access_request_type_id, std::string_view identity,
      const std::optional<std::vector<std::string>>& rule_ids,
      const std::vector<AccessRequestOption>& opts = {}) const override;
  errors::Result<std::string> AccessRequestForSecret(
      const ctx::Context& c, std::string_view secret_id, std::string_view access_request_type_id,
      std::string_view resource_group_id, std::string_view project_id,
      const std::optional<std::vector<std::string>>& rule_ids) const override;
  errors::Result<CreateMFAApprovalResponse> CreateMFAApproval(
      const ctx::Context& c, std::string_view resource_type, std::string_view identity,
      std::string_view resource_id,
      const std::optional<std::vector<std::string>>& rule_ids) const override;
  errors::Status WaitForMFAApproval(const ctx::Context& c,
                                    std::string_view polling_url) const override;
  errors::Result<std::vector<jose::JSONWebKey>> GatewaySigningKeys(
      const ctx::Context& c, std::string_view key_id) const override;
  errors::Result<apiclient::RDPSigningCertificateResponse> RDPSigningCertificate(
      const ctx::Context& c) const override;

  // Server listing and project search (server_list.cpp, project.cpp).
  errors::Result<std::vector<std::shared_ptr<Server>>> RecentServers(
      const ctx::Context& c, const ServerFilter& filter) const override;
  errors::Result<std::vector<std::shared_ptr<Project>>> SearchProjects(
      const ctx::Context& c, ProjectsFilter& filter) const override;

  // Connection information (connection_info.cpp).
  errors::Result<client::sdk::ConnectionInfo> ConnectionInfo(
      const ctx::Context& c, ConnectionInfoOptions& opts) const override;

  // Resolution (resolve.cpp).
  errors::Result<ResolveResults> Resolve(const ctx::Context& c,
                                         const std::vector<std::string>& names,
                                         bool include_user_access_methods,
                                         const ResolveOptions& opts) const override;

  // Vault secrets and folders (secret_calls.cpp).
  // Vault secrets and folders (secret_calls.cpp). Every call but the
  virtual errors::Result<SecretItems> ListTopLevelSecretFoldersForUser(
      const ctx::Context& c) const override;
  virtual errors::Result<SecretCall<SecretItems>> ListSecretFolderItems(
      const ctx::Context& c, const SecretFolderResolvable& folder) const override;
  virtual errors::Result<SecretCall<apiclient::Secret>> DescribeSecret(
      const ctx::Context& c, const SecretResolvable& secret) const override;
  virtual errors::Result<SecretCall<apiclient::SecretFolderResponse>> DescribeSecretFolder(
      const ctx::Context& c, const SecretFolderResolvable& folder) const override;
  virtual errors::Result<SecretCall<RevealedSecret>> RevealSecret(
      const ctx::Context& c, const SecretResolvable& secret,
      const std::optional<apiclient::RawJSONWebKey>& public_key) const override;
  virtual errors::Result<SecretCall<apiclient::Secret>> CreateSecret(
      const ctx::Context& c, const SecretFolderResolvable& parent, const std::string& name,
      const std::string& description,
      const std::map<std::string, std::string>& values) const override;
  virtual errors::Result<SecretCall<apiclient::SecretFolderResponse>> CreateSecretFolder(
      const ctx::Context& c, const SecretFolderResolvable& parent, const std::string& name,
      const std::string& description) const override;
  virtual errors::Result<SecretCall<apiclient::Secret>> UpdateSecret(
      const ctx::Context& c, const SecretResolvable& secret, const std::string& name,
      const std::optional<std::string>& description,
      const std::optional<std::map<std::string, std::string>>& values) const override;
  virtual errors::Result<SecretCall<apiclient::SecretFolderResponse>> UpdateSecretFolder(
      const ctx::Context& c, const SecretFolderResolvable& folder, const std::string& name,
      const std::optional<std::string>& description) const override;
  virtual errors::Result<SecretCall<std::monostate>> DeleteSecret(
      const ctx::Context& c, const SecretResolvable& secret) const override;
  virtual errors::Result<SecretCall<std::monostate>> DeleteSecretFolder(
      const ctx::Context& c, const SecretFolderResolvable& folder) const override;

  // SaaS application service accounts (saas_accounts.cpp).
  errors::Result<apiclient::SaasApplicationInstance> GetSaaSApplication(
      const ctx::Context& c, const std::string& name) const override;
  errors::Result<apiclient::SaasApplicationInstance> GetSaaSApplicationByID(
      const ctx::Context& c, const std::string& instance_id) const override;
  errors::Result<apiclient::ServiceAccountEndUser> GetSaaSAccount(
      const ctx::Context& c, const std::string& instance_id, const std::string& account_name,
      const std::string& username) const override;
  errors::Result<apiclient::ServiceAccountEndUser> GetSaaSAccountByID(
      const ctx::Context& c, const std::string& instance_id,
      const std::string& account_id) const override;
  errors::Result<std::vector<apiclient::SaasApplicationInstance>> ListSaaSApplications(
      const ctx::Context& c) const override;
  errors::Result<std::vector<apiclient::ServiceAccountEndUser>> ListSaaSAccounts(
      const ctx::Context& c, const std::string& instance_id) const override;
  errors::Result<std::vector<apiclient::UserAccessMethod>> ListSaaSAccountUserAccessMethods(
      const ctx::Context& c, const std::string& instance_id, const std::string& account_id,
      std::string_view privilege) const override;
  errors::Result<std::string> RevealSaaSAccountSecret(
      const ctx::Context& c, const std::string& instance_id, const std::string& account_id,
      const apiclient::UserAccessMethod& method) const override;
  errors::Status RotateSaaSAccountPassword(
      const ctx::Context& c, const std::string& instance_id, const std::string& account_id,
      const apiclient::UserAccessMethod& method) const override;
  errors::Status UpdateSaaSAccountPassword(
      const ctx::Context& c, const std::string& instance_id, const std::string& account_id,
      const std::string& password, const apiclient::UserAccessMethod& method) const override;

  // Active Directory accounts (active_directory.cpp).
  errors::Result<apiclient::ActiveDirectoryAccountEndUserList> GetADAccount(
      const ctx::Context& c, const std::string& domain_id,
      const std::string& account_name) const override;
  errors::Result<apiclient::ActiveDirectoryDomain> GetADDomain(
      const ctx::Context& c, const std::string& domain_name) const override;
  errors::Result<std::vector<apiclient::UserAccessMethod>> ListADAccountUserAccessMethods(
      const ctx::Context& c, const std::string& domain_id, const std::string& account_id,
      const std::string* privilege) const override;
  errors::Result<std::vector<apiclient::ActiveDirectoryAccountEndUserList>> ListADAccounts(
      const ctx::Context& c, const std::string& domain_id) const override;
  errors::Result<std::optional<std::vector<apiclient::ActiveDirectoryDomain>>> ListADDomains(
      const ctx::Context& c) const override;
  errors::Result<std::string> RevealADAccountSecret(
      const ctx::Context& c, const std::string& domain_id, const std::string& account_id,
      const apiclient::UserAccessMethod& method) const override;

  // Vaulted server accounts (server_accounts.cpp).
  errors::Result<ServerAccountMethods> ListServerAccountUserAccessMethods(
      const ctx::Context& c, const std::string& server,
      const std::string& account_name) const override;
  errors::Result<ServerAccountMethods> ListRevealableServerAccountUserAccessMethods(
      const ctx::Context& c, const std::string& server,
      const std::string& account_name) const override;
  errors::Result<std::string> RevealServerAccountSecret(
      const ctx::Context& c, const std::string& server_account_id,
      const apiclient::UserAccessMethod* method) const override;

  // Check-in and the checked-out listing (checkin_resource.cpp,
  // checkout_resources.cpp).
  errors::Result<std::shared_ptr<curlhttp::Response>> CheckinResource(
      const ctx::Context& c, const std::string& resource_id,
      const std::string& resource_type) const override;
  errors::Result<apiclient::ListAllCheckedOutResourcesByUserResponse> ListCheckedOutResourcesByUser(
      const ctx::Context& c, const std::string& resource_type,
      bool include_pending_checkin) const override;

  // Vault secrets and folders (secret_identifiers.cpp).
  errors::Result<apiclient::ResolveSecretOrFolderResponse> ResolveSecretOrSecretFolder(
      const ctx::Context& c, const ResolvableSecretOrFolder& identifier) const override;

  // Login, enrolment and token calls (login.cpp, enroll.cpp).
  errors::Result<sdk::ClientLogin> ClientLogin(const ctx::Context& c,
                                               std::string_view facts) const override;
  errors::Result<TokenResponse> WaitForClientLogin(const ctx::Context& c,
                                                   const sdk::ClientLogin& login) const override;
  errors::Result<std::string> RefreshClientToken(
      const ctx::Context& c, const RefreshClientTokenOptions& opts) const override;
  errors::Result<std::shared_ptr<local::state::TeamState>> RefreshClientTokenOnUserBinding(
      const ctx::Context& c, const RefreshClientTokenOptions& opts, const TokenResponse& login,
      std::shared_ptr<local::state::TeamState> account) const override;
  errors::Result<sdk::EnrollDevice> EnrollDevice(const ctx::Context& c,
                                                 const EnrollDeviceOptions& opts) const override;
  errors::Result<BearerTokenResp> EnrollDeviceWithToken(
      const ctx::Context& c, const EnrollDeviceTokenOptions& opts) const override;
  errors::Status enrollDeviceRefresh(const ctx::Context& c,
                                     sdk::EnrollDevice& handle) const override;
  errors::Result<std::string> enrollDeviceToken(const ctx::Context& c,
                                                const sdk::EnrollDevice& handle) const override;
  errors::Result<sdk::ForwardTrustToken> ForwardTrustToken(
      const ctx::Context& c, const ForwardTrustTokenBody& body) const override;
  errors::Result<sdk::TokenInfo> TokenInfo(const ctx::Context& c) const override;
  errors::Status UnenrollClient(const ctx::Context& c) const override;
  errors::Result<std::vector<KubernetesCluster>> ListKubernetesClusters(
      const ctx::Context& c) const override;
  errors::Result<KubernetesCredentialResponse> CreateKubernetesCredentials(
      const ctx::Context& c, std::string_view clusterID) const override;
  errors::Result<std::chrono::seconds> SubmitDeviceInfo(
      const ctx::Context& c, const DeviceInfoOptions& opts) const override;
  errors::Result<ServiceAuthToken> ServiceAuth(const ctx::Context& c,
                                               const ServiceAuthBody& body) const override;

  // Server-agent calls (enroll.cpp, agent.cpp, sync.cpp).
  errors::Result<sdk::EnrollServer> EnrollServer(const ctx::Context& c,
                                                 const EnrollServerOptions& opts) const override;
  errors::Status enrollServerRefresh(const ctx::Context& c,
                                     sdk::EnrollServer& handle) const override;
  errors::Result<std::string> enrollServerToken(const ctx::Context& c,
                                                const sdk::EnrollServer& handle) const override;
  errors::Result<ServerToken> RefreshServerToken(
      const ctx::Context& c, const RefreshServerTokenOptions& opts) const override;
  errors::Result<ServerAccessCheckResult> ServerAccessCheck(
      const ctx::Context& c, const ServerAccessCheckRequest& request) const override;
  errors::Result<ServerAccountStateResponse> ServerAccountState(
      const ctx::Context& c, const ServerAccountStateRequest& request) const override;
  errors::Result<PlatformDefinedCapabilitiesResponse> PlatformDefinedCapabilities(
      const ctx::Context& c) const override;
  errors::Result<sdk::ServerCerts> ServerCerts(const ctx::Context& c) const override;
  errors::Status ServerEvents(const ctx::Context& c,
                              const sdk::ServerEvents& events) const override;
  ServerSyncResult ServerSync(const ctx::Context& c, const ServerSyncOptions& opts) const override;

  // newRemoteJSONRequest for an absolute URL.
  errors::Result<Request> request(const ctx::Context& c, std::string_view method,
                                  std::string_view url,
                                  const std::optional<nlohmann::json>& body) const;
  // request for url followed by path.
  errors::Result<Request> relativeRequest(const ctx::Context& c, std::string_view method,
                                          std::string_view path,
                                          const std::optional<nlohmann::json>& body) const;
  // request for "<url>/teams/<teamName escaped as one segment><path>". A
  // client without a team name must not call this: the program stops.
  errors::Result<Request> relativeTeamRequest(const ctx::Context& c, std::string_view method,
                                              std::string_view path,
                                              const std::optional<nlohmann::json>& body) const;
  errors::Result<Request> relativeTeamRequest(const ctx::Context& c, std::string_view method,
                                              std::string_view path, const EncodedJSON& body) const;

  // Sends req and decodes its answer into result, waiting out rate limits
  // when c holds a back-off policy (xbackoff::BackOffCtx). Fails with the
  // answer's error, ErrRateLimitRetriesExceeded when c's deadline ends the
  // waiting, or c's cancellation.
  errors::Status executeRequestWithContext(const ctx::Context& c, const Request& req,
                                           const ResultTarget* result) const;
  errors::Result<curlhttp::Header> executeRequestWithContextReturningHeaders(
      const ctx::Context& c, const Request& req, const ResultTarget* result) const;

  // One exchange: the URL checked, the span, the debug print. Fails with
  // the URL check's error, the transport's, or c's error when c ended.
  errors::Result<curlhttp::Response> doRaw(const ctx::Context& c, const Request& req) const;
  // doRaw, then the error of a non-2xx answer, or the result decoded.
  DoResult do_(const ctx::Context& c, const Request& req, const ResultTarget* result) const;
};

// Builds the request: body encoded as JSON (gzip past kGzipThreshold), then
// "Content-Encoding", "Accept", "Content-Type", "Authorization",
// "X-HXV-Token", "X-HXV-Workload-Role" in this order. Fails with the token
// source's error.
errors::Result<Request> newRemoteJSONRequest(const ctx::Context& c, const remoteClient& client,
                                             std::string_view method, std::string_view url,
                                             const std::optional<nlohmann::json>& body);
errors::Result<Request> newRemoteJSONRequest(const ctx::Context& c, const remoteClient& client,
                                             std::string_view method, std::string_view url,
                                             const EncodedJSON& body);

// The error of a non-2xx answer: remoteError when the body is an object
// with a non-empty "type", else malformedResponseError.
errors::Error errorResponse(const curlhttp::Request& req, const curlhttp::Response& resp);
// Decodes resp's body into result when given; malformedResponseError when
// it does not decode. Returns the body.
errors::Result<std::string> parseJSONResponse(const curlhttp::Request& req,
                                              const curlhttp::Response& resp,
                                              const ResultTarget* result);
// The error object of an answer's body (a null body gives an empty one),
// or the decoder's complaint.
errors::Result<remoteError> DecodeRemoteError(std::string_view body);

// Decodes body into result (see ResultTarget). An empty body fails.
errors::Status unmarshalJSONResponseBody(std::string_view body, const ResultTarget& result);

// Options of a resolution: user-access-method filters (key to any JSON
// value) sent with it.
class ResolveOptions {
 public:
  virtual ~ResolveOptions() = default;
  // Null when there are no options.
  virtual const std::map<std::string, nlohmann::json>* GetUAMFilters() const = 0;
};

struct RequestOptions final : ResolveOptions {
  std::map<std::string, nlohmann::json> UserAccessMethodFilters;
  const std::map<std::string, nlohmann::json>* GetUAMFilters() const override {
    return &UserAccessMethodFilters;
  }
};

// Options with an empty filter map.
inline RequestOptions NewRequestOptions() { return {}; }

// Whether VDK_DEBUG_HTTP_REQUESTS asked for request debugging (read once).
bool DebugHTTPRequests();
// Whether printed requests are sanitised, from the build profile: off for
// "tilt" and "debug" (a leading "DEBUG-" removed), on otherwise.
bool CurlSanitization(std::string_view profile);

}  // namespace client::sdk
