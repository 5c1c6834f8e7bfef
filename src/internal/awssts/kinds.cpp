/*
 * Defines each error kind as a function returning a reference to one error made on first use. A
 * derived kind wraps its parent, so errors::Is finds both along the chain; ErrNoCredentials, for
 * example, reads "aws sts bad request: no aws credentials".
 */
#include "internal/awssts/kinds.h"

namespace internal::awssts {

namespace {
// %w keeps parent in the chain; its text alone would not let errors::Is find the top-level kind.
errors::Error Kind(const errors::Error& parent, const char* words) {
  return errors::Errorf("%w: %s", parent, words);
}
}  // namespace

// The three roots; the kinds below name one of them as parent.
VDK_DEFINE_SENTINEL(ErrBadRequest, "aws sts bad request")
VDK_DEFINE_SENTINEL(ErrInternal, "aws sts internal error")
VDK_DEFINE_SENTINEL(ErrInternalRetryable, "aws sts internal retryable error")

#define VDK_AWSSTS_KIND(name, parent, words)              \
  const errors::Error& name() {                           \
    static const errors::Error e = Kind(parent(), words); \
    return e;                                             \
  }

VDK_AWSSTS_KIND(ErrMalformedRequest, ErrBadRequest, "malformed signed request")
VDK_AWSSTS_KIND(ErrRequestExpired, ErrBadRequest, "signed outside the allowed time window")
VDK_AWSSTS_KIND(ErrInvalidHost, ErrBadRequest, "not an sts endpoint")
VDK_AWSSTS_KIND(ErrRejected, ErrBadRequest, "sts rejected the request")
VDK_AWSSTS_KIND(ErrUnsupportedIdentity, ErrBadRequest, "unsupported caller identity")
VDK_AWSSTS_KIND(ErrUnavailable, ErrInternal, "sts unavailable")
VDK_AWSSTS_KIND(ErrInvalidIdentityResponse, ErrInternal,
                "sts returned an invalid caller identity response")
VDK_AWSSTS_KIND(ErrBadSignedRequest, ErrBadRequest, "bad signed request structure")
VDK_AWSSTS_KIND(ErrTryAgainLater, ErrInternalRetryable, "sts unavailable, try again later")
VDK_AWSSTS_KIND(ErrNoCredentials, ErrBadRequest, "no aws credentials")

#undef VDK_AWSSTS_KIND

}  // namespace internal::awssts
