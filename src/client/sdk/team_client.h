// The team-scoped view of the REST client: everything of the ProxyCommand
// view plus the vault, checkout, Kubernetes, project and server-listing
// calls of one team. Made by NewTeamClient (see forward_trust_client.h for
// how views are laid out).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/gen/checkout.h"
#include "client/sdk/proxycommand_client.h"
#include "curlhttp/http.h"
#include "client/sdk/saas_accounts.h"
#include "client/sdk/secret_calls.h"
#include "client/sdk/secret_identifiers.h"
#include "client/sdk/server_accounts.h"

namespace apiclient {
struct RDPSigningCertificateResponse;
}  // namespace apiclient
namespace jose {
struct JSONWebKey;
}  // namespace jose

namespace client::sdk {

struct KubernetesCluster;
struct KubernetesCredentialResponse;
struct Project;
struct ProjectsFilter;
struct Server;
struct ServerFilter;

class TeamClient : public virtual ProxyCommandClient {
 public:
  // Hands a checked-out resource back (POST team path + "/checkin_resource",
  // both values sent as given; the answer's body is not read). Fails with
  // the generated client's error unchanged, the answer beside it when one
  // came.
  virtual errors::Result<std::shared_ptr<curlhttp::Response>> CheckinResource(
      const ctx::Context& c, const std::string& resource_id,
      const std::string& resource_type) const = 0;

  // Credentials for one cluster (POST team path +
  // "/kubernetes/clusters/<id>/credentials", the id one escaped segment).
  virtual errors::Result<KubernetesCredentialResponse> CreateKubernetesCredentials(
      const ctx::Context& c, std::string_view clusterID) const = 0;

  // Declared with their calls, in this order: CreateSecret, CreateSecretFolder,
  // DeleteSecret, DeleteSecretFolder, DescribeSecret, DescribeSecretFolder.

  // The team's gateway signing keys for key_id (empty when the answer has
  // none). Fails with the request's error or when a key does not read.
  virtual errors::Result<std::vector<jose::JSONWebKey>> GatewaySigningKeys(
      const ctx::Context& c, std::string_view key_id) const = 0;

  // Active Directory accounts (active_directory.cpp). The lookups by name
  // fail "domain name must be provided" / "account name must be provided",
  // "unable to find active directory domain: %v" / "... account: %v", or
  // "found %d matching domains" / "found %d matching active directory
  // accounts"; the generated client's errors come back unchanged.
  virtual errors::Result<apiclient::ActiveDirectoryAccountEndUserList> GetADAccount(
      const ctx::Context& c, const std::string& domain_id,
      const std::string& account_name) const = 0;
  virtual errors::Result<apiclient::ActiveDirectoryDomain> GetADDomain(
      const ctx::Context& c, const std::string& domain_name) const = 0;
  // The methods granting privilege (any, when not given).
  virtual errors::Result<std::vector<apiclient::UserAccessMethod>> ListADAccountUserAccessMethods(
      const ctx::Context& c, const std::string& domain_id, const std::string& account_id,
      const std::string* privilege) const = 0;
  // One answer page; nothing when the answer carries no list.
  virtual errors::Result<std::vector<apiclient::ActiveDirectoryAccountEndUserList>> ListADAccounts(
      const ctx::Context& c, const std::string& domain_id) const = 0;
  // The answer's list as received: nullopt when it carried none.
  virtual errors::Result<std::optional<std::vector<apiclient::ActiveDirectoryDomain>>>
  ListADDomains(const ctx::Context& c) const = 0;

  // Every checked-out resource of the user over every page (GET team path
  // + "/checked_out_resources", "resource_type" only when not empty,
  // "include_pending_checkin" only when true, the same filters and the next
  // link's "offset" on later pages). Fails with the first failed page's
  // error, the link check's, or "invalid offset"; nothing is kept then.
  virtual errors::Result<apiclient::ListAllCheckedOutResourcesByUserResponse>
  ListCheckedOutResourcesByUser(const ctx::Context& c, const std::string& resource_type,
                                bool include_pending_checkin) const = 0;

