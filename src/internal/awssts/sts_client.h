// The STS client of the caller-identity code: it sends a checked signed
// caller-identity request to AWS STS once and turns the answer into the
// caller's identity or into an error of this package's kinds, so that a
// refusal, a passing overload and an outage can be told apart. Parse splits
// an identity's ARN into its parts. A Client is not changed once made and
// may be shared by threads.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "curlhttp/http.h"
#include "errors/errors.h"
#include "internal/awssts/signed_request.h"

namespace internal::awssts {

// At most this much of an answer is looked at; the rest is ignored.
inline constexpr size_t kMaxSTSAnswerBytes = 65536;

struct CallerIdentity {
  std::string Account;
  std::string Arn;
  std::string UserID;  // "UserId" in the answer
};

struct GetCallerIdentityResponse {
  CallerIdentity Result;
};

struct ErrorDetails {
  std::string Code;
};

struct ErrorResponse {
  ErrorDetails Error;

  const std::string& Code() const { return Error.Code; }
  // Whether the code is one of the AWS SDK's default throttling codes.
  bool IsThrottled() const;
  // Whether the code is one of its default retryable codes.
  bool IsRetryable() const;
};

struct ParsedIdentity {
  std::string Account;
  std::string ResourceType;
  std::string ResourceName;
  std::string ResourceID;
  std::string SessionInfo;
};

class Client {
 public:
  using Option = std::function<void(Client&)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Carries the request to STS and returns its answer, of any status.
  using Send = std::function<errors::Result<curlhttp::Response>(const ctx::Context&,
                                                                const curlhttp::Request&)>;

  // The caller's identity, or an error wrapping one of ErrMalformedRequest
  // (no request), ErrRequestExpired (signed outside the window; nothing is
  // sent), ErrUnavailable (no answer, an unreadable or undecodable one, a
  // server fault or a retryable code), ErrTryAgainLater (throttled) or
  // ErrRejected (any other status, redirects included). A 200 answer's
  // identity is returned as decoded, empty fields included.
  errors::Result<CallerIdentity> GetCallerIdentity(const ctx::Context& c,
                                                   const SignedRequest* req) const;

  // How long after its signing time a request is still sent, and how far
  // ahead of now a signing time may lie.
  std::chrono::seconds maxSignAge{900};
  std::chrono::seconds maxSignAhead{120};
  // The whole exchange, reading the answer included.
  std::chrono::seconds timeout{10};
  Clock now;
  Send send;
};

// A client with the values above, sending through the environment's proxies
// and trusting the system's roots (SSL_CERT_FILE honoured), redirects not
// followed; then each option applied in order.
Client NewClient(std::vector<Client::Option> options = {});

// Whether the media type of a Content-Type value is "text/xml" or
// "application/xml" (any case, parameters ignored); false for anything else
// and for values that do not parse.
bool isXMLContentType(std::string_view content_type);

// Decodes body into out, as XML when isXMLContentType says so (the root
// element's name does not matter), else as JSON. Missing keys and elements
// leave empty texts. Fails when the body does not decode.
errors::Status unmarshal(std::string_view content_type, std::string_view body, ErrorResponse& out);
errors::Status unmarshal(std::string_view content_type, std::string_view body,
                         GetCallerIdentityResponse& out);

// The parts of identity's ARN. Fails with ErrInvalidIdentityResponse (no
// identity, no account, a bad ARN or one of another account) or
// ErrUnsupportedIdentity (a kind of identity other than a user, an assumed
// role with a session, or a federated user).
errors::Result<ParsedIdentity> Parse(const CallerIdentity* identity);

}  // namespace internal::awssts
