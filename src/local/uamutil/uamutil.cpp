/*
 * Decides whether a chosen access method may be used as it stands and, if not, files one access
 * request or runs one MFA approval. Both record families are reduced to the same list of
 * conditions, so a single decision function, NextStep, serves the client records, the generated
 * records and secrets. For the two condition checks, the checkout state is judged first, then the
 * step is chosen, then the resource is named, and only then is anything sent. Filing a request
 * ends the attempt with an error even when the filing succeeds, because access is not granted yet.
 * The utility keeps nothing between calls except its context and its service client.
 */
#include "local/uamutil/uamutil.h"

#include <utility>

#include "client/sdk/errors.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "timestamp/timestamp.h"
#include "vdk/interaction/activities.h"

namespace local::uamutil {

VDK_DEFINE_SENTINEL(ErrUserAccessMethodMultipleAccessRequests,
                    "multiple access request options encountered, failed to process")

std::optional<CheckoutError> AsCheckoutError(const errors::Error& err) {
  // An empty error has nothing to search, so it answers none before the lookup.
  if (!err) return std::nullopt;
  if (auto c = errors::As<CheckoutError>(err)) return *c;
  return std::nullopt;
}

namespace detail {

// Tries the account details first, then a vaulted server account, and refuses everything else. An
// account id names its resource alone, so Identity stays empty for both account kinds; a server
// account needs the server id and the login name together, for example srv-7 with admin. Server
// details with an ssh-certificate credential, or secret details, end in the unsupported error.
errors::Result<ResourceRef> uamResourceTypeAndID(const apiclient::UserAccessMethod& m) {
  if (!m.Details) return errors::Fail(errors::Errorf(kDetailsNilFormat, m.Identity));
  const auto& d = *m.Details;
  if (d.UserAccessMethodActiveDirectoryAccountDetails) {
    return ResourceRef{std::string(client::sdk::kResourceTypeActiveDirectoryAccount),
                       d.UserAccessMethodActiveDirectoryAccountDetails->AccountId, ""};
  }
  if (d.UserAccessMethodServiceAccountDetails) {
    return ResourceRef{std::string(kResourceTypeServiceAccount),
                       d.UserAccessMethodServiceAccountDetails->AccountId, ""};
  }
  // The server details are dereferenced below without a test of their own, so this condition must
  // hold only for methods that carry them.
  if (IsVaultedServerAccountUAM(m)) {
    return ResourceRef{std::string(client::sdk::kResourceTypeServerAccountPasswordLogin),
                       d.UserAccessMethodServerDetails->GetServerId(), m.Identity};
  }
  return errors::Fail(errors::Errorf(kUnsupportedDetailsFormat, m.Identity));
}

// The cause is copied in as text and not wrapped, so callers cannot find the launcher's error with
// errors::Is or errors::As.
errors::Error getFormattedErrorForOpenURL(const errors::Error& err, std::string_view url) {
  // The launcher's error is only shown: what the user needs is the URL.
  return errors::New(text::Sprintf(kOpenURLFailedFormat, err.Message(), url));
}

// Statuses not listed here raise no objection, so an empty or newly introduced status lets the
// method through to its conditions. A new status that must block access has to be added here.
std::optional<errors::Error> CheckoutObjection(std::string_view status,
                                               const std::optional<timestamp::Time>& expires,
                                               std::string_view identity, bool generated) {
  if (status == kStatusCheckedOut) {
    // Without an expiry the checkout counts as current. An expiry one minute ago objects, one a
    // minute ahead does not.
    if (expires && *expires < timestamp::Now()) {
      return NewCheckoutErrorf(kCheckoutExpiredFormat, identity);
    }
    return std::nullopt;
  }
  // Unmanaged accounts and unrotated passwords block generated records alone; for a client record
  // the same two statuses fall through to no objection.
  if (status == kStatusUnavailable ||
      (generated && (status == kStatusUnmanaged || status == kStatusPasswordNotRotated))) {
    return NewCheckoutErrorf(kAccountUnavailableFormat, identity);
  }
  if (status == kStatusCheckedOutByOther) {
    return NewCheckoutErrorf(kCheckedOutByOtherFormat, identity);
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

// One condition as both record families present it.
struct Condition {
  // Type is compared with the MFA type only. An access request is recognised by a type id that is
  // not empty, whatever Type says.
  std::string Type;
  bool Met = false;
  std::string AccessRequestTypeID;
};

// A method without a condition list gives an empty vector, which NextStep reads as nothing to do.
std::vector<Condition> ConditionsOf(const client::sdk::UserAccessMethod& m) {
  std::vector<Condition> out;
  if (!m.Conditionals) return out;
  for (const auto& c : *m.Conditionals) {
    out.push_back({c.Type.Value(), c.ConditionIsMet, c.AccessRequestTypeID});
  }
  return out;
}

std::vector<Condition> ConditionsOf(const apiclient::UserAccessMethod& m) {
  std::vector<Condition> out;
  if (!m.Conditionals) return out;
  for (const auto& c : *m.Conditionals) {
    // An absent met flag reads as false, an absent type or type id as "".
    out.push_back({c.GetType().Value(), c.GetConditionIsMet(), c.GetAccessRequestTypeId()});
  }
  return out;
}

// The type ids of the unmet conditions that ask for an access request.
std::vector<std::string> UnmetAccessRequestTypeIDs(const std::vector<Condition>& conds) {
  // Ids are not merged: two unmet conditions with the same type id still count as two and make
  // NextStep refuse. A met condition never contributes its id.
  std::vector<std::string> ids;
  for (const auto& c : conds) {
    if (!c.Met && !c.AccessRequestTypeID.empty()) ids.push_back(c.AccessRequestTypeID);
  }
  return ids;
}

bool HasUnmetMFA(const std::vector<Condition>& conds) {
  for (const auto& c : conds) {
    if (!c.Met && c.Type == client::sdk::ConditionTypeMFA) return true;
  }
  return false;
}

// What the settling of conditions must do, decided before anything is sent.
enum class Step { kNone, kAccessRequest, kMFA };

// An access request takes precedence over MFA, and type_id is written only when kAccessRequest is
// returned. With an unmet gateway, an unmet request for art-1 and an unmet MFA, the ids are just
// art-1, so the result is kAccessRequest and the MFA condition is left alone. An unmet
// access_request condition with an empty type id yields kNone.
errors::Result<Step> NextStep(const std::vector<Condition>& conds, std::string* type_id) {
  auto ids = UnmetAccessRequestTypeIDs(conds);
  if (ids.size() > 1) return errors::Fail(ErrUserAccessMethodMultipleAccessRequests());
  if (ids.size() == 1) {
    *type_id = ids.front();
    return Step::kAccessRequest;
  }
  // Only the first unmet MFA condition is acted on; gateway conditions are
  // the connection's business.
  return HasUnmetMFA(conds) ? Step::kMFA : Step::kNone;
}

class uamUtils final : public UAMUtils {
 public:
  uamUtils(ctx::Context c, std::shared_ptr<const client::sdk::ProxyCommandClient> client)
      : ctx_(std::move(c)), proxyCommandClient_(std::move(client)) {}

  errors::Status CheckUserAccessMethodConditionals(const client::sdk::UserAccessMethod& m,
                                                   std::string_view resource_name,
                                                   const Launcher& launcher) override {
    // Captures m by reference and is called, if at all, inside Settle, so it must not outlive this
    // call.
    auto ref = [&]() -> errors::Result<detail::ResourceRef> {
      auto [type, identity] = m.GetResourceTypeAndIdentity();
      return detail::ResourceRef{std::move(type), m.ServerID, std::move(identity)};
    };
    // The false selects the looser checkout rules, and the empty braces mean that client records
    // send no request options.
    return Settle(detail::CheckoutObjection(m.ResourceStatus, m.CurrentUserCheckoutExpiresAt,
                                            m.Identity, false),
                  ConditionsOf(m), ref, m.RuleIDs, {}, resource_name, launcher);
  }

  errors::Status CheckUserAccessMethodConditionalsForGeneratedRecords(
      const apiclient::UserAccessMethod& m, std::string_view resource_name,
      const Launcher& launcher,
      const std::vector<client::sdk::AccessRequestOption>& opts) override {
    // Naming the resource can fail for generated records. Because Settle calls the lambda late, a
    // method without details still passes when it has no condition to settle.
    return Settle(
        detail::CheckoutObjection(m.ResourceStatus, m.CurrentUserCheckoutExpiresAt, m.Identity,
                                  true),
        ConditionsOf(m), [&] { return detail::uamResourceTypeAndID(m); }, m.RuleIds, opts,
        resource_name, launcher);
  }

  errors::Result<std::optional<client::sdk::UserAccessMethod>> SelectUserAccessMethod(
      client::sdk::Server server, const std::vector<client::sdk::UserAccessMethod>& methods,
      const vdk::interaction::UserAccessMethodFilter& filter) override {
    // An empty list is a success without a choice, whereas a list that the filter empties is an
    // error below. Callers can so tell a server without methods from one whose methods do not fit.
    if (methods.empty()) return std::nullopt;
    std::vector<client::sdk::UserAccessMethod> kept;
    for (const auto& m : methods) {
      if (!filter || filter(m)) kept.push_back(m);
    }
    if (kept.empty()) {
      return errors::Fail(errors::Errorf(kNoCompatibleMethodsFormat, server.Hostname));
    }
    // The user is offered the kept methods alone, so a position in the answer refers to the
    // filtered list and not to the caller's.
    auto chosen = vdk::interaction::SelectUserAccessMethodWithTimeout(ctx_, kept, server.Hostname);
    if (!chosen) return errors::Fail(chosen.error());
    // Neither the filter nor the question compares server ids, so a method listed for another
    // server is caught here, before the caller connects with it.
    if (chosen->ServerID != server.ID) {
      return errors::Fail(
          errors::Errorf(kServerIDMismatchFormat, RecordText(server), RecordText(*chosen)));
    }
    return std::optional<client::sdk::UserAccessMethod>(std::move(*chosen));
  }

  errors::Status SelectUserAccessMethodForSecret(
      const std::vector<apiclient::UserAccessMethod>& methods, std::string_view resource_name,
      const SecretScope& secret) override {
    // resource_name labels the question and is not used again; the request and its notice take
    // their names from the chosen method's details.
    auto chosen = SelectUserAccessMethodWithTimeoutForGeneratedRecords(methods, resource_name);
    if (!chosen) return errors::Fail(chosen.error());
    if (!*chosen) return {};
    const apiclient::UserAccessMethod& m = **chosen;
    // The request names the secret through the details; without any there
    // is nothing to name, so nothing may be filed.
    if (!m.Details) return errors::Fail(errors::Errorf(kDetailsNilFormat, m.Identity));
    std::string type_id;
    auto step = NextStep(ConditionsOf(m), &type_id);
    if (!step) return errors::Fail(step.error());
    if (*step == Step::kNone) return {};
    const auto& sd = m.Details->UserAccessMethodSecretDetails;
    std::string secret_id = sd ? sd->GetSecretId() : "";
    if (*step == Step::kAccessRequest) {
      auto id = proxyCommandClient_->AccessRequestForSecret(ctx_, secret_id, type_id,
                                                            secret.ResourceGroup.GetId(),
                                                            secret.Project.GetId(), m.RuleIds);
      // The notice shows the secret's own name, such as db-password, even if the question was
      // asked about prod/db.
      return Pending(std::move(id), sd ? sd->GetSecretName() : "");
    }
    // This method takes no launcher from its caller, so the approval page opens through the
    // process-wide one.
    return ApproveMFA(kResourceTypeSecret, m.Identity, secret_id, m.RuleIds,
                      *vdk::interaction::BrowserLauncher());
  }

  errors::Result<std::optional<apiclient::UserAccessMethod>>
  SelectUserAccessMethodWithTimeoutForGeneratedRecords(
      const std::vector<apiclient::UserAccessMethod>& methods,
      std::string_view resource_name) override {
    // Unlike SelectUserAccessMethod, this hands even an empty list to the interaction service and
    // leaves the outcome to it.
    auto chosen = vdk::interaction::SelectUserAccessMethodWithTimeoutForGeneratedRecords(
        ctx_, methods, resource_name);
    if (!chosen) return errors::Fail(chosen.error());
    return std::optional<apiclient::UserAccessMethod>(std::move(*chosen));
  }

 private:
  // The common settling of both record families: the checkout objection
  // first, then at most one access request or the first MFA condition. The
  // resource is named (ref_of) only when something is to be filed.
  template <class RefOf>
  errors::Status Settle(std::optional<errors::Error> objection, const std::vector<Condition>& conds,
                        const RefOf& ref_of,
                        const std::optional<std::vector<std::string>>& rule_ids,
                        const std::vector<client::sdk::AccessRequestOption>& opts,
                        std::string_view resource_name, const Launcher& launcher) {
    // The objection comes before the conditions so that no request or approval is created for an
    // account that cannot be used anyway.
    if (objection) return errors::Fail(*objection);
    std::string type_id;
    auto step = NextStep(conds, &type_id);
    if (!step) return errors::Fail(step.error());
    if (*step == Step::kNone) return {};
    // A resource that cannot be named fails here, before either kind of request is sent.
    errors::Result<detail::ResourceRef> ref = ref_of();
    if (!ref) return errors::Fail(ref.error());
    if (*step == Step::kAccessRequest) {
      return Pending(proxyCommandClient_->AccessRequest(ctx_, ref->ID, ref->Type, type_id,
                                                        ref->Identity, rule_ids, opts),
                     resource_name);
    }
    return ApproveMFA(ref->Type, ref->Identity, ref->ID, rule_ids, launcher);
  }

  // A record as its JSON form, which names every field; used where a
  // message shows whole records.
  template <class R>
  static std::string RecordText(const R& r) {
    // If the record cannot be marshalled, the marshalling error's text takes its place, so the
    // mismatch message can be built either way.
    auto text = r.MarshalJSON();
    return text ? *text : text.error().Message();
  }

  // After an access request was filed (or failed): tells the user and ends
  // the attempt with the pending ConditionalError.
  errors::Status Pending(errors::Result<std::string> id, std::string_view resource_name) {
    // The cause is wrapped with %w, so callers can still match the service's own error beneath the
    // added text. No notice is shown, since there is no request id to show.
    if (!id) {
      return errors::Fail(
          errors::Errorf("%s: %w", std::string(kErrorSendingAccessRequest), id.error()));
    }
    auto shown = vdk::interaction::Receive(ctx_, vdk::interaction::User()->ShowAccessRequestPending(
                                                     ctx_, *id, std::string(resource_name)));
    // Two failures are folded into one: the notice answered with an error, or the wait for its
    // answer failed.
    errors::Error failed = shown ? shown->Err : shown.error();
    // The request already exists at the service by now, so a notice that fails must not hide its
    // id from the caller; it is logged and the pending error is still returned.
    if (!failed.IsNil()) {
      slog::Default().Error(kPendingNoticeFailedLog, logfields::Error(failed));
    }
    client::sdk::ConditionalError pending;
    pending.Err = std::string(kAccessRequestSent);
    pending.AccessRequest.Status = std::string(client::sdk::kAccessRequestInProgress);
    pending.AccessRequest.AccessRequestID = *id;
    return errors::Fail(errors::Make(std::move(pending)));
  }

  errors::Status ApproveMFA(std::string_view resource_type, std::string_view identity,
                            std::string_view resource_id,
                            const std::optional<std::vector<std::string>>& rule_ids,
                            const Launcher& launcher) {
    // The approval has to exist first, because its answer supplies both the page to open and the
    // address to poll.
    auto approval = proxyCommandClient_->CreateMFAApproval(ctx_, resource_type, identity,
                                                           resource_id, rule_ids);
    if (!approval) return errors::Fail(approval.error());
    // Without an opened page nobody would complete the approval, so the wait is skipped and the
    // error carries the URL for the user to open by hand.
    if (auto opened = launcher.OpenURL(approval->RedirectURL); !opened) {
      return errors::Fail(
          detail::getFormattedErrorForOpenURL(opened.error(), approval->RedirectURL));
    }
    return proxyCommandClient_->WaitForMFAApproval(ctx_, approval->PollingURL);
  }

  ctx::Context ctx_;
  std::shared_ptr<const client::sdk::ProxyCommandClient> proxyCommandClient_;
};

}  // namespace

// The implementing class is local to this source file, so callers elsewhere obtain a utility
// through this function.
std::unique_ptr<UAMUtils> NewUAMUtils(
    ctx::Context c, std::shared_ptr<const client::sdk::ProxyCommandClient> client) {
  return std::make_unique<uamUtils>(std::move(c), std::move(client));
}

}  // namespace local::uamutil
