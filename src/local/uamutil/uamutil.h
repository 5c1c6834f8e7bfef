// Choosing a user access method and settling its conditions before a
// connection or vault operation asks the service for access: the checkout
// state of the account behind the method, an access request when one is
// required, and an MFA approval completed in the browser. Works on the
// client's own access-method records (the SSH and RDP roads) and on the
// generated server-API records (the vault commands).
//
// A utility belongs to one operation: every service call, prompt and wait
// it makes runs under the context it was made with. Use it from one thread
// at a time; several utilities may run at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/gen/access_methods.h"
#include "apiclient/gen/errors.h"
#include "client/sdk/access_requests.h"
#include "client/sdk/proxycommand_client.h"
#include "client/sdk/server.h"
#include "client/sdk/server_accounts.h"
#include "client/sdk/user_access_method.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/browserlauncher/browserlauncher.h"
#include "text/sprintf.h"
#include "vdk/interaction/access_method.h"

namespace local::uamutil {

using Launcher = local::browserlauncher::BrowserLauncher;

// The account behind a method cannot be used in its current checkout
// state. Its text is Msg.
struct CheckoutError {
  std::string Msg;
  std::string Error() const { return Msg; }
};

// A CheckoutError whose Msg is the formatted text.
template <class... Args>
errors::Error NewCheckoutErrorf(std::string_view format, const Args&... args) {
  return errors::Make(CheckoutError{text::Sprintf(format, args...)});
}
// The first CheckoutError in err or the errors it wraps.
std::optional<CheckoutError> AsCheckoutError(const errors::Error& err);

inline constexpr std::string_view kCheckoutExpiredFormat =
    "checkout expired for account: %q, please check the account back in to regain access";
inline constexpr std::string_view kAccountUnavailableFormat =
    "account: %q is unavailable, please try again later or contact administrator for assistance";
inline constexpr std::string_view kCheckedOutByOtherFormat =
    "account: %q is currently checked out by another user, please try again later or contact "
    "administrator for assistance";

// The checkout states a method's ResourceStatus may report.
inline constexpr std::string_view kStatusAvailable = "available";
inline constexpr std::string_view kStatusCheckedOut = "checked_out";
inline constexpr std::string_view kStatusUnavailable = "unavailable";
inline constexpr std::string_view kStatusUnmanaged = "unmanaged";
inline constexpr std::string_view kStatusPasswordNotRotated = "password_not_rotated";
inline constexpr std::string_view kStatusCheckedOutByOther = "checked_out_by_other_user";

// "multiple access request options encountered, failed to process": more
// than one unmet condition asks for an access request; none is filed.
const errors::Error& ErrUserAccessMethodMultipleAccessRequests();

inline constexpr std::string_view kAccessRequestSent = "access request sent";
inline constexpr std::string_view kErrorSendingAccessRequest = "error sending access request";
inline constexpr std::string_view kNoCompatibleMethodsFormat =
    "no compatible access methods for %q";
inline constexpr std::string_view kServerIDMismatchFormat =
    "server id mismatch between the last server listed (%s) and the selected user access method "
    "(%s)";
inline constexpr std::string_view kDetailsNilFormat = "UAM details are nil for identity %q";
inline constexpr std::string_view kUnsupportedDetailsFormat =
    "unsupported UAM details type for identity %q";
inline constexpr std::string_view kOpenURLFailedFormat =
    "failed to open default browser: %s\n\nPlease open this URL in your browser to authenticate "
    "with MFA, and then retry:\n\n    %s\n\n";
inline constexpr std::string_view kPendingNoticeFailedLog =
    "Error showing pending access request to user";

// Resource types named for accounts of the generated records.
inline constexpr std::string_view kResourceTypeServiceAccount = "service_account";
inline constexpr std::string_view kResourceTypeSecret = "secret";

// What a secret or folder resolved to: the scope an access request for it
// names. The ids are empty when absent.
struct SecretScope {
  apiclient::NamedObject ResourceGroup;
  apiclient::NamedObject Project;
};

class UAMUtils {
 public:
  virtual ~UAMUtils() = default;

  // Settles the conditions of a client-record method for resource_name.
  // Returns nothing when they are met (or left to the connection, like
  // gateways). Fails with a CheckoutError for the account's state; with the
  // pending access-request ConditionalError after filing exactly one
  // request; with ErrUserAccessMethodMultipleAccessRequests (nothing
  // filed); "error sending access request: <cause>"; or, for MFA, the
  // approval call's error, the browser-failure text, or the wait's error.
  virtual errors::Status CheckUserAccessMethodConditionals(const client::sdk::UserAccessMethod& m,
                                                           std::string_view resource_name,
                                                           const Launcher& launcher) = 0;
  // The same for a generated method; "unmanaged" and "password_not_rotated"
  // also refuse, and the resource is named by the method's details (their
  // errors come before any request). opts apply to an access request.
  virtual errors::Status CheckUserAccessMethodConditionalsForGeneratedRecords(
      const apiclient::UserAccessMethod& m, std::string_view resource_name,
      const Launcher& launcher, const std::vector<client::sdk::AccessRequestOption>& opts) = 0;
  // The method to use on server: none for an empty list; otherwise the
  // methods that filter keeps (all without one) go to the interaction
  // service. Fails with "no compatible access methods for %q" (the host
  // name), the interaction service's error, or the server-id-mismatch
  // error when the chosen method belongs to another server.
  virtual errors::Result<std::optional<client::sdk::UserAccessMethod>> SelectUserAccessMethod(
      client::sdk::Server server, const std::vector<client::sdk::UserAccessMethod>& methods,
      const vdk::interaction::UserAccessMethodFilter& filter) = 0;
  // Chooses a method for a secret that the service refused and settles its
  // access request or MFA condition. The checkout state is not examined.
  // Fails like the checks above; a chosen method without details fails with
  // "UAM details are nil for identity %q" before anything is filed.
  virtual errors::Status SelectUserAccessMethodForSecret(
      const std::vector<apiclient::UserAccessMethod>& methods, std::string_view resource_name,
      const SecretScope& secret) = 0;
  // The interaction service's choice among generated methods (90 s limit).
  virtual errors::Result<std::optional<apiclient::UserAccessMethod>>
  SelectUserAccessMethodWithTimeoutForGeneratedRecords(
      const std::vector<apiclient::UserAccessMethod>& methods, std::string_view resource_name) = 0;
};

// A utility whose calls run under c and go to client.
std::unique_ptr<UAMUtils> NewUAMUtils(
    ctx::Context c, std::shared_ptr<const client::sdk::ProxyCommandClient> client);

// Whether a generated method logs in to a server account with a vaulted
// password (the server-account calls' own test).
using client::sdk::IsVaultedServerAccountUAM;

namespace detail {

struct ResourceRef {
  std::string Type;
  std::string ID;
  std::string Identity;
};
// How a generated method names its resource in requests; see the header
// comment of CheckUserAccessMethodConditionalsForGeneratedRecords.
errors::Result<ResourceRef> uamResourceTypeAndID(const apiclient::UserAccessMethod& m);

// The browser-failure error that prints url for the user to open.
errors::Error getFormattedErrorForOpenURL(const errors::Error& err, std::string_view url);

// The objection of the checkout state, or none. generated selects the
// stricter column of the generated records.
std::optional<errors::Error> CheckoutObjection(std::string_view status,
                                               const std::optional<timestamp::Time>& expires,
                                               std::string_view identity, bool generated);

}  // namespace detail

}  // namespace local::uamutil
