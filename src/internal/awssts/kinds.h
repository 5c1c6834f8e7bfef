// The error kinds of the AWS caller-identity code. Three top-level kinds
// tell a caller whose fault a failure is: the request's (ErrBadRequest),
// STS's or ours (ErrInternal), or a passing one (ErrInternalRetryable).
// Every error this package returns wraps one of the kinds below, so
// errors::Is along the chain answers that question. Made on first use; safe
// from any thread.
#pragma once

#include "errors/errors.h"

namespace internal::awssts {

const errors::Error& ErrBadRequest();         // "aws sts bad request"
const errors::Error& ErrInternal();           // "aws sts internal error"
const errors::Error& ErrInternalRetryable();  // "aws sts internal retryable error"

// Each of these wraps one of the three above; its text is the wrapped
// kind's text, ": ", then its own words.
const errors::Error& ErrMalformedRequest();         // bad request
const errors::Error& ErrRequestExpired();           // bad request
const errors::Error& ErrInvalidHost();              // bad request
const errors::Error& ErrRejected();                 // bad request
const errors::Error& ErrUnsupportedIdentity();      // bad request
const errors::Error& ErrUnavailable();              // internal
const errors::Error& ErrInvalidIdentityResponse();  // internal
const errors::Error& ErrBadSignedRequest();         // bad request
const errors::Error& ErrTryAgainLater();            // internal retryable
const errors::Error& ErrNoCredentials();            // bad request

}  // namespace internal::awssts
