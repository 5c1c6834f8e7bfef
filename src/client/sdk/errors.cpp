#include "client/sdk/errors.h"

#include <re2/re2.h>

#include "text/text.h"

namespace client::sdk {

VDK_DEFINE_SENTINEL(ErrServerSyncNotImplemented, "/server_sync: 404, not implemented")
VDK_DEFINE_SENTINEL(ErrCannotListTeamServers, "cannot list team servers")
VDK_DEFINE_SENTINEL(ErrRateLimitRetriesExceeded,
                    "your team has exceeded its API rate limit, and several retry attempts were "
                    "also rate limited. Please try again later")

std::string malformedResponseError::Error() const {
  std::string body = MaskSecrets(Body);
  if (!Message.empty()) {
    return text::Sprintf("%s: on HTTP StatusCode %d from %s to %s:\n%s", Message, StatusCode,
                         Method, URL, body);
  }
  return text::Sprintf("Received malformed %d error from %s to %s:\n%s", StatusCode, Method, URL,
                       body);
}

std::optional<ConditionalError> AsConditionalError(const errors::Error& err) {
  if (!err) return std::nullopt;
  if (auto c = errors::As<ConditionalError>(err)) return *c;
  return std::nullopt;
}

std::string MaskSecrets(std::string_view body) {
  // A JSON member name ending in one of the secret words (escapes allowed
  // in the name), its colon, and a string value (possibly cut short).
  static const RE2 re(
      R"re(("(?:[^"\\]|\\.)*(?i:token|secret|password)"|"private_key")(\s*:\s*)"(?:[^"\\]|\\.)*(?:"|\\?$))re");
  std::string out(body);
  RE2::GlobalReplace(&out, re, R"(\1\2"OMITTED")");
  return out;
}

}  // namespace client::sdk
