// The command table's vault, checkout, Kubernetes and workload families.
// Each family's flag lists are built once here; every subcommand takes its
// own copy, so extra flags of one never show on another.
#include "vdk/ad_accounts.h"
#include "vdk/app.h"
#include "vdk/checkout_resources.h"
#include "vdk/commands.h"
#include "vdk/flag/flag.h"
#include "vdk/saas_accounts.h"
#include "vdk/secrets_cmd.h"
#include "vdk/server_accounts.h"
#include "vdk/table_internal.h"
#include "vdk/workload_cmd.h"
#include "xclient/app/app.h"

namespace vdk {
namespace detail {
namespace {

namespace flag = vdk::flag;
using Flags = std::vector<cli::Flag>;

// list, then the output set.
Flags WithOutput(Flags list) {
  // Works on its own copy of list, so a caller can pass the same named base several times, as
  // SecretsCommands does, and get independent results.
  for (cli::Flag& f : flag::OutputFlags()) list.push_back(std::move(f));
  return list;
}

// Returns the flags of list followed by those of extra and changes neither argument at the caller.
// Nothing filters out duplicates, so extra must not repeat a flag that list already holds.
Flags Plus(Flags list, const Flags& extra) {
  list.insert(list.end(), extra.begin(), extra.end());
  return list;
}

// Bodies that always fail: the Kubernetes configuration is printed and
// removed by the desktop app, not here.
errors::Status NotImplemented(const ctx::Context&, cli::Context&) {
  return errors::Fail(xclient::app::ErrNotImplemented());
}

// The flags narrow with the scope of the command: reveal needs an account and a domain,
// list-accounts a domain, and list-domains only the team. Each takes the output set as well.
std::vector<cli::Command> AdCommands() {
  const Flags reveal = WithOutput({flag::ADAccount(), flag::ADDomain(), flag::Team()});
  const Flags accounts = WithOutput({flag::ADDomain(), flag::Team()});
  const Flags domains = WithOutput({flag::Team()});
  return {Leaf("reveal", "Reveal Active Directory Account Secret", reveal, "reveal", revealHelper),
          Leaf("list-accounts", "List Active Directory Accounts for a Domain", accounts,
               "list-accounts", listADAccountsHelper),
          Leaf("list-domains", "List Active Directory Domains", domains, "list-domains",
               listADDomainsHelper)};
}

std::vector<cli::Command> ServerAccountCommands() {
  const Flags reveal = WithOutput({flag::ServerAccountServer(), flag::ServerAccountName(),
                                   flag::ServerAccountPasswordOnly(), flag::Team()});
  // Without the account name and password-only flags of reveal: listing covers the accounts of a
  // server and shows no passwords.
  const Flags list = WithOutput({flag::ServerAccountServer(), flag::Team()});
  return {
      Leaf("reveal", "Reveal the password of a server's vaulted local account", reveal, "reveal",
           ServerAccountsRevealCmd),
      Leaf("list", "List vaulted server local accounts, and whether you can reveal their password",
           list, "list", ServerAccountsListCmd)};
}

// Builds the flag lists in layers: base is common to all subcommands, secret and folder add the
// flags that identify an existing item plus the output set, and each Leaf adds what only it needs.
std::vector<cli::Command> SecretsCommands() {
  const Flags base = {
      flag::Team(),
      flag::Instance(),
      flag::ConfigFile(),
      flag::ResourceGroup(),
      {.Name = "project", .Usage = "The name of a project", .Kind = cli::FlagKind::kRepeatable}};
  // Carries no flags that identify a secret or folder. List and the two create commands start from
  // it and add their own: create, for instance, takes a path and a name but no secret ID, while
  // the commands built on secret accept all three.
  const Flags secrets = WithOutput(base);
  const Flags secret =
      WithOutput(Plus(base, {flag::SecretPath(), flag::SecretName(), flag::SecretID()}));
  const Flags folder = WithOutput(
      Plus(base, {flag::SecretFolderPath(), flag::SecretFolderName(), flag::SecretFolderID()}));
  // Gives the braced check lists below a parameter type to convert to. An initializer_list only
  // refers to an array that lives until the end of the calling expression, so checks needed when
  // the command runs later have to be copied out of it by then.
  const auto S = [](std::initializer_list<SecretsCheck> checks, SecretsBody body) {
    return SecretsCommand(checks, std::move(body));
  };
  // The checks must fit the flags: secretCheck goes with the lists built on secret,
  // secretFolderCheck with those built on folder, and secretCreateCheck with both create commands.
  // keyValueCheck is added for create and update-secret, the two that take both a key and a value;
  // reveal takes a key alone and goes without it.
  return {
      Leaf("list", "List secrets",
           Plus(secrets, {flag::SecretFolderID(), flag::SecretFolderPath()}), "list",
           S({secretsListCheck}, secretFolderListFn)),
      Leaf("describe", "Describe a secret", secret, "describe",
           S({secretCheck}, secretsDescribeFn)),
      Leaf("describe-folder", "Describe a secret folder", folder, "describe-folder",
           S({secretFolderCheck}, secretFoldersDescribeFn)),
      Leaf("reveal", "Reveal a secret", Plus(secret, {flag::SecretKey()}), "reveal",
           S({secretCheck}, secretRevealFn)),
      Leaf("create-folder", "Create a secret folder",
           Plus(secrets, {flag::SecretFolderPath(), flag::SecretFolderName(),
                          flag::ParentFolderID(), flag::SecretDescription()}),
           "create-folder", S({secretCreateCheck}, secretFolderCreateFn)),
      Leaf("create", "Create a secret",
           Plus(secrets, {flag::SecretPath(), flag::SecretName(), flag::ParentFolderID(),
                          flag::SecretDescription(), flag::SecretKey(), flag::SecretValue()}),
           "create", S({keyValueCheck, secretCreateCheck}, secretCreateFn)),
      Leaf("update-secret",
           "Update a secret's values. All key value pairs will be removed and replaced with the "
           "provided keys and values. To update a secret's name or description, use "
           "update-secret-metadata",
           Plus(secret, {flag::SecretKey(), flag::SecretValue()}), "update-secret",
           S({keyValueCheck, secretCheck}, secretUpdateFn)),
      Leaf("update-secret-metadata",
           "Update a secret's name or description. To update a secret's values, use update-secret",
           Plus(secret, {flag::SecretNewName(), flag::SecretDescription()}),
           "update-secret-metadata", S({secretCheck}, secretUpdateMDFn)),
      Leaf("update-folder-metadata", "Update a secret folder's name or description",
           Plus(folder, {flag::SecretFolderNewName(), flag::SecretDescription()}), "update-folder",
           S({secretFolderCheck}, secretFolderUpdateFn)),
      Leaf("delete", "Delete a secret", Plus(secret, {flag::Force()}), "delete",
           S({secretCheck}, secretDeleteFn)),
      Leaf("delete-folder", "Delete a secret folder", Plus(folder, {flag::Force()}),
           "delete-folder", S({secretFolderCheck}, secretFolderDeleteFn)),
  };
}

std::vector<cli::Command> SaasCommands() {
  // The flags that single out one service account by application and account. Reveal, rotate and
  // update share them; list-accounts takes only the two application flags, since it has no account
  // to name yet.
  const Flags account = {flag::SaaSAppName(), flag::SaaSAppInstanceID(), flag::SaaSAccountName(),
                         flag::SaaSAccountID(), flag::SaaSAccountUsername()};
  // Only reveal and the two list commands take the output set; rotate and update change a password
  // and offer no choice of format.
  return {
      Leaf("reveal", "Reveal SaaS service account password",
           WithOutput(Plus(account, {flag::Team()})), "reveal", SaasRevealCmd),
      Leaf("rotate", "Rotate SaaS service account password", Plus(account, {flag::Team()}),
           "rotate", SaasRotateCmd),
      Leaf("update", "Update SaaS service account password",
           Plus(account, {flag::SaaSNewPassword(), flag::Team()}), "update", SaasUpdateCmd),
      Leaf("list-apps", "List SaaS applications accessible to the current user",
           WithOutput({flag::Team()}), "list-apps", SaasListAppsCmd),
      Leaf("list-accounts", "List service accounts for a SaaS application",
           WithOutput({flag::SaaSAppName(), flag::SaaSAppInstanceID(), flag::Team()}),
           "list-accounts", SaasListAccountsCmd),
  };
}

cli::Command KubernetesCommand() {
  // One definition copied into remove, update and list-clusters, so all three agree on the default
  // file and the environment variable. defaultKubeconfig() runs while the table is being built, so
  // at every start of the app and not just for Kubernetes commands.
  cli::Flag kubeconfig_file{.Name = "filename",
                            .Usage = "Name of the file to update (optional)",
                            .Value = defaultKubeconfig(),
                            .EnvVar = "VDK_KUBECONFIG"};
  // A cluster can be named by its UUID or by its key, through two separate flags. Nothing in the
  // table makes them exclusive, so that choice is left to K8sAuthenticateFn.
  cli::Command authenticate =
      Leaf("authenticate", "Generate client authentication material (for use in kubeconfig)",
           {flag::Team(), Text("cluster-id", "Specify a Kubernetes cluster by its UUID"),
            Text("cluster-key", "Specify a Kubernetes cluster by its cluster key")},
           "k8s-authenticate", K8sAuthenticateFn);
  authenticate.Aliases = {"auth"};
  cli::Command kubeconfig =
      Leaf("kubeconfig", "Display a kubeconfig for your current account and team", {flag::Team()},
           "k8s-kubeconfig", NotImplemented);
  // kubeconfig has a body of its own next to these subcommands. Calling it bare, or with remove,
  // ends in NotImplemented; update is the one with a working body here.
  kubeconfig.Subcommands = {
      Leaf("remove", "Remove changes related to the current team/account from your kubeconfig",
           {flag::Team(), kubeconfig_file}, "k8s-kubeconfig-update", NotImplemented),
      Leaf("update", "Update your kubeconfig", {flag::Team(), kubeconfig_file},
           "k8s-kubeconfig-update", K8sKubeconfigUpdateFn),
  };
  // The braced list copies authenticate and kubeconfig, so their aliases and subcommands must be
  // complete by now.
  cli::Command k8s =
      Parent("kubernetes", "Kubernetes related commands",
             {authenticate, kubeconfig,
              Leaf("list-clusters", "List available Kubernetes clusters",
                   {flag::Team(), flag::Output(), flag::Columns(),
                    Switch("skip-kubeconfig", "Don't update kubeconfig with listed clusters"),
                    kubeconfig_file, flag::RawOutput()},
                   "k8s-list-clusters", K8sListClustersFn)});
  // A second name for the user only. Commands looks this entry up as "kubernetes", so renaming the
  // command means changing the list there too.
  k8s.ShortName = "k8s";
  return k8s;
}

// A workload proves its identity through one of several flags: a JWT, an API key or AWS, the last
// with an optional profile. The table accepts them side by side; AllowedFlagCombinations names the
// groupings.
cli::Command WorkloadCommand() {
  cli::Command authenticate =
      Leaf("authenticate", "Authenticate to a workload connection",
           {flag::WorkloadTeam(), flag::WorkloadConnectionName(), flag::WorkloadRoleHint(),
            flag::WorkloadIdentityJWT(), flag::WorkloadIdentityAPIKey(),
            flag::WorkloadIdentityAWS(), flag::WorkloadIdentityAWSProfile()},
           "authenticate", workloadAuthenticate);
  authenticate.ShortName = "auth";
  cli::Command workload = Parent("workload", "Manage workloads", {authenticate});
  workload.ShortName = "wl";
  return workload;
}

}  // namespace

// Commands searches this list after its own pool and picks entries by name. A new family therefore
// needs its name in Commands as well, and a name already used in the pool would hide the one here.
std::vector<cli::Command> VaultCommands() {
  return {
      Parent("ad", "View Active Directory Account and Domain access", AdCommands()),
      Parent("server-accounts", "View and reveal vaulted server local account passwords",
             ServerAccountCommands()),
      Parent("secrets", "Manage secrets", SecretsCommands()),
      Parent("saas", "View SaaS Application Service Account access", SaasCommands()),
      Leaf("checkin", "Check in a resource",
           {flag::Team(), flag::Instance(), flag::CheckinResourceID(), flag::CheckinResourceType()},
           "checkin", checkinResourceHelper),
      Leaf("list-checked-out-resources", "List checked out resources",
           {flag::Team(), flag::Instance(), flag::Output(), flag::CheckoutResourceType(),
            flag::IncludePendingCheckin(), flag::RawOutput()},
           "list-checked-out", listCheckedOutFn),
      KubernetesCommand(),
      WorkloadCommand(),
  };
}

}  // namespace detail

// Three entries for four flag names, because the two AWS names share one string joined by "|". The
// vector is built on the first call and kept until the program ends, so callers may hold on to the
// reference.
const std::vector<std::string>& AllowedFlagCombinations() {
  static const std::vector<std::string> v{"jwt-env", "api-key-env", "aws|aws-profile"};
  return v;
}

}  // namespace vdk
