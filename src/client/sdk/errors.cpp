#include "client/sdk/errors.h"

#include "apiclient/utils/utils.h"
#include "logfields/logfields.h"
#include "text/text.h"

namespace client::sdk {

VDK_DEFINE_SENTINEL(ErrServerSyncNotImplemented, "/server_sync: 404, not implemented")
VDK_DEFINE_SENTINEL(ErrCannotListTeamServers, "cannot list team servers")
VDK_DEFINE_SENTINEL(ErrRateLimitRetriesExceeded,
                    "your team has exceeded its API rate limit, and several retry attempts were "
                    "also rate limited. Please try again later")

std::string malformedResponseError::Error() const {
  // An error page may be megabytes of HTML, and the URL may carry a password.
  const std::string body = apiclient::utils::ShownBody(Body);
  const std::string url = logfields::RedactURL(URL);
  if (!Message.empty()) {
    return text::Sprintf("%s: on HTTP StatusCode %d from %s to %s:\n%s", Message, StatusCode,
                         Method, url, body);
  }
  return text::Sprintf("Received malformed %d error from %s to %s:\n%s", StatusCode, Method, url,
                       body);
}

std::optional<ConditionalError> AsConditionalError(const errors::Error& err) {
  if (!err) return std::nullopt;
  if (auto c = errors::As<ConditionalError>(err)) return *c;
  return std::nullopt;
}

}  // namespace client::sdk
