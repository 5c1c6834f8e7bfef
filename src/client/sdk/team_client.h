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

#include "client/sdk/proxycommand_client.h"
#include "client/sdk/saas_accounts.h"
#include "client/sdk/secret_calls.h"
#include "client/sdk/secret_identifiers.h"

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
  // Declared with its call: CheckinResource.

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

  // Declared with their calls, in this order: GetADAccount, GetADDomain,
  // ListADAccountUserAccessMethods, ListADAccounts, ListADDomains,
  // ListCheckedOutResourcesByUser.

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

  // Declared with their calls, in this order:
  // ListRevealableServerAccountUserAccessMethods,
  // ListSecretFolderItems, ListServerAccountUserAccessMethods,
  // ListTopLevelSecretFoldersForUser.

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

  // Declared with their calls, in this order: RevealADAccountSecret,
  // RevealSecret, RevealServerAccountSecret.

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
