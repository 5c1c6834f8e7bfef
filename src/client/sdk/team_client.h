// The team-scoped view of the REST client: everything of the ProxyCommand
// view plus the vault, checkout, Kubernetes, project and server-listing
// calls of one team. Made by NewTeamClient (see forward_trust_client.h for
// how views are laid out).
#pragma once

#include "client/sdk/proxycommand_client.h"

namespace apiclient {
struct RDPSigningCertificateResponse;
}  // namespace apiclient
namespace jose {
struct JSONWebKey;
}  // namespace jose

namespace client::sdk {

class TeamClient : public virtual ProxyCommandClient {
 public:
  // Declared with their calls, in this order: CheckinResource,
  // CreateKubernetesCredentials, CreateSecret, CreateSecretFolder,
  // DeleteSecret, DeleteSecretFolder, DescribeSecret, DescribeSecretFolder.

  // The team's gateway signing keys for key_id (empty when the answer has
  // none). Fails with the request's error or when a key does not read.
  virtual errors::Result<std::vector<jose::JSONWebKey>> GatewaySigningKeys(
      const ctx::Context& c, std::string_view key_id) const = 0;

  // Declared with their calls, in this order: GetADAccount, GetADDomain, GetSaaSAccount,
  // GetSaaSAccountByID, GetSaaSApplication, GetSaaSApplicationByID,
  // ListADAccountUserAccessMethods, ListADAccounts, ListADDomains,
  // ListCheckedOutResourcesByUser, ListKubernetesClusters,
  // ListRevealableServerAccountUserAccessMethods,
  // ListSaaSAccountUserAccessMethods, ListSaaSAccounts, ListSaaSApplications,
  // ListSecretFolderItems, ListServerAccountUserAccessMethods,
  // ListTopLevelSecretFoldersForUser.

  // The team's one RDP signing certificate. Fails with the generated
  // client's error, or "expected exactly one rdp signing certificate, got
  // <n>".
  virtual errors::Result<apiclient::RDPSigningCertificateResponse> RDPSigningCertificate(
      const ctx::Context& c) const = 0;

  // Declared with their calls, in this order: RecentServers,
  // ResolveSecretOrSecretFolder, RevealADAccountSecret,
  // RevealSaaSAccountSecret, RevealSecret, RevealServerAccountSecret,
  // RotateSaaSAccountPassword, SearchProjects, UnenrollClient,
  // UpdateSaaSAccountPassword, UpdateSecret, UpdateSecretFolder.
};

}  // namespace client::sdk
