// The Active Directory account calls of the team client: lookups by name
// that refuse to choose among several matches, the account's access
// methods, and the reveal opened with the client's own key.
#include "apiclient/gen/active_directory_accounts_api.h"
#include "apiclient/vault.h"
#include "client/sdk/request.h"
#include "client/sdk/reveal_open.h"
#include "slog/slog.h"

namespace client::sdk {
namespace {

// The list as JSON text for a debug record; "" when it does not write.
template <class T>
std::string AsJSON(const std::vector<T>& list) {
  auto text = apiclient::Marshal(list);
  return text ? *text : "";
}

}  // namespace

errors::Result<apiclient::ActiveDirectoryDomain> remoteClient::GetADDomain(
    const ctx::Context& c, const std::string& domain_name) const {
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  if (domain_name.empty()) return errors::Fail(errors::New("domain name must be provided"));
  auto r = (*api)
               ->ActiveDirectoryAccountsAPI.ListActiveDirectoryDomains(c, teamName)
               .Domain(domain_name)
               .Execute();
  if (r.Err) return errors::Fail(r.Err);
  const auto& list = r.Result.GetList();
  if (list.empty()) {
    return errors::Fail(errors::Errorf("unable to find active directory domain: %v", domain_name));
  }
  if (list.size() > 1) {
    slog::Default().Debug("GetADDomain found multiple matching domains",
                          slog::String("adDomains", AsJSON(list)));
    return errors::Fail(errors::Errorf("found %d matching domains", list.size()));
  }
  return list[0];
}

errors::Result<apiclient::ActiveDirectoryAccountEndUserList> remoteClient::GetADAccount(
    const ctx::Context& c, const std::string& domain_id, const std::string& account_name) const {
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  if (account_name.empty()) return errors::Fail(errors::New("account name must be provided"));
  auto r =
      (*api)
          ->ActiveDirectoryAccountsAPI.ListActiveDirectoryAccountsEndUser(c, teamName, domain_id)
          .AccountName(account_name)
          .Execute();
  if (r.Err) return errors::Fail(r.Err);
  const auto& list = r.Result.GetList();
  if (list.empty()) {
    return errors::Fail(
        errors::Errorf("unable to find active directory account: %v", account_name));
  }
  if (list.size() > 1) {
    slog::Default().Debug("GetADAccount found multiple matching accounts",
                          slog::String("adAccounts", AsJSON(list)));
    return errors::Fail(errors::Errorf("found %d matching active directory accounts", list.size()));
  }
  return list[0];
}

errors::Result<std::optional<std::vector<apiclient::ActiveDirectoryDomain>>>
remoteClient::ListADDomains(const ctx::Context& c) const {
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  auto r = (*api)->ActiveDirectoryAccountsAPI.ListActiveDirectoryDomains(c, teamName).Execute();
  if (r.Err) return errors::Fail(r.Err);
  return std::move(r.Result.List);
}

errors::Result<std::vector<apiclient::ActiveDirectoryAccountEndUserList>>
remoteClient::ListADAccounts(const ctx::Context& c, const std::string& domain_id) const {
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  auto r =
      (*api)
          ->ActiveDirectoryAccountsAPI.ListActiveDirectoryAccountsEndUser(c, teamName, domain_id)
          .Execute();
  if (r.Err) return errors::Fail(r.Err);
  return r.Result.GetList();
}

errors::Result<std::vector<apiclient::UserAccessMethod>>
remoteClient::ListADAccountUserAccessMethods(const ctx::Context& c, const std::string& domain_id,
                                             const std::string& account_id,
                                             const std::string* privilege) const {
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  auto op = (*api)->ActiveDirectoryAccountsAPI.ListUAMForActiveDirectoryAccount(
      c, teamName, domain_id, account_id);
  if (privilege) op = op.PrivilegeType(*privilege);
  auto r = op.Execute();
  if (r.Err) return errors::Fail(r.Err);
  return r.Result.GetList();
}

errors::Result<std::string> remoteClient::RevealADAccountSecret(
    const ctx::Context& c, const std::string& domain_id, const std::string& account_id,
    const apiclient::UserAccessMethod& method) const {
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  if (!teamKey) {
    return errors::Fail(errors::New("this client has no key to receive a password with"));
  }
  auto key = teamKey->Get();
  if (!key) return errors::Fail(key.error());
  auto carried = apiclient::UserAccessMethodWithRuleIdsFrom(method);
  if (!carried) return errors::Fail(carried.error());
  apiclient::ActiveDirectoryAccountsRevealCredentialsRequest body;
  body.PublicKey = (*key)->publicKey;
  body.UserAccessMethod = std::move(*carried);
  auto r = (*api)
               ->ActiveDirectoryAccountsAPI
               .RevealActiveDirectoryAccountPassword(c, teamName, domain_id, account_id)
               .ActiveDirectoryAccountsRevealCredentialsRequest(std::move(body))
               .Execute();
  if (r.Err) return errors::Fail(r.Err);
  return OpenPassword(r.Result.GetPasswordJwe(), (*key)->privateKey, PasswordErrors::Unchanged);
}

}  // namespace client::sdk
