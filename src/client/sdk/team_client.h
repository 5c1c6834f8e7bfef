// The team-scoped view of the REST client: everything of the ProxyCommand
// view plus the vault, checkout, Kubernetes, project and server-listing
// calls of one team. Made by NewTeamClient (see forward_trust_client.h for
// how views are laid out).
#pragma once

#include "client/sdk/proxycommand_client.h"

namespace client::sdk {

class TeamClient : public virtual ProxyCommandClient {
 public:
  // Declared with their calls, in this order: CheckinResource,
  // CreateKubernetesCredentials, CreateSecret, CreateSecretFolder,
  // DeleteSecret, DeleteSecretFolder, DescribeSecret, DescribeSecretFolder,
  // GatewaySigningKeys, GetADAccount, GetADDomain, GetSaaSAccount,
  // GetSaaSAccountByID, GetSaaSApplication, GetSaaSApplicationByID,
  // ListADAccountUserAccessMethods, ListADAccounts, ListADDomains,
  // ListCheckedOutResourcesByUser, ListKubernetesClusters,
  // ListRevealableServerAccountUserAccessMethods,
  // ListSaaSAccountUserAccessMethods, ListSaaSAccounts, ListSaaSApplications,
  // ListSecretFolderItems, ListServerAccountUserAccessMethods,
  // ListTopLevelSecretFoldersForUser, RDPSigningCertificate, RecentServers,
  // ResolveSecretOrSecretFolder, RevealADAccountSecret,
  // RevealSaaSAccountSecret, RevealSecret, RevealServerAccountSecret,
  // RotateSaaSAccountPassword, SearchProjects, UnenrollClient,
  // UpdateSaaSAccountPassword, UpdateSecret, UpdateSecretFolder.
};

}  // namespace client::sdk
