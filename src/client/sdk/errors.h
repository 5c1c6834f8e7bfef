// The REST client's error values: the server's error answers (remoteError),
// answers the client does not understand (malformedResponseError), the
// pending-access-request outcome (ConditionalError) and the shared
// sentinels. Texts and log records of answer bodies mask secret members, so
// tokens and keys in an answer never reach standard error or the log.
// Values; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace client::sdk {

// "/server_sync: 404, not implemented"
const errors::Error& ErrServerSyncNotImplemented();
// "cannot list team servers"
const errors::Error& ErrCannotListTeamServers();
// "your team has exceeded its API rate limit, and several retry attempts
// were also rate limited. Please try again later"
const errors::Error& ErrRateLimitRetriesExceeded();

// The server's error answer ({"type", "code", "message"}); its text is
// Message.
struct remoteError {
  std::string Type;
  int64_t Code = 0;
  std::string Message;
  std::string Error() const { return Message; }
  int64_t GetStatusCode() const { return Code; }
};

// An answer the client does not understand. Body keeps the whole answer;
// Error() shows it as apiclient::utils::ShownBody does (secret members
// masked; at most about 1 KiB of a body that is not a JSON document), and
// the URL with its password hidden.
struct malformedResponseError {
  std::string Message;  // decoder's text; "" when the body had no "type"
  int StatusCode = 0;
  std::string Method;
  std::string URL;
  std::string Body;
  // With a Message: "<Message>: on HTTP StatusCode <status> from <method>
  // to <url>:\n<body>"; without: "Received malformed <status> error from
  // <method> to <url>:\n<body>".
  std::string Error() const;
  int GetStatusCode() const { return StatusCode; }
};

using AccessRequestStatus = std::string;
// The status the access road gives a request it has just filed.
inline constexpr std::string_view kAccessRequestInProgress = "In Progress";

struct AccessRequestInfo {
  AccessRequestStatus Status;
  std::string AccessRequestID;
};

// An outcome that ends a command successfully although it is carried as an
// error (an access request was filed and awaits approval). Its text is Err.
struct ConditionalError {
  std::string Err;
  AccessRequestInfo AccessRequest;
  std::string Error() const { return Err; }
};

// The first ConditionalError in err or the errors it wraps, depth first.
std::optional<ConditionalError> AsConditionalError(const errors::Error& err);

}  // namespace client::sdk
