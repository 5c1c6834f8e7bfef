// The team-scoped view of the REST client: everything of the ProxyCommand
// view plus the vault, checkout, Kubernetes, project and server-listing
// calls of one team. Made by NewTeamClient (see forward_trust_client.h for
// how views are laid out).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/sdk/proxycommand_client.h"

namespace apiclient {
struct RDPSigningCertificateResponse;
struct ResolveSecretOrFolderResponse;
}  // namespace apiclient
namespace jose {
struct JSONWebKey;
}  // namespace jose

namespace client::sdk {

struct KubernetesCluster;
struct KubernetesCredentialResponse;
struct Project;
struct ProjectsFilter;
class ResolvableSecretOrFolder;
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

  // Declared with their calls, in this order: GetADAccount, GetADDomain, GetSaaSAccount,
  // GetSaaSAccountByID, GetSaaSApplication, GetSaaSApplicationByID,
  // ListADAccountUserAccessMethods, ListADAccounts, ListADDomains,
  // ListCheckedOutResourcesByUser.

  // The team's clusters (GET team path + "/kubernetes/clusters"; a JSON
  // array or the list envelope).
  virtual errors::Result<std::vector<KubernetesCluster>> ListKubernetesClusters(
      const ctx::Context& c) const = 0;

  // Declared with their calls, in this order:
  // ListRevealableServerAccountUserAccessMethods,
  // ListSaaSAccountUserAccessMethods, ListSaaSAccounts, ListSaaSApplications,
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

  // Asks the service to resolve a secret or folder named by id or by path
  // (POST team path + "/resolve_secret"). Nothing is cached: every call
  // resolves again. Fails with the generated client's error unchanged; a
  // refused resolve never carries access methods.
  virtual errors::Result<apiclient::ResolveSecretOrFolderResponse> ResolveSecretOrSecretFolder(
      const ctx::Context& c, const ResolvableSecretOrFolder& identifier) const = 0;

  // Declared with their calls, in this order: RevealADAccountSecret,
  // RevealSaaSAccountSecret, RevealSecret, RevealServerAccountSecret,
  // RotateSaaSAccountPassword.

  // The projects that match the filter, page after page; a filter whose
  // Count is 0 gets 100. Fails, with no result, on any page's error.
  virtual errors::Result<std::vector<std::shared_ptr<Project>>> SearchProjects(
      const ctx::Context& c, ProjectsFilter& filter) const = 0;

  // Removes this device's enrolment from the team (POST team path +
  // "/client_unenroll"; the answer's body is not read).
  virtual errors::Status UnenrollClient(const ctx::Context& c) const = 0;

  // Declared with their calls, in this order: UpdateSaaSAccountPassword,
  // UpdateSecret, UpdateSecretFolder.
};

}  // namespace client::sdk