  // SaaS application service accounts (saas_accounts.cpp). The lookups
  // fail with their own not-found texts, ErrDuplicateApps or
  // ErrDuplicateAccounts, or the generated client's error unchanged.
  // The instance named exactly name (first answer page only; "app name must
  // be provided" when empty).
  virtual errors::Result<apiclient::SaasApplicationInstance> GetSaaSApplication(
      const ctx::Context& c, const std::string& name) const = 0;
  virtual errors::Result<apiclient::SaasApplicationInstance> GetSaaSApplicationByID(
      const ctx::Context& c, const std::string& instance_id) const = 0;
  // By account name or by user name (exactly one of them).
  virtual errors::Result<apiclient::ServiceAccountEndUser> GetSaaSAccount(
      const ctx::Context& c, const std::string& instance_id, const std::string& account_name,
      const std::string& username) const = 0;
  virtual errors::Result<apiclient::ServiceAccountEndUser> GetSaaSAccountByID(
      const ctx::Context& c, const std::string& instance_id,
      const std::string& account_id) const = 0;
  // Every page; a failed page drops what was collected.
  virtual errors::Result<std::vector<apiclient::SaasApplicationInstance>> ListSaaSApplications(
      const ctx::Context& c) const = 0;
  virtual errors::Result<std::vector<apiclient::ServiceAccountEndUser>> ListSaaSAccounts(
      const ctx::Context& c, const std::string& instance_id) const = 0;
  // The methods granting privilege (any, when empty).
  virtual errors::Result<std::vector<apiclient::UserAccessMethod>> ListSaaSAccountUserAccessMethods(
      const ctx::Context& c, const std::string& instance_id, const std::string& account_id,
      std::string_view privilege) const = 0;
  // The password, sealed to this client's own key and opened here.
  virtual errors::Result<std::string> RevealSaaSAccountSecret(
      const ctx::Context& c, const std::string& instance_id, const std::string& account_id,
      const apiclient::UserAccessMethod& method) const = 0;
  virtual errors::Status RotateSaaSAccountPassword(
      const ctx::Context& c, const std::string& instance_id, const std::string& account_id,
      const apiclient::UserAccessMethod& method) const = 0;
  // The new password is sealed to the team vault key before anything is
  // sent.
  virtual errors::Status UpdateSaaSAccountPassword(
      const ctx::Context& c, const std::string& instance_id, const std::string& account_id,
      const std::string& password, const apiclient::UserAccessMethod& method) const = 0;

  // The team's clusters (GET team path + "/kubernetes/clusters"; a JSON
  // array or the list envelope).
  virtual errors::Result<std::vector<KubernetesCluster>> ListKubernetesClusters(
      const ctx::Context& c) const = 0;

  // Vaulted server accounts (server_accounts.cpp). The server (host name
  // or id, white space trimmed; "server name must be provided" when
  // nothing is left) is resolved with its "local_server_account" access
  // methods; the result is the one server and, in answer order and without
  // repeats (dedupeUAMsByRules), its vaulted-password methods on it whose
  // identity is account_name (any, when empty). Fails "no resource found
  // matching %q", "no server found matching %q", ErrMultipleResources,
  // ErrMultipleServers, or with the resolution's error unchanged.
  struct ServerAccountMethods {
    apiclient::Server Server;
    std::vector<apiclient::UserAccessMethod> Methods;
  };
  virtual errors::Result<ServerAccountMethods> ListServerAccountUserAccessMethods(
      const ctx::Context& c, const std::string& server, const std::string& account_name) const = 0;
  // The same, keeping only the methods that grant the reveal.
  virtual errors::Result<ServerAccountMethods> ListRevealableServerAccountUserAccessMethods(
      const ctx::Context& c, const std::string& server, const std::string& account_name) const = 0;

  // The team's one RDP signing certificate. Fails with the generated
  // client's error, or "expected exactly one rdp signing certificate, got
  // <n>".
  virtual errors::Result<apiclient::RDPSigningCertificateResponse> RDPSigningCertificate(
      const ctx::Context& c) const = 0;

  // The team's active servers and those seen in the last 96 hours, for the
  // filter (sent with state ACTIVE, and count 100 when it has none). Fails
  // with the listing's error.
  virtual errors::Result<std::vector<std::shared_ptr<Server>>> RecentServers(
      const ctx::Context& c, const ServerFilter& filter) const = 0;

