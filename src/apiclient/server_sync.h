// The server agent's sync call, outside the operation template because its
// answer comes in three forms: nothing new (204), a whole document (JSON) or
// a patch in the service's own media type. It is a call of the server-agent
// service (ServerAgentAPIService derives from ServerSyncMethods).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apiclient/gen/agent.h"
#include "apiclient/op_result.h"
#include "apiclient/service.h"
#include "ctx/ctx.h"

namespace apiclient {

// The patch media type of sync answers.
inline constexpr std::string_view kServerSyncPatchType = "application/vdk-patch-v1";

struct ServerSyncResult {
  bool Changed = false;                    // false for a 204 answer
  std::optional<ServerSyncResponse> Data;  // a JSON answer, decoded
  std::string Patch;                       // a patch answer's bytes, unread
};

class ServerSyncMethods : public ServiceBase {
 public:
  using ServiceBase::ServiceBase;

  // POST /v1/server_sync with {"protocol", "version", "have"} (the optional
  // texts written when given). The answer is returned whenever one arrived,
  // its body complete and readable again. Fails with "error executing the
  // API request: <cause>" when none arrived; for status 400 and above with
  // decodeSyncServerError's error; with "error parsing response
  // Content-Type <q>: <cause>" or "unexpected response Content-Type <q> for
  // /v1/server_sync" for answers in no known form.
  OpResult<std::optional<ServerSyncResult>> SyncServerRaw(const ctx::Context& c,
                                                          std::string protocol,
                                                          std::optional<std::string> version,
                                                          std::optional<std::string> have) const;
};

// The error of a failed sync answer: "received non-successful status code
// <status> with empty response body"; ErrNonDefaultResponse with the
// BadRequestResponse, UnauthorizedAccessResponse, NotFoundResponse or
// ServiceUnavailableResponse of 400, 401, 404, 503; an APIError for other
// statuses; or "error unmarshalling response body into <Record>: <cause>".
errors::Error decodeSyncServerError(int status, std::string_view body);

namespace detail {
// The media type of a Content-Type value in lower case, parameters dropped.
// Fails on an empty value or one that is not type/subtype.
errors::Result<std::string> ParseMediaType(std::string_view value);
}  // namespace detail

}  // namespace apiclient
