// A checked AWS caller-identity proof: a SigV4-signed STS GetCallerIdentity
// request that whoever holds it can send to STS to learn which AWS identity
// signed it, without ever seeing the credentials. Every SignedRequest has
// passed the same strict checks when it was made, whether this program
// signed it or it arrived as method, headers and body from someone else.
//
// Values are immutable after construction and safe to share between
// threads; every function here is safe from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "curlhttp/http.h"
#include "errors/errors.h"
#include "internal/awssts/kinds.h"

namespace internal::awssts {

// Header names in canonical form mapped to their values in order.
using HeaderSet = std::map<std::string, std::vector<std::string>>;

// "Content-Type" from "content-TYPE": upper case first and after each
// hyphen, lower case elsewhere. A name with a byte outside the HTTP token
// set is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// What STS must receive as the body, exactly: the one request this package
// deals in.
inline constexpr std::string_view kGetCallerIdentityBody =
    "Action=GetCallerIdentity&Version=2011-06-15";
inline constexpr std::string_view kAuthScheme = "AWS4-HMAC-SHA256";
// AWS gives temporary (session) access key ids this prefix.
inline constexpr std::string_view kTemporaryKeyPrefix = "ASIA";

namespace detail {
class signedRequest;
}

class SignedRequest {
 public:
  virtual ~SignedRequest() = default;

  // A copy of the request body.
  virtual std::string Body() const = 0;
  // The region of the signature's credential scope.
  virtual std::string GetAuthRegion() const = 0;
  // The request to send to STS: POST to "https://<Host>/" with the body, the
  // signed headers less Host and Content-Length, Authorization,
  // Content-Type, and Accept "application/json" unless Accept is signed.
  // Fails with ErrMalformedRequest only when no request can be made.
  virtual errors::Result<curlhttp::Request> HTTPRequest(const ctx::Context& c) const = 0;
  // A copy of the header set.
  virtual HeaderSet Headers() const = 0;
  // The signing time, from X-Amz-Date.
  virtual std::chrono::sys_seconds SignedAt() const = 0;
  // The first value of Host.
  virtual std::string Host() const = 0;

 private:
  // Only this package implements the interface: a request that exists has
  // passed the checks.
  SignedRequest() = default;
  friend class detail::signedRequest;
};

// Copies the headers (names made canonical; values of names that become the
// same are kept in order, one after the other) and the body, and checks the
// result. Fails with the first failed check, as an error wrapping
// ErrMalformedRequest, ErrBadSignedRequest or ErrInvalidHost.
errors::Result<std::shared_ptr<const SignedRequest>> NewSignedRequest(std::string_view method,
                                                                      const HeaderSet& headers,
                                                                      std::string_view body);

// Whether host names an STS endpoint that may serve a request signed for
// region. Fails with ErrMalformedRequest (no host, or a region other than
// the host's) or ErrInvalidHost (no STS endpoint).
errors::Status ValidateHost(std::string_view host, std::string_view region);

}  // namespace internal::awssts
