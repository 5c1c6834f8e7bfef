/*
 * Finds the vaulted password accounts of one server and reveals a password under a chosen access
 * method. ListServerAccountUserAccessMethods resolves the name to exactly one server, keeps the
 * methods that belong to it, and drops duplicates; the revealable listing narrows that same answer
 * further. RevealServerAccountSecret takes one method, sends it with the team client's public key,
 * and opens the sealed reply with the matching private key. Input that can be judged locally is
 * refused before a request goes out.
 */
#include "client/sdk/server_accounts.h"

#include <algorithm>
#include <set>

#include "apiclient/gen/server_accounts_api.h"
#include "apiclient/gen/servers_api.h"
#include "client/sdk/client.h"
#include "client/sdk/request.h"
#include "client/sdk/reveal_open.h"
#include "text/sprintf.h"
#include "text/strings.h"

namespace client::sdk {
namespace {

// What the resolution is asked for: vaulted local accounts only.
constexpr char kLocalServerAccount[] = "local_server_account";

// Puts ", " between the parts and none at the ends: {"a", "b"} gives "a, b", and an empty list
// gives "".
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

}  // namespace

std::string ErrMultipleResources::Error() const {
  std::vector<std::string> names;
  for (const auto& r : Resources) names.push_back(text::Sprintf("%q", r.GetName()));
  return text::Sprintf("resolving %q returned %d resources, expected exactly one (resources: %s)",
                       Name, Resources.size(), Join(names));
}

std::string ErrMultipleServers::Error() const {
  std::vector<std::string> options;
  for (const auto& s : Servers) options.push_back(text::Sprintf("%s (%s)", s.Id, s.Hostname));
  return text::Sprintf("%d servers match %q; use the server ID to pick one (options: %s)",
                       Servers.size(), Name, Join(options));
}

bool IsVaultedServerAccountUAM(const apiclient::UserAccessMethod& m) {
  if (!m.Details || !m.Details->UserAccessMethodServerDetails) return false;
  return m.AccessCredential == "encrypted-ssh-password" ||
         m.AccessCredential == "encrypted-rdp-password";
}

// An id that is present but empty counts as missing, so the details are still consulted. The "" at
// the end cannot match a server with a non-empty id in the listing's comparison.
std::string uamServerID(const apiclient::UserAccessMethod& m) {
  if (m.ServerId && !m.ServerId->empty()) return *m.ServerId;
  if (m.Details && m.Details->UserAccessMethodServerDetails) {
    return m.Details->UserAccessMethodServerDetails->GetServerId();
  }
  return "";
}

std::vector<apiclient::UserAccessMethod> dedupeUAMsByRules(
    const std::vector<apiclient::UserAccessMethod>& methods) {
  std::vector<apiclient::UserAccessMethod> out;
  std::set<std::string> seen;
  for (const auto& m : methods) {
    // NUL cannot occur in an identity or rule id the service hands out, so
    // the joined key cannot make two different sets look alike.
    std::string key = m.Identity;
    // Identity "root" with rules {"r2", "r1"} gives root, NUL, r1, NUL, r2, the same key as for
    // {"r1", "r2"}. Without the sort the two would count as different. Absent and empty rule lists
    // give the same key.
    key += '\0';
    std::vector<std::string> rules = m.RuleIds.value_or(std::vector<std::string>{});
    std::ranges::sort(rules);
    for (size_t i = 0; i < rules.size(); ++i) {
      if (i) key += '\0';
      key += rules[i];
    }
    // The insert reports true only for a key not met before, which is what keeps the first method
    // of each group and the input order.
    if (seen.insert(std::move(key)).second) out.push_back(m);
  }
  return out;
}

errors::Result<TeamClient::ServerAccountMethods> remoteClient::ListServerAccountUserAccessMethods(
    const ctx::Context& c, const std::string& server, const std::string& account_name) const {
  // The trimmed text is used from here on: in the request, as the key of the filter map and in the
  // errors. The filter must stay keyed by the very name that the request resolves.
  const std::string name(text::TrimSpace(server));
  if (name.empty()) return errors::Fail(errors::New("server name must be provided"));
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  auto body = apiclient::NewResolveResourceNamesRequest(std::vector<std::string>{name});
  body.SetClientFeatures(AllClientFeatures(c))
      .SetIncludeUserAccessMethods(true)
      .SetIncludePrivilegedUserAccessMethods(true)
      .SetCredentialType(kLocalServerAccount);
  // Without an account name no filter is sent, and the methods of every identity are wanted.
  if (!account_name.empty()) {
    apiclient::UserAccessMethodFilters filter;
    filter.SetIdentity(account_name);
    body.SetUserAccessMethodFilters(
        std::map<std::string, apiclient::UserAccessMethodFilters>{{name, std::move(filter)}});
  }
  auto r = (*api)->ServersAPI.ResolveResource(c).ResolveResourceNamesRequest(body).Execute();
  if (r.Err) return errors::Fail(r.Err);
  const auto& results = r.Result.GetResults();
  // The order of these checks matters: results[0] and servers[0] are read only once each list is
  // known to hold exactly one element. Several matches are an error and not a choice made here,
  // and the error carries the candidates for its message.
  if (results.empty()) return errors::Fail(errors::Errorf("no resource found matching %q", name));
  if (results.size() > 1) return errors::Fail(errors::Make(ErrMultipleResources{name, results}));
  const auto& servers = results[0].GetServers();
  if (servers.empty()) return errors::Fail(errors::Errorf("no server found matching %q", name));
  if (servers.size() > 1) return errors::Fail(errors::Make(ErrMultipleServers{name, servers}));
  ServerAccountMethods out{servers[0], {}};
  std::vector<apiclient::UserAccessMethod> kept;
  for (const auto& m : results[0].GetUserAccessMethods()) {
    // The service filters by identity too; the client does not rely on it.
    if (IsVaultedServerAccountUAM(m) && uamServerID(m) == out.Server.Id &&
        (account_name.empty() || m.Identity == account_name)) {
      kept.push_back(m);
    }
  }
  // Duplicates are dropped only after the filter. The key holds neither the server nor the
  // credential, so a method that the filter refuses could otherwise take the place of one that it
  // keeps.
  out.Methods = dedupeUAMsByRules(kept);
  return out;
}

errors::Result<TeamClient::ServerAccountMethods>
remoteClient::ListRevealableServerAccountUserAccessMethods(const ctx::Context& c,
                                                           const std::string& server,
                                                           const std::string& account_name) const {
  auto all = ListServerAccountUserAccessMethods(c, server, account_name);
  if (!all) return errors::Fail(all.error());
  // Narrows the listing in place. When no method grants the reveal, the result is still a success,
  // with the server set and Methods empty.
  std::erase_if(all->Methods, [](const auto& m) { return !HasRevealPasswordPrivilege(m); });
  return all;
}

errors::Result<std::string> remoteClient::RevealServerAccountSecret(
    const ctx::Context& c, const std::string& server_account_id,
    const apiclient::UserAccessMethod* method) const {
  if (method == nullptr) return errors::Fail(errors::New("user access method must be provided"));
  // Trimming serves only this test for a blank id; the id is sent as it was given.
  if (text::TrimSpace(server_account_id).empty()) {
    return errors::Fail(errors::New("server account ID must be provided"));
  }
  if (!teamKey) {
    return errors::Fail(
        errors::New("client key pair is not available to decrypt the revealed password"));
  }
  auto key = teamKey->Get();
  if (!key) return errors::Fail(key.error());
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  apiclient::ServerAccountsRevealCredentialsRequest body;
  // The service gets the public half only. The reply is opened below with the private half of the
  // same pair, so both must come from this one key value.
  body.PublicKey = (*key)->publicKey;
  body.UserAccessMethod = *method;
  auto r = (*api)
               ->ServerAccountsAPI.RevealServerAccountPassword(c, teamName, server_account_id)
               .Body(std::move(body))
               .Execute();
  if (r.Err) {
    return errors::Fail(errors::Errorf("failed to reveal server account password: %w", r.Err));
  }
  return OpenPassword(r.Result.GetPasswordJwe(), (*key)->privateKey, PasswordErrors::Wrapped);
}

}  // namespace client::sdk
