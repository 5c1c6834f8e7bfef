// Settling the conditions of an access method: filing access requests for
// a server, account or vaulted secret, starting an MFA approval and waiting
// until the user has completed it; and two small team lookups, the gateway
// signing keys (for checking session recordings) and the RDP signing
// certificate. The calls are operations of the client views; the records
// and option functions they take are here.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "apiclient/codec.h"
#include "apiclient/gen/access_requests.h"
#include "client/sdk/poll.h"
#include "ctx/ctx.h"
#include "errors/errors.h"

namespace client::sdk {

struct remoteClient;

// Changes the access-request record before it is sent.
using AccessRequestOption = std::function<void(apiclient::AccessRequestCreateRequest&)>;

// Sets "server_account_action" ("rotate_password" or "reveal_credentials").
AccessRequestOption WithServerAccountAction(std::string action);

// A started MFA approval: where the user completes it in the browser and
// where its state is read.
struct CreateMFAApprovalResponse {
  std::string MFAApprovalID;  // "mfa_approval_id"
  std::string RedirectURL;    // "redirect_url"
  std::string PollingURL;     // "polling_url"

  static const apiclient::RecordDesc& Descriptor();
};

// The answer of one poll of an MFA approval.
struct MFAApprovalState {
  std::string RespMFAState;  // "state"

  static const apiclient::RecordDesc& Descriptor();
};

inline constexpr std::string_view kMFAStateInProgress = "IN_PROGRESS";
inline constexpr std::string_view kMFAStateValid = "VALID";
inline constexpr std::string_view kMFAStateInvalid = "INVALID";

// Time between two polls of an MFA approval.
inline constexpr std::chrono::seconds kMFAPollInterval{2};

inline constexpr std::string_view kMFAInvalidMessage =
    "encountered invalid state in MFA approval request, try again";
inline constexpr std::string_view kMFAUnexpectedStateFormat =
    "encountered unexpected state: %s in MFA approval request";
inline constexpr std::string_view kRDPCertificateCountFormat =
    "expected exactly one rdp signing certificate, got %d";
// The kind word of the host check of polling URLs.
inline constexpr std::string_view kPollingURLKind = "polling";

namespace detail {

// WaitForMFAApproval with the wait between polls given, so tests need not
// spend real seconds.
errors::Status WaitForMFAApproval(const remoteClient& rc, const ctx::Context& c,
                                  std::string_view polling_url, const PollWait& wait);

}  // namespace detail

}  // namespace client::sdk
