#include "vdk/ad_accounts.h"

#include "client/sdk/jsonrecord.h"
#include "client/sdk/saas_accounts.h"
#include "text/fold.h"
#include "text/sprintf.h"
#include "utils/utils.h"
#include "vdk/interaction/activities.h"
#include "vdk/printer/printer.h"
#include "vdk/saas_accounts.h"
#include "vdk/vdkui.h"

namespace vdk {

using client::sdk::Field;

constexpr apiclient::FieldDesc kActiveDirectoryAccountFields[] = {
    Field<&activeDirectoryAccount::Id>("id"),
    Field<&activeDirectoryAccount::Account>("account"),
    Field<&activeDirectoryAccount::AccountType>("account_type"),
    Field<&activeDirectoryAccount::AvailabilityStatus>("availability_status"),
    Field<&activeDirectoryAccount::Password>("password"),
};
VDK_RECORD_DESCRIPTOR_IN_ORDER(activeDirectoryAccount, kActiveDirectoryAccountFields)

namespace {

// The row of an account as the listing or the reveal shows it.
activeDirectoryAccount Row(const apiclient::ActiveDirectoryAccountEndUserList& entry,
                           std::string password) {
  const auto& a = entry.GetAccount();
  return {a.GetId(), a.GetUsername(), a.GetAccountType().Value(), a.GetAvailabilityStatus().Value(),
          std::move(password)};
}

// The domain named domain_name, whose id is then put in request paths.
errors::Result<apiclient::ActiveDirectoryDomain> Domain(const ctx::Context& c,
                                                        const client::sdk::TeamClient& tc,
                                                        const std::string& domain_name) {
  auto domain = tc.GetADDomain(c, domain_name);
  if (!domain) return errors::Fail(domain.error());
  if (auto s = requireAnswerID(domain->Id, "domain", domain_name); !s) {
    return errors::Fail(s.error());
  }
  return domain;
}

}  // namespace

std::string normalizeAccountName(std::string_view account, std::string_view domain) {
  if (const size_t first = account.find('\\'); first != std::string_view::npos) {
    const std::string_view prefix = account.substr(0, first);
    std::string_view user = account.substr(first + 1);
    user = user.substr(0, user.find('\\'));
    return text::Sprintf("%s@%s", user, text::EqualFold(prefix, domain) ? prefix : domain);
  }
  if (account.find('@') != std::string_view::npos) return std::string(account);
  return text::Sprintf("%s@%s", account, domain);
}

errors::Status checkPasswordAvailable(const apiclient::ActiveDirectoryAccountEndUserList& entry) {
  if (!entry.Account || !entry.Account->Username) {
    return errors::Fail(
        errors::New("unable to reveal password, account information not available"));
  }
  const auto& detail = entry.Account->AccountStatusDetail;
  return utils::CheckAccountStatusDetail(detail ? &detail->Value() : nullptr,
                                         *entry.Account->Username);
}

errors::Status adRevealFn(const ctx::Context& c, cli::Context& cc,
                          const client::sdk::TeamClient& tc, local::uamutil::UAMUtils& uam,
                          const std::string& account, const std::string& domain_name) {
  auto domain = Domain(c, tc, domain_name);
  if (!domain) return errors::Fail(domain.error());
  auto entry = tc.GetADAccount(c, domain->Id, account);
  if (!entry) return errors::Fail(entry.error());
  if (auto s = checkPasswordAvailable(*entry); !s) return s;
  const std::string account_id = entry->GetAccount().GetId();
  if (auto s = requireAnswerID(account_id, "account", account); !s) return s;

  const std::string privilege(client::sdk::kPrivilegeRevealPassword);
  auto methods = tc.ListADAccountUserAccessMethods(c, domain->Id, account_id, &privilege);
  if (!methods) return errors::Fail(methods.error());
  if (methods->empty())
    return errors::Failf("no user access methods found with privilege %q", privilege);
  // Even a single method goes through the choice: without a terminal it is
  // taken only when its conditions are all met.
  auto chosen = uam.SelectUserAccessMethodWithTimeoutForGeneratedRecords(*methods, domain->Domain);
  if (!chosen) return errors::Fail(chosen.error());
  if (!chosen->has_value()) return errors::Failf("no user access method selected");
  local::browserlauncher::DefaultBrowserLauncher launcher;
  if (auto s = uam.CheckUserAccessMethodConditionalsForGeneratedRecords(**chosen, domain->Domain,
                                                                        launcher, {});
      !s) {
    return errors::Failf("access conditions not met: %w", s.error());
  }
  auto password = tc.RevealADAccountSecret(c, domain->Id, account_id, **chosen);
  if (!password) return errors::Fail(password.error());
  // Read again, so the row shows the state the reveal left (a checkout).
  auto fresh = tc.GetADAccount(c, domain->Id, account);
  if (!fresh) return errors::Fail(fresh.error());
  std::vector<activeDirectoryAccount> rows{Row(*fresh, std::move(*password))};
  return printer::Printer::New(&cc,
                               {"password", "account", "account_type", "availability_status", "id"})
      .Print(rows);
}

errors::Status listADAccountsFn(const ctx::Context& c, cli::Context& cc,
                                const client::sdk::TeamClient& tc, const std::string& domain_name) {
  auto domain = Domain(c, tc, domain_name);
  if (!domain) return errors::Fail(domain.error());
  auto entries = tc.ListADAccounts(c, domain->Id);
  if (!entries) return errors::Fail(entries.error());
  std::vector<activeDirectoryAccount> rows;
  for (const auto& e : *entries) rows.push_back(Row(e, ""));
  return printer::Printer::New(&cc, {"account", "account_type", "availability_status", "id"})
      .Print(rows);
}

errors::Status listADDomainsFn(const ctx::Context& c, cli::Context& cc,
                               const client::sdk::TeamClient& tc) {
  auto domains = tc.ListADDomains(c);
  if (!domains) return errors::Fail(domains.error());
  return printer::Printer::New(&cc, {"domain", "status", "id"}).Print(*domains);
}

errors::Status revealHelper(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  if (!cc.Args().empty()) return errors::Failf("reveal does not take arguments");
  const std::string account = cc.String("ad-account");
  const std::string domain = cc.String("domain");
  if (account.empty()) return errors::Failf("reveal requires an Active Directory account");
  if (domain.empty()) return errors::Failf("reveal requires a domain");
  const std::string name = normalizeAccountName(account, domain);
  auto tc = ui.TeamClient(/*allow_forwarding=*/true);
  if (!tc) return errors::Fail(tc.error());
  auto uam = local::uamutil::NewUAMUtils(c, *tc);
  return adRevealFn(c, cc, **tc, *uam, name, domain);
}

errors::Status listADAccountsHelper(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  if (!cc.Args().empty()) return errors::Failf("list-accounts does not take arguments");
  const std::string domain = cc.String("domain");
  if (domain.empty()) return errors::Failf("list-accounts requires a domain");
  auto tc = ui.TeamClient(/*allow_forwarding=*/true);
  if (!tc) return errors::Fail(tc.error());
  return listADAccountsFn(c, cc, **tc, domain);
}

errors::Status listADDomainsHelper(const ctx::Context& c, cli::Context& cc) {
  vdkui ui(c, cc);
  if (!cc.Args().empty()) return errors::Failf("list-domains does not take arguments");
  auto tc = ui.TeamClient(/*allow_forwarding=*/true);
  if (!tc) return errors::Fail(tc.error());
  return listADDomainsFn(c, cc, **tc);
}

}  // namespace vdk