  // Vault secrets and folders (secret_calls.cpp). Every call but the
  // top-level list resolves its identifier first; see secret_calls.h for
  // the outcomes.
  // The top-level folders the user can see, over every page.
  virtual errors::Result<SecretItems> ListTopLevelSecretFoldersForUser(
      const ctx::Context& c) const = 0;
  // A folder's items, over every page; a refusal on any page drops them all.
  virtual errors::Result<SecretCall<SecretItems>> ListSecretFolderItems(
      const ctx::Context& c, const SecretFolderResolvable& folder) const = 0;
  virtual errors::Result<SecretCall<apiclient::Secret>> DescribeSecret(
      const ctx::Context& c, const SecretResolvable& secret) const = 0;
  virtual errors::Result<SecretCall<apiclient::SecretFolderResponse>> DescribeSecretFolder(
      const ctx::Context& c, const SecretFolderResolvable& folder) const = 0;
  // Asks for the values sealed to public_key, or, without one, to a fresh
  // RSA-2048 key whose private half comes back with the answer. The answer
  // is not opened here (see reveal_open.h).
  virtual errors::Result<SecretCall<RevealedSecret>> RevealSecret(
      const ctx::Context& c, const SecretResolvable& secret,
      const std::optional<apiclient::RawJSONWebKey>& public_key) const = 0;
  // Creates a secret in parent, its values sealed to the team vault key set.
  virtual errors::Result<SecretCall<apiclient::Secret>> CreateSecret(
      const ctx::Context& c, const SecretFolderResolvable& parent, const std::string& name,
      const std::string& description, const std::map<std::string, std::string>& values) const = 0;
  virtual errors::Result<SecretCall<apiclient::SecretFolderResponse>> CreateSecretFolder(
      const ctx::Context& c, const SecretFolderResolvable& parent, const std::string& name,
      const std::string& description) const = 0;
  // An empty name and no description keep the current ones; values, when
  // given, replace the whole stored set. The secret stays in its folder.
  virtual errors::Result<SecretCall<apiclient::Secret>> UpdateSecret(
      const ctx::Context& c, const SecretResolvable& secret, const std::string& name,
      const std::optional<std::string>& description,
      const std::optional<std::map<std::string, std::string>>& values) const = 0;
  virtual errors::Result<SecretCall<apiclient::SecretFolderResponse>> UpdateSecretFolder(
      const ctx::Context& c, const SecretFolderResolvable& folder, const std::string& name,
      const std::optional<std::string>& description) const = 0;
  virtual errors::Result<SecretCall<std::monostate>> DeleteSecret(
      const ctx::Context& c, const SecretResolvable& secret) const = 0;
  virtual errors::Result<SecretCall<std::monostate>> DeleteSecretFolder(
      const ctx::Context& c, const SecretFolderResolvable& folder) const = 0;

  // Asks the service to resolve a secret or folder named by id or by path
  // (POST team path + "/resolve_secret"). Nothing is cached: every call
  // resolves again. Fails with the generated client's error unchanged; a
  // refused resolve never carries access methods.
  virtual errors::Result<apiclient::ResolveSecretOrFolderResponse> ResolveSecretOrSecretFolder(
      const ctx::Context& c, const ResolvableSecretOrFolder& identifier) const = 0;

  // The account's password, sealed to this client's own key and opened
  // here; the method goes with its rule ids always written. Opening
  // failures come back unchanged.
  virtual errors::Result<std::string> RevealADAccountSecret(
      const ctx::Context& c, const std::string& domain_id, const std::string& account_id,
      const apiclient::UserAccessMethod& method) const = 0;
  // A server account's password under method (sent unchanged): fails "user
  // access method must be provided", "server account ID must be provided",
  // "failed to reveal server account password: %w", "failed to parse
  // password JWE: %w" or "failed to decrypt password: %w".
  virtual errors::Result<std::string> RevealServerAccountSecret(
      const ctx::Context& c, const std::string& server_account_id,
      const apiclient::UserAccessMethod* method) const = 0;

  // The projects that match the filter, page after page; a filter whose
  // Count is 0 gets 100. Fails, with no result, on any page's error.
  virtual errors::Result<std::vector<std::shared_ptr<Project>>> SearchProjects(
      const ctx::Context& c, ProjectsFilter& filter) const = 0;

  // Removes this device's enrolment from the team (POST team path +
  // "/client_unenroll"; the answer's body is not read).
  virtual errors::Status UnenrollClient(const ctx::Context& c) const = 0;

  // Declared with their calls, in this order: UpdateSecret,
  // UpdateSecretFolder.
};

}  // namespace client::sdk
