// APIClient: the server API client that every generated operation runs on.
// It holds a validated configuration, one HTTP transport made from it, the
// service-token cache and one handle per API service. callAPI sends one
// operation: it opens the operation's tracing span, authorizes every attempt,
// retries after HTTP 429 answers and decodes a successful answer into the
// operation's result; an error answer goes back to the operation to decode.
//
// A client is made once and not changed afterwards (SetRoundTripper only
// changes the configuration record); operations may run on it from any
// number of threads at once. Nothing here starts a thread: retry waits
// happen on the caller's thread and end when its context does.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/auth.h"
#include "apiclient/configuration.h"
#include "apiclient/gen/errors.h"
#include "apiclient/gen/services_apiclient.h"
#include "apiclient/op_result.h"
#include "apiclient/sealing.h"
#include "apiclient/service.h"
#include "ctx/ctx.h"
#include "curlhttp/http.h"
#include "errors/errors.h"

namespace apiclient {

// The tracer's instrumentation name.
inline constexpr std::string_view kTracerName = "vdk/apiclient";

// The error of an answer whose status the operation lists: the status and
// the decoded error record, held by value (std::any_cast<NotFoundResponse>).
struct ErrNonDefaultResponse {
  int StatusCode = 0;
  std::any Result;
  // "got http status code <status>, providing non-default result"
  std::string Error() const;
};

// The error value of an APIError body: its text is the body's message.
errors::Error MakeAPIError(APIError e);

// Header values under a private key of the context, set on every request
// of the client, replacing fields of the same name.
struct ContextHeadersKey {
  using Type = std::map<std::string, std::string>;
};
// A copy of the context's header map, or an empty map.
std::map<std::string, std::string> HeadersFromCtx(const ctx::Context& c);

using HeaderParams = std::map<std::string, std::string>;
using QueryParams = std::map<std::string, std::vector<std::string>>;
// Form values: keys in order, each with its values in order.
using FormParams = std::map<std::string, std::vector<std::string>>;
// One file of a multipart form, sent as the field FieldName under the base
// name of Path, its bytes read from Path when the call is made.
struct FormFile {
  std::string FieldName;
  std::string Path;
};
using FormFiles = std::vector<FormFile>;
// Encodes the request body when the request carries one; empty: no body.
using RequestBody = std::function<errors::Result<std::string>()>;
// Decodes a successful answer's body into the operation's result; empty: the
// operation has no result (the body must still be JSON).
using ResultDecoder = std::function<errors::Status(std::string_view)>;

class APIClient : public Services {
 public:
  // Use NewAPIClient.
  APIClient(configuration cfg, std::shared_ptr<curlhttp::Transport> transport);
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  const configuration& cfg() const { return cfg_; }
  // The transport every request goes through.
  std::shared_ptr<curlhttp::Transport> GetHTTPClient() const { return transport_; }
  std::shared_ptr<curlhttp::Transport> GetHTTPDefaultTransport() const { return transport_; }
  // Writes RoundTripper into the configuration; the transport already made
  // is not changed.
  void SetRoundTripper(std::shared_ptr<curlhttp::Transport> t) { cfg_.RoundTripper = std::move(t); }
  authTokenCache& tokenCache() { return tokenCache_; }

  // Sends one operation (see the header comment). Form values and files
  // become the body (form.h). Fails with no answer and
  // "error executing the API request: <cause>" when none arrived (transport,
  // time limit, context, authorization, unparsable "X-RateLimit-Retry-At")
  // or when the body could not be made (then nothing was sent);
  // with the answer and "non-successful status code: <status>" for status
  // 400 and above (the body left for the operation); with no answer and
  // "error unmarshalling the raw HTTP response body: <cause>" (carrying the
  // answer, undecoded.h) when a successful body does not decode; 204/304 none.
  CallResult callAPI(const ctx::Context& c, std::string_view operation_id, std::string_view path,
                     std::string_view method, const RequestBody& body, HeaderParams header_params,
                     const QueryParams& query_params, const FormParams& form_params,
                     const FormFiles& form_files, const ResultDecoder& result);

  // One request through the client's attempts: client-wide headers (the
  // configuration's DefaultHeader, User-Agent and client features, each
  // only where the request has no field of that name), the context's headers
  // (replacing), authorization and the User-Agent hook, cURL printing,
  // debug dumps and the 429 retries. Fails, unwrapped, when no answer
  // arrived. For callAPI and the calls that do not follow the template.
  errors::Result<std::shared_ptr<curlhttp::Response>> Send(const ctx::Context& c,
                                                           curlhttp::Request req);

  // "<Host without trailing slashes><path>".
  std::string URL(std::string_view path) const;

  // Seals plaintext (its bytes exactly as given) to the preferred key of
  // the team vault key set, fetched anew on every call (see sealing.h).
  // Fails with the key set fetch's error, "can't find the public key from
  // the JWKS" when the set holds no key, or the sealing's error.
  errors::Result<EncryptedString> Encrypt(std::string_view plaintext);

 private:
  // The team vault key set of the configured team, read by the JOSE layer.
  // Any status but 200 fails with "call to <URL> resulted in status of
  // <status>, expected a 200".
  errors::Result<jose::JSONWebKeySet> getTeamVaultJWKS();

  configuration cfg_;
  std::shared_ptr<curlhttp::Transport> transport_;
  authTokenCache tokenCache_;
  service common_;
};

// A client made from defaults, environment and options (see
// newConfiguration), with its HTTP transport. Fails with the configuration's
// error, or when libcurl cannot be set up.
errors::Result<std::shared_ptr<APIClient>> NewAPIClient(const std::vector<ConfigOption>& options);

// The Content-Type to send for the request types: "" for none,
// "application/json" when listed (any letter case), else the first.
std::string selectHeaderContentType(const std::vector<std::string>& types);
// The Accept to send: "" for none, "application/json" when listed, else all
// joined by ",".
std::string selectHeaderAccept(const std::vector<std::string>& types);
// Whether an entry equals s without regard to letter case.
bool contains(const std::vector<std::string>& list, std::string_view s);

namespace detail {
// The wait before retrying a 429 answer, before bounding: from now until
// the "X-RateLimit-Retry-At" moment (seconds since 1970) plus 100 ms plus
// jitter_ms (0..2899), or, without the header, 5 s plus jitter_ms
// (0..4999). Fails on a value that is not a decimal integer.
errors::Result<std::chrono::nanoseconds> RateLimitWait(const curlhttp::Response& resp,
                                                       std::chrono::system_clock::time_point now,
                                                       int64_t jitter_ms);
// A wait below zero or above max_backoff seconds becomes max_backoff
// seconds; one below 100 ms becomes 100 ms.
std::chrono::nanoseconds BoundRateLimitWait(std::chrono::nanoseconds wait, int64_t max_backoff);
}  // namespace detail

}  // namespace apiclient
