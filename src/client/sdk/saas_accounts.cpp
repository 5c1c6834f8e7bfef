/*
 * Looks up, lists and changes the service accounts of SaaS applications through the generated API
 * client. Each remoteClient method first gets that client from zdqClientFactory and gives up if
 * there is none, then sends its request and turns the answer's Err into its own failure. The two
 * full listings share AllPages, and the three password calls share SendWithMethod. A reveal sends
 * the public half of the team key and opens the answer with the private half; an update seals the
 * password before anything is sent to the account.
 */
#include "client/sdk/saas_accounts.h"

#include <optional>

#include "apiclient/gen/saas_app_accounts_api.h"
#include "apiclient/vault.h"
#include "client/sdk/pagination.h"
#include "client/sdk/request.h"
#include "client/sdk/reveal_open.h"
#include "text/sprintf.h"
#include "text/strings.h"

namespace client::sdk {
namespace {

// Entries are joined as they are, so an empty one shows as a gap: u1, an empty text and u3 give
// "u1, , u3".
std::string JoinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

// An answer of null: the service found nothing to return.
bool NoRecord(const std::shared_ptr<curlhttp::Response>& resp) {
  // Trimmed, so "null" followed by a line feed counts as well. Without a response there is nothing
  // to judge, and the answer is not taken for a missing record.
  return resp != nullptr && text::TrimSpace(resp->Body) == "null";
}

// Every entry of every page of a list operation: send makes the request,
// with the next page's offset after the first. Fails with "failed to list
// SaaS <what>: %w" for the first page, or "failed to paginate SaaS <what>:
// %w" around a later page's failure (that same text) or the paging's own.
template <class Item, class Send>
errors::Result<std::vector<Item>> AllPages(std::string_view what, const Send& send) {
  // No offset for the first page. Its failure returns at once, without the "paginate" text that
  // later pages get.
  auto first = send(std::nullopt);
  if (first.Err) return errors::Fail(errors::Errorf("failed to list SaaS %s: %w", what, first.Err));
  std::vector<Item> out = first.Result.GetList();
  // paginate starts from the first response and calls back with an offset for each further page.
  // The callback adds that page's entries to out and hands back its response, from which the next
  // step is found.
  auto st = paginate(
      AnswerOf(first.Response), [&](const std::string& offset) -> errors::Result<curlhttp::Response> {
        auto page = send(offset);
        if (page.Err) {
          return errors::Fail(errors::Errorf("failed to list SaaS %s: %w", what, page.Err));
        }
        for (const auto& item : page.Result.GetList()) out.push_back(item);
        return AnswerOf(page.Response);
      });
  // The entries gathered so far are dropped: a caller gets the whole list or an error, not a part.
  // If page two fails with "down", the text is "failed to paginate SaaS accounts: failed to list
  // SaaS accounts: down".
  if (!st) {
    return errors::Fail(errors::Errorf("failed to paginate SaaS %s: %w", what, st.error()));
  }
  return out;
}

// Sends op with body, the access method carried into it through its JSON
// (so "rule_ids" is always written). Fails only when the method does not
// carry over; the answer's own error is the caller's.
template <class Op, class Body>
auto SendWithMethod(const Op& op, Body body, const apiclient::UserAccessMethod& method)
    -> errors::Result<decltype(op.Execute())> {
  // Done before Execute, so a method that does not carry over sends no request. The result has two
  // layers: callers check the outer one for this failure, then Err inside it for the request's.
  auto carried = apiclient::UserAccessMethodWithRuleIdsFrom(method);
  if (!carried) return errors::Fail(carried.error());
  body.UserAccessMethod = std::move(*carried);
  return op.Body(std::move(body)).Execute();
}

}  // namespace

// For the name crm with ids i1 and i2 this reads: 2 app instances share the name "crm"; specify
// one via --app-instance-id (options: i1, i2).
std::string ErrDuplicateApps::Error() const {
  return text::Sprintf(
      "%d app instances share the name %q; specify one via --app-instance-id (options: %s)",
      IDs.size(), AppName, JoinComma(IDs));
}

// The count comes from IDs alone. Both lists are printed in the same order, so the first id and
// the first user name belong to one account.
std::string ErrDuplicateAccounts::Error() const {
  return text::Sprintf(
      "%d accounts share the name %q; use --account-id (options: %s) or --user-name (options: "
      "%s)",
      IDs.size(), AccountName, JoinComma(IDs), JoinComma(Usernames));
}

// Copies field by field into the type the listing uses, so lookups by id and by name return the
// same record type. A field not named here is dropped, and a new one has to be added by hand to
// get through.
apiclient::ServiceAccountEndUser saasServiceAccountEndUserFromResponse(
    const apiclient::SaasServiceAccountEndUser* answer) {
  apiclient::ServiceAccountEndUser out;
  if (answer == nullptr) return out;
  const auto& a = answer->Account;
  out.Account.Id = a.Id;
  out.Account.Name = a.Name;
  out.Account.Username = a.Username;
  out.Account.LcmSyncPossible = a.LcmSyncPossible;
  out.Account.AvailabilityStatus = a.AvailabilityStatus;
  out.Account.AccountStatus = a.AccountStatus;
  out.Account.AccountStatusDetail = a.AccountStatusDetail;
  // Created only when the answer has the section, so that a missing one stays missing and is not
  // turned into a record of defaults.
  if (answer->CheckoutDetails) {
    out.CheckoutDetails.emplace();
    out.CheckoutDetails->CheckoutEnabled = answer->CheckoutDetails->CheckoutEnabled;
    out.CheckoutDetails->CurrentUserCheckoutExpiresAt =
        answer->CheckoutDetails->CurrentUserCheckoutExpiresAt;
  }
  return out;
}

// The service does the matching by name; the code here only counts what came back. None is an
// error, one is the result, and several fail with their ids as ErrDuplicateApps.
errors::Result<apiclient::SaasApplicationInstance> remoteClient::GetSaaSApplication(
    const ctx::Context& c, const std::string& name) const {
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  // Checked after the client is made, so a client that cannot be made is reported first. No
  // request goes out for an empty name.
  if (name.empty()) return errors::Fail(errors::New("app name must be provided"));
  auto r = (*api)
               ->SaasAppAccountsAPI.ListSaasApplicationsAccessibleByUser(c, teamName)
               .AppInstanceName(name)
               .Execute();
  if (r.Err) return errors::Fail(r.Err);
  const auto& list = r.Result.GetList();
  if (list.empty()) {
    return errors::Fail(errors::Errorf("no SaaS application found with exact name %q", name));
  }
  if (list.size() == 1) return list[0];
  ErrDuplicateApps dup{name, {}};
  for (const auto& app : list) dup.IDs.push_back(app.GetAppInstanceId());
  // Kept as a typed error, so that a caller can get the ids back with errors::As instead of
  // reading the text.
  return errors::Fail(errors::Make(std::move(dup)));
}

errors::Result<apiclient::SaasApplicationInstance> remoteClient::GetSaaSApplicationByID(
    const ctx::Context& c, const std::string& instance_id) const {
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  auto r = (*api)
               ->SaasAppAccountsAPI.GetSaasApplicationAccessibleByUser(c, teamName, instance_id)
               .Execute();
  if (r.Err) return errors::Fail(r.Err);
  // The request succeeded here, so Err is empty. Without this check a null answer would be
  // returned as if it were an application.
  if (NoRecord(r.Response)) {
    return errors::Fail(errors::Errorf("no SaaS application found with ID %q", instance_id));
  }
  // A member of a local is not moved on return by itself; without std::move the record would be
  // copied.
  return std::move(r.Result);
}

errors::Result<apiclient::ServiceAccountEndUser> remoteClient::GetSaaSAccountByID(
    const ctx::Context& c, const std::string& instance_id, const std::string& account_id) const {
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  auto r = (*api)
               ->SaasAppAccountsAPI
               .GetSaaSApplicationServiceAccountEndUser(c, teamName, instance_id, account_id)
               .Execute();
  if (r.Err) return errors::Fail(r.Err);
  if (NoRecord(r.Response)) {
    return errors::Fail(errors::Errorf("no SaaS account found with ID %q", account_id));
  }
  // The single-account call answers with a wider type than the listing, so the record is narrowed
  // to the listing's.
  return saasServiceAccountEndUserFromResponse(&r.Result);
}

// Finds an account by exactly one of two selectors, the account name or the user name; both empty
// or both set fail before any request.
errors::Result<apiclient::ServiceAccountEndUser> remoteClient::GetSaaSAccount(
    const ctx::Context& c, const std::string& instance_id, const std::string& account_name,
    const std::string& username) const {
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  if (account_name.empty() && username.empty()) {
    return errors::Fail(errors::New("--account-name or --user-name must be provided"));
  }
  if (!account_name.empty() && !username.empty()) {
    return errors::Fail(errors::New("--account-name and --user-name are mutually exclusive"));
  }
  auto op = (*api)->SaasAppAccountsAPI.ListSaaSApplicationServiceAccountsEndUser(c, teamName,
                                                                                 instance_id);
  const bool by_name = !account_name.empty();
  // The builder's call returns the changed operation, so the result has to be assigned back.
  op = by_name ? op.AccountName(account_name) : op.Username(username);
  auto r = op.Execute();
  if (r.Err) return errors::Fail(r.Err);
  const auto& list = r.Result.GetList();
  if (list.size() == 1) return list[0];
  if (list.empty()) {
    return errors::Fail(errors::Errorf("no SaaS account found with exact %s %q",
                                       by_name ? "account name" : "username",
                                       by_name ? account_name : username));
  }
  // Account names may repeat, user names are not expected to. Several matches for a user name are
  // therefore reported as unexpected, with no options to pick from.
  if (!by_name) {
    return errors::Fail(
        errors::Errorf("unexpected: multiple accounts returned for username %q", username));
  }
  // The id and the user name of an account are added together, so equal positions in the two lists
  // mean the same account.
  ErrDuplicateAccounts dup{account_name, {}, {}};
  for (const auto& a : list) {
    dup.IDs.push_back(a.GetAccount().GetId());
    dup.Usernames.push_back(a.GetAccount().GetUsername());
  }
  return errors::Fail(errors::Make(std::move(dup)));
}

errors::Result<std::vector<apiclient::SaasApplicationInstance>> remoteClient::ListSaaSApplications(
    const ctx::Context& c) const {
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  // A reference into the client that api holds; api outlives the AllPages call that uses it
  // through the callback.
  const auto& saas = (*api)->SaasAppAccountsAPI;
  return AllPages<apiclient::SaasApplicationInstance>(
      "applications", [&](const std::optional<std::string>& offset) {
        auto op = saas.ListSaasApplicationsAccessibleByUser(c, teamName);
        return (offset ? op.Offset(*offset) : op).Execute();
      });
}

errors::Result<std::vector<apiclient::ServiceAccountEndUser>> remoteClient::ListSaaSAccounts(
    const ctx::Context& c, const std::string& instance_id) const {
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  const auto& saas = (*api)->SaasAppAccountsAPI;
  return AllPages<apiclient::ServiceAccountEndUser>(
      "accounts", [&](const std::optional<std::string>& offset) {
        auto op = saas.ListSaaSApplicationServiceAccountsEndUser(c, teamName, instance_id);
        // The first call comes without an offset and sends the plain listing request; later ones
        // add the offset that the paging found.
        return (offset ? op.Offset(*offset) : op).Execute();
      });
}

errors::Result<std::vector<apiclient::UserAccessMethod>>
remoteClient::ListSaaSAccountUserAccessMethods(const ctx::Context& c,
                                               const std::string& instance_id,
                                               const std::string& account_id,
                                               std::string_view privilege) const {
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  auto op = (*api)->SaasAppAccountsAPI.ListUAMForSaaSApplicationAccount(c, teamName, instance_id,
                                                                        account_id);
  // An empty privilege sends no filter, which differs from sending an empty one: the request then
  // has no privilege_type at all.
  if (!privilege.empty()) op = op.PrivilegeType(std::string(privilege));
  auto r = op.Execute();
  if (r.Err) return errors::Fail(r.Err);
  return r.Result.GetList();
}

errors::Result<std::string> remoteClient::RevealSaaSAccountSecret(
    const ctx::Context& c, const std::string& instance_id, const std::string& account_id,
    const apiclient::UserAccessMethod& method) const {
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  // The service seals the password to a key of ours, so without a team key the answer could not be
  // opened. This fails before the request is made.
  if (!teamKey) {
    return errors::Fail(errors::New("this client has no key to receive a password with"));
  }
  auto key = teamKey->Get();
  if (!key) return errors::Fail(key.error());
  apiclient::ServiceAccountsRevealCredentialsRequest body;
  // Both halves come from the one Get above, so the key that opens the answer matches the one sent
  // with the request.
  body.PublicKey = (*key)->publicKey;
  auto r = SendWithMethod(
      (*api)->SaasAppAccountsAPI.RevealSaasAppAccountPassword(c, teamName, instance_id, account_id),
      std::move(body), method);
  // Two checks for two layers: this one is the access method that did not carry over, returned as
  // it is, and the next is the service's refusal, which gets its own text.
  if (!r) return errors::Fail(r.error());
  if (r->Err) {
    return errors::Fail(errors::Errorf("failed to reveal SaaS account password: %w", r->Err));
  }
  return OpenPassword(r->Result.GetPasswordJwe(), (*key)->privateKey, PasswordErrors::Wrapped);
}

errors::Status remoteClient::RotateSaaSAccountPassword(
    const ctx::Context& c, const std::string& instance_id, const std::string& account_id,
    const apiclient::UserAccessMethod& method) const {
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  // The body is otherwise empty: the method is the only thing sent. The new password is not
  // returned; a caller that needs it has to reveal it.
  auto r = SendWithMethod(
      (*api)->SaasAppAccountsAPI.SaasAppAccountRotatePassword(c, teamName, instance_id, account_id),
      apiclient::ServiceAccountsRotateCredentialsRequest{}, method);
  if (!r) return errors::Fail(r.error());
  if (r->Err) {
    return errors::Fail(errors::Errorf("failed to rotate SaaS account password: %w", r->Err));
  }
  return {};
}

errors::Status remoteClient::UpdateSaaSAccountPassword(
    const ctx::Context& c, const std::string& instance_id, const std::string& account_id,
    const std::string& password, const apiclient::UserAccessMethod& method) const {
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  // Sealed first: nothing goes out while the password cannot be protected.
  auto sealed = (*api)->Encrypt(password);
  if (!sealed) {
    return errors::Fail(errors::Errorf("failed to encrypt password: %w", sealed.error()));
  }
  // Encrypt may succeed with an empty payload; stopped here, so that no empty password_jwe is
  // sent.
  if (sealed->Payload.empty()) {
    return errors::Fail(errors::New("failed to encrypt password: JWE payload is empty"));
  }
  apiclient::ServiceAccountsUpdateCredentialsRequest body;
  // Only the sealed form enters the request; the password itself is not put into the body.
  body.PasswordJwe = std::move(sealed->Payload);
  auto r = SendWithMethod(
      (*api)->SaasAppAccountsAPI.UpdateSaasAppAccountPassword(c, teamName, instance_id, account_id),
      std::move(body), method);
  if (!r) return errors::Fail(r.error());
  if (r->Err) {
    return errors::Fail(errors::Errorf("failed to update SaaS account password: %w", r->Err));
  }
  return {};
}

}  // namespace client::sdk
