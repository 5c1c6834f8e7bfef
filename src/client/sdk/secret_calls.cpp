/*
 * Runs the team client's secret and folder operations through the generated API client. Apart from
 * the top-level listing, an operation starts in Prepare, which gets a client, looks up the
 * caller's identifier and checks the ids that the request path is then built from. Outcome sorts
 * the answer into a value, a refusal with its access methods, or the error itself. The two
 * listings pass their pages through EmptyBodyIsEmptyPage and FollowPages, and secret values go
 * through SealValues before they are put into a body. The order matters: nothing is sealed, and no
 * operation is sent, until the lookup has given usable ids.
 */
#include "client/sdk/secret_calls.h"

#include <nlohmann/json.hpp>

#include "apiclient/codec.h"
#include "apiclient/gen/secrets_api.h"
#include "apiclient/undecoded.h"
#include "apiclient/vault.h"
#include "client/sdk/connection_info.h"
#include "client/sdk/pagination.h"
#include "client/sdk/request.h"
#include "jose/jose.h"
#include "text/strings.h"

namespace client::sdk {
namespace {

using Resolved = apiclient::ResolveSecretOrFolderResponse;

// An empty id would build another path (an empty secret id turns a reveal
// into a create), so an answer missing one is refused before any request.
errors::Status RequireID(std::string_view id, std::string_view kind, const Resolved& r) {
  // A default Status is success. The error quotes the resolved name, not the identifier the caller
  // gave: an item named db without an id gives: the service gave no secret id for "db".
  if (!id.empty()) return {};
  return errors::Fail(errors::Errorf("the service gave no %s id for %q", kind, r.GetName()));
}

// Checks from the outermost id inward and stops at the first gap, so an answer lacking both group
// and project is reported for the group. Only the last check uses the caller's kind in its
// message.
errors::Status RequireIDs(const Resolved& r, std::string_view kind) {
  if (auto st = RequireID(r.GetResourceGroup().GetId(), "resource group", r); !st) return st;
  if (auto st = RequireID(r.GetProject().GetId(), "project", r); !st) return st;
  return RequireID(r.GetId(), kind, r);
}

// What a call holds once its item is known. The calls below keep a reference into resolved, so
// their Prepared has to stay alive and unmoved until the request is built.
struct Prepared {
  std::shared_ptr<apiclient::APIClient> api;
  Resolved resolved;
};

// The common start of every call: the generated client, then the lookup.
errors::Result<Prepared> Prepare(const remoteClient& rc, const ctx::Context& c,
                                 const ResolvableSecretOrFolder& id, std::string_view kind) {
  // The client comes first, so a failure to get one ends the call before the lookup.
  auto api = rc.zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  auto resolved = rc.ResolveSecretOrSecretFolder(c, id);
  if (!resolved) return errors::Fail(resolved.error());
  // kind serves the error text only. The creates pass "parent folder", because the ids checked
  // here are then the parent's and not those of the new item.
  if (auto st = RequireIDs(*resolved, kind); !st) return errors::Fail(st.error());
  return Prepared{std::move(*api), std::move(*resolved)};
}

// Maps an operation's result to the three outcomes.
template <class Forbidden, class T, class V = T>
errors::Result<SecretCall<V>> Outcome(apiclient::OpResult<T> res, Resolved resolved) {
  // Forbidden is the operation's own refusal type, T the decoded answer and V what the caller
  // receives. Where V differs from T, Value keeps its default even on success, so the folder
  // listing and the reveal come here only with an error and fill in Value themselves otherwise.
  SecretCall<V> out;
  if (res.Err) {
    // Being a 403 is not enough: when the answer cannot be read as Forbidden there is no refusal,
    // and the original error goes back unchanged.
    auto refusal = apiclient::Refusal<Forbidden>(res.Response, res.Err);
    if (!refusal) return errors::Fail(res.Err);
    out.Refused = true;
    // An empty list and a missing one stay apart. A body of {"list":[]} sets Methods to an empty
    // vector, while {} leaves Methods unset; both count as refused.
    if (auto [list, present] = refusal->GetListOk(); present && list) out.Methods = *list;
  } else if constexpr (std::is_same_v<T, V>) {
    out.Value = std::move(res.Result);
  }
  // Set for a refusal as well as for a success, so the caller can still tell which item was meant.
  out.Resolved = std::move(resolved);
  return out;
}

// For operations that answer without a value. Wrapping the result as a monostate one sends it
// through the same refusal rule as the others.
template <class Forbidden>
errors::Result<SecretCall<std::monostate>> Outcome(apiclient::CallResult res, Resolved resolved) {
  return Outcome<Forbidden, std::monostate>(
      apiclient::OpResult<std::monostate>{{}, std::move(res.Response), std::move(res.Err)},
      std::move(resolved));
}

// The values as the JSON object the vault stores, sealed to the team vault
// key set; no values seal the JSON literal null.
errors::Result<apiclient::EncryptedString> SealValues(
    apiclient::APIClient& api, const std::optional<std::map<std::string, std::string>>& values) {
  // A present but empty map becomes {} and not null, so "no values given" and "an empty set of
  // values" differ in what is sealed.
  nlohmann::json j = nullptr;
  if (values) j = *values;
  // Compact output with non-ASCII text left as it is; the map's order sorts the keys. Values must
  // be valid UTF-8: the strict handler makes dump throw on other bytes instead of replacing or
  // dropping them.
  return api.Encrypt(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
}

// A list answer without a body reads as an empty page, as one of null
// does; its links still lead on to the next page. The client returns no
// answer for a body that does not decode, so the answer is taken from its
// error.
template <class Page>
apiclient::OpResult<Page> EmptyBodyIsEmptyPage(apiclient::OpResult<Page> r) {
  // A success, or an error that already has its response, passes through untouched. The latter
  // matters for refusals, which Outcome reads from that response.
  if (!r.Err || r.Response) return r;
  auto undecoded = errors::As<apiclient::UndecodedAnswer>(r.Err);
  if (!undecoded || !undecoded->Response) return r;
  const curlhttp::Response& resp = *undecoded->Response;
  // Both tests are needed. A 2xx body of " \n" counts as an empty page, while a 2xx body of "{"
  // keeps its decoding error and any other status stays a failure.
  if (resp.StatusCode >= 200 && resp.StatusCode < 300 && text::TrimSpace(resp.Body).empty()) {
    r.Err = errors::Error();
    r.Result = Page{};
    // Without the response the page loop would have nothing to find the next page by.
    r.Response = undecoded->Response;
  }
  return r;
}

// A call's page loop: first is the first page's answer; fetch sends the
// same operation for an offset and returns its answer or the refusal's
// outcome (held in refused).
template <class Page>
errors::Status FollowPages(const std::shared_ptr<curlhttp::Response>& first,
                           const std::function<apiclient::OpResult<Page>(const std::string&)>& send,
                           const std::function<void(Page&&)>& take,
                           std::optional<apiclient::OpResult<Page>>& refused_or_failed) {
  // Only the pages after the first reach take, so the caller must have collected the first page's
  // items already. A missing response is replaced by a default one.
  return paginate(first ? *first : curlhttp::Response{},
                  [&](const std::string& offset) -> errors::Result<curlhttp::Response> {
                    auto page = send(offset);
                    if (page.Err) {
                      // Copied before page is moved away, as the error is needed twice. paginate
                      // hands back only an error, so the whole answer is kept aside for a caller
                      // that must tell a refusal from a plain failure.
                      errors::Error err = page.Err;
                      refused_or_failed = std::move(page);
                      return errors::Fail(err);
                    }
                    auto resp = page.Response ? *page.Response : curlhttp::Response{};
                    take(std::move(page.Result));
                    return resp;
                  });
}

// An empty name means "keep the current one", so an update cannot ask for an empty name.
std::string NameOr(const std::string& given, const std::string& current) {
  return given.empty() ? current : given;
}

// Here an empty string is a real value: "" blanks the description, and only nullopt keeps the one
// from the lookup.
std::string DescriptionOr(const std::optional<std::string>& given, const Resolved& r) {
  return given ? *given : r.GetDescription();
}

}  // namespace

// Takes the list by value so that a page loop can move its growing list in and out again without
// copying the items already held.
SecretItems appendSecretOrFolderSearchResults(
    SecretItems items, const std::vector<apiclient::SecretOrFolderSearchResponse>& found) {
  items.reserve(items.size() + found.size());
  for (const auto& f : found) {
    // Copied field by field, so a field added to the search result type reaches callers only if it
    // is added here too.
    apiclient::SecretOrFolderListResponse item;
    item.Id = f.Id;
    item.Name = f.Name;
    item.Description = f.Description;
    item.Path = f.Path;
    item.Type = f.Type;
    item.ResourceGroup = f.ResourceGroup;
    item.Project = f.Project;
    items.push_back(std::move(item));
  }
  return items;
}

// There is no item to look up and no refusal outcome: an error on any page is the call's error,
// and the items of earlier pages are dropped.
errors::Result<SecretItems> remoteClient::ListTopLevelSecretFoldersForUser(
    const ctx::Context& c) const {
  auto api = zdqClientFactory(c);
  if (!api) return errors::Fail(api.error());
  const auto& secrets = (*api)->SecretsAPI;
  auto first =
      EmptyBodyIsEmptyPage(secrets.ListTopLevelSecretFoldersForUser(c, teamName).Execute());
  if (first.Err) return errors::Fail(first.Err);
  SecretItems items = appendSecretOrFolderSearchResults({}, first.Result.GetList());
  // FollowPages needs a place for a failed answer; the status alone decides here, since this
  // listing does not report refusals as data.
  std::optional<apiclient::OpResult<apiclient::ListTopLevelSecretFoldersForUserResponse>> failed;
  auto st = FollowPages<apiclient::ListTopLevelSecretFoldersForUserResponse>(
      first.Response,
      [&](const std::string& offset) {
        return EmptyBodyIsEmptyPage(
            secrets.ListTopLevelSecretFoldersForUser(c, teamName).Offset(offset).Execute());
      },
      [&](apiclient::ListTopLevelSecretFoldersForUserResponse&& page) {
        items = appendSecretOrFolderSearchResults(std::move(items), page.GetList());
      },
      failed);
  if (!st) return errors::Fail(st.error());
  return items;
}

// One lookup serves all the pages. A partial list is not returned: a refusal on a later page gives
// Refused with an empty Value.
errors::Result<SecretCall<SecretItems>> remoteClient::ListSecretFolderItems(
    const ctx::Context& c, const SecretFolderResolvable& folder) const {
  using Forbidden = apiclient::ListSecretFolderItemsForbiddenResponse;
  using Page = apiclient::ListSecretFolderItemsResponse;
  auto p = Prepare(*this, c, folder, "folder");
  if (!p) return errors::Fail(p.error());
  const auto& r = p->resolved;
  // The first request passes nullopt, which leaves the offset parameter out altogether.
  auto send = [&](const std::optional<std::string>& offset) {
    auto op = p->api->SecretsAPI.ListSecretFolderItems(c, teamName, r.GetResourceGroup().GetId(),
                                                       r.GetProject().GetId(), r.GetId());
    if (offset) op = op.Offset(*offset);
    return EmptyBodyIsEmptyPage(op.Execute());
  };
  auto first = send(std::nullopt);
  if (first.Err) return Outcome<Forbidden, Page, SecretItems>(std::move(first), r);
  SecretItems items = first.Result.GetList();
  std::optional<apiclient::OpResult<Page>> failed;
  auto st = FollowPages<Page>(
      first.Response, [&](const std::string& offset) { return send(offset); },
      [&](Page&& page) {
        for (const auto& item : page.GetList()) items.push_back(item);
      },
      failed);
  // Has to come before the check of st. A failed page sets both, and only the kept answer can
  // still become a refusal; st is set alone when the paging itself goes wrong, for instance on a
  // link with an invalid offset.
  if (failed) return Outcome<Forbidden, Page, SecretItems>(std::move(*failed), r);
  if (!st) return errors::Fail(st.error());
  SecretCall<SecretItems> out;
  out.Value = std::move(items);
  // Empties what r refers to, so r must not be read after this.
  out.Resolved = std::move(p->resolved);
  return out;
}

// The plain shape of a call: prepare, send, let Outcome sort the answer. The lookup is copied, as
// Outcome takes it by value and r is only a const reference.
errors::Result<SecretCall<apiclient::Secret>> remoteClient::DescribeSecret(
    const ctx::Context& c, const SecretResolvable& secret) const {
  auto p = Prepare(*this, c, secret, "secret");
  if (!p) return errors::Fail(p.error());
  const auto& r = p->resolved;
  return Outcome<apiclient::GetSecretForbiddenResponse>(
      p->api->SecretsAPI
          .GetSecret(c, teamName, r.GetResourceGroup().GetId(), r.GetProject().GetId(), r.GetId())
          .Execute(),
      r);
}

// The refusal type has to be the one that belongs to the operation sent, because Outcome reads the
// refusal as that type.
errors::Result<SecretCall<apiclient::SecretFolderResponse>> remoteClient::DescribeSecretFolder(
    const ctx::Context& c, const SecretFolderResolvable& folder) const {
  auto p = Prepare(*this, c, folder, "folder");
  if (!p) return errors::Fail(p.error());
  const auto& r = p->resolved;
  return Outcome<apiclient::GetSecretFolderForbiddenResponse>(
      p->api->SecretsAPI
          .GetSecretFolder(c, teamName, r.GetResourceGroup().GetId(), r.GetProject().GetId(),
                           r.GetId())
          .Execute(),
      r);
}

// Asks for the secret sealed to a public key. With the caller's key the result has no private key,
// and opening it is up to the caller; otherwise a pair is obtained here and its private half is
// returned beside the answer.
errors::Result<SecretCall<RevealedSecret>> remoteClient::RevealSecret(
    const ctx::Context& c, const SecretResolvable& secret,
    const std::optional<apiclient::RawJSONWebKey>& public_key) const {
  auto p = Prepare(*this, c, secret, "secret");
  if (!p) return errors::Fail(p.error());
  const auto& r = p->resolved;
  std::optional<keyutil::Key> private_key;
  apiclient::RawJSONWebKey pub;
  if (public_key) {
    pub = *public_key;
  } else {
    // Only reached after the lookup succeeded, so a failed lookup needs no key.
    auto made = getClientKey(jose::kRSAOAEP256);
    if (!made) return errors::Fail(made.error());
    private_key = std::move(made->Private);
    pub = std::move(made->Public);
  }
  auto res = p->api->SecretsAPI
                 .RevealSecret(c, teamName, r.GetResourceGroup().GetId(), r.GetProject().GetId(),
                               r.GetId())
                 .SecretRevealRequest(apiclient::SecretRevealRequest{}.SetPublicKey(pub))
                 .Execute();
  // A refusal drops the key pair obtained above; a repeated call asks for another.
  if (res.Err) {
    return Outcome<apiclient::RevealSecretForbiddenResponse, apiclient::SecretRevealResponse,
                   RevealedSecret>(std::move(res), r);
  }
  SecretCall<RevealedSecret> out;
  // Nothing else here keeps the private key, so the answer could not be opened if it were left
  // out.
  out.Value = RevealedSecret{std::move(res.Result), std::move(private_key)};
  out.Resolved = r;
  return out;
}

// r is the parent folder: its group and project ids form the path, and its own id goes into the
// body.
errors::Result<SecretCall<apiclient::Secret>> remoteClient::CreateSecret(
    const ctx::Context& c, const SecretFolderResolvable& parent, const std::string& name,
    const std::string& description, const std::map<std::string, std::string>& values) const {
  auto p = Prepare(*this, c, parent, "parent folder");
  if (!p) return errors::Fail(p.error());
  const auto& r = p->resolved;
  // The map turns into an optional that is set, so a secret created without values seals {} and
  // not null.
  auto sealed = SealValues(*p->api, values);
  if (!sealed) return errors::Fail(sealed.error());
  auto body = apiclient::NewSecretCreateOrUpdateRequestWithDefaults()
                  .SetName(name)
                  .SetDescription(description)
                  .SetParentFolderId(r.GetId())
                  .SetSecretJwe(sealed->Payload);
  return Outcome<apiclient::CreateSecretForbiddenResponse>(
      p->api->SecretsAPI
          .CreateSecret(c, teamName, r.GetResourceGroup().GetId(), r.GetProject().GetId())
          .SecretCreateOrUpdateRequest(std::move(body))
          .Execute(),
      r);
}

// Folders hold no values, so this needs no key set and nothing is sealed.
errors::Result<SecretCall<apiclient::SecretFolderResponse>> remoteClient::CreateSecretFolder(
    const ctx::Context& c, const SecretFolderResolvable& parent, const std::string& name,
    const std::string& description) const {
  auto p = Prepare(*this, c, parent, "parent folder");
  if (!p) return errors::Fail(p.error());
  const auto& r = p->resolved;
  auto body = apiclient::NewSecretFolderCreateRequest(name)
                  .SetDescription(description)
                  .SetParentFolderId(r.GetId());
  return Outcome<apiclient::CreateSecretFolderForbiddenResponse>(
      p->api->SecretsAPI
          .CreateSecretFolder(c, teamName, r.GetResourceGroup().GetId(), r.GetProject().GetId())
          .SecretFolderCreateRequest(std::move(body))
          .Execute(),
      r);
}

// The body carries name, description and parent even if just one of them changes; what the caller
// left out is filled in from the lookup.
errors::Result<SecretCall<apiclient::Secret>> remoteClient::UpdateSecret(
    const ctx::Context& c, const SecretResolvable& secret, const std::string& name,
    const std::optional<std::string>& description,
    const std::optional<std::map<std::string, std::string>>& values) const {
  auto p = Prepare(*this, c, secret, "secret");
  if (!p) return errors::Fail(p.error());
  const auto& r = p->resolved;
  // Sealed first, values or not: an update fails early when the team vault
  // key set cannot be had.
  auto sealed = SealValues(*p->api, values);
  if (!sealed) return errors::Fail(sealed.error());
  const auto& path = r.GetPath();
  // Must precede the call of back(), which is undefined on an empty vector.
  if (path.empty()) {
    return errors::Fail(errors::Errorf("the service gave no parent folder for %q", r.GetName()));
  }
  if (auto st = RequireID(path.back().GetId(), "parent folder", r); !st) {
    return errors::Fail(st.error());
  }
  // The last path entry is the direct parent: for a path of t1 then f1, the body names f1, so the
  // secret stays in its folder.
  auto body = apiclient::NewSecretCreateOrUpdateRequestWithDefaults()
                  .SetParentFolderId(path.back().GetId())
                  .SetName(NameOr(name, r.GetName()))
                  .SetDescription(DescriptionOr(description, r));
  // Without values the sealed null is discarded and the field left out of the body.
  if (values) body.SetSecretJwe(sealed->Payload);
  return Outcome<apiclient::UpdateSecretForbiddenResponse>(
      p->api->SecretsAPI
          .UpdateSecret(c, teamName, r.GetResourceGroup().GetId(), r.GetProject().GetId(),
                        r.GetId())
          .SecretCreateOrUpdateRequest(std::move(body))
          .Execute(),
      r);
}

// Sends no parent id, so unlike UpdateSecret it does not depend on the lookup's path.
errors::Result<SecretCall<apiclient::SecretFolderResponse>> remoteClient::UpdateSecretFolder(
    const ctx::Context& c, const SecretFolderResolvable& folder, const std::string& name,
    const std::optional<std::string>& description) const {
  auto p = Prepare(*this, c, folder, "folder");
  if (!p) return errors::Fail(p.error());
  const auto& r = p->resolved;
  auto body = apiclient::NewSecretFolderUpdateRequestWithDefaults()
                  .SetName(NameOr(name, r.GetName()))
                  .SetDescription(DescriptionOr(description, r));
  return Outcome<apiclient::UpdateSecretFolderForbiddenResponse>(
      p->api->SecretsAPI
          .UpdateSecretFolder(c, teamName, r.GetResourceGroup().GetId(), r.GetProject().GetId(),
                              r.GetId())
          .SecretFolderUpdateRequest(std::move(body))
          .Execute(),
      r);
}

// There is no answer to hand back: success is an unset Refused, and Resolved still describes what
// was deleted.
errors::Result<SecretCall<std::monostate>> remoteClient::DeleteSecret(
    const ctx::Context& c, const SecretResolvable& secret) const {
  auto p = Prepare(*this, c, secret, "secret");
  if (!p) return errors::Fail(p.error());
  const auto& r = p->resolved;
  return Outcome<apiclient::DeleteSecretForbiddenResponse>(
      p->api->SecretsAPI
          .DeleteSecret(c, teamName, r.GetResourceGroup().GetId(), r.GetProject().GetId(),
                        r.GetId())
          .Execute(),
      r);
}

// The folder's items are not looked at before the request goes out; whether the folder may be
// deleted is for the service to decide.
errors::Result<SecretCall<std::monostate>> remoteClient::DeleteSecretFolder(
    const ctx::Context& c, const SecretFolderResolvable& folder) const {
  auto p = Prepare(*this, c, folder, "folder");
  if (!p) return errors::Fail(p.error());
  const auto& r = p->resolved;
  return Outcome<apiclient::DeleteSecretFolderForbiddenResponse>(
      p->api->SecretsAPI
          .DeleteSecretFolder(c, teamName, r.GetResourceGroup().GetId(), r.GetProject().GetId(),
                              r.GetId())
          .Execute(),
      r);
}

}  // namespace client::sdk
