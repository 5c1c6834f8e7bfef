// Enrolment handles: a device's browser enrolment and a server's
// enrolment, each filled from the service's answer and refreshed until the
// enrolment is approved, then exchanged for the new token. The URLs a
// handle requests come from the service; each is requested only while it
// passes the host check against the client that made the handle.
//
// A handle is used by one thread; it refers to the client that made it,
// which must outlive it. Waits end with the caller's context.
#pragma once

#include <memory>
#include <string>

#include "apiclient/codec.h"
#include "client/sdk/jsonrecord.h"
#include "client/sdk/poll.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "xbackoff/xbackoff.h"

namespace client::sdk {

class CompositeClient;
class DeviceEnrollmentClient;

// A device's browser enrolment. Refresh and Token pass through the client.
struct EnrollDevice {
  const DeviceEnrollmentClient* client = nullptr;  // not in JSON
  std::string clientURL;                           // the host check's reference; not in JSON
  std::string ID;
  std::string URL;
  std::string TokenURL;
  std::string CompleteEnrollmentURL;
  bool Completed = false;

  // Reads the enrolment's state again (GET URL) into this handle.
  errors::Status Refresh(const ctx::Context& c);
  // The device token (POST {} to TokenURL).
  errors::Result<std::string> Token(const ctx::Context& c) const;
  // Refreshes, on a fresh back-off of 0.5 s growing to 10 s, until the
  // enrolment is completed. After each refresh URL and TokenURL must still
  // pass the host check. Fails with a refresh's error, the host check's, or
  // c's error as soon as c ends.
  errors::Status WaitForCompleted(const ctx::Context& c);

  static const apiclient::RecordDesc& Descriptor();
};

// A server's enrolment request; Token is left out when empty.
struct EnrollServerOptions {
  RawJSON Info;
  std::string Token;
  static const apiclient::RecordDesc& Descriptor();
};

// A server's enrolment. Only URL and TokenURL are requested by the client;
// CompleteEnrollmentURL is kept for the caller.
struct EnrollServer {
  const CompositeClient* client = nullptr;  // not in JSON
  std::string clientURL;                    // not in JSON
  std::string ID;
  std::string URL;
  std::string TokenURL;
  std::string CompleteEnrollmentURL;
  bool Completed = false;

  errors::Status Refresh(const ctx::Context& c);
  // The server token (POST to TokenURL without any body).
  errors::Result<std::string> Token(const ctx::Context& c) const;
  // As EnrollDevice's, on a fresh back-off of 5 s growing to 600 s.
  errors::Status WaitForCompleted(const ctx::Context& c);

  static const apiclient::RecordDesc& Descriptor();
};

// A handle that no client made (Refresh and Token need one).
const errors::Error& ErrHandleWithoutClient();

// The refusals of an instance URL, each filled with the URL (its password
// hidden). Paths are appended to the instance URL, so "https://h/p?x=1"
// would send "/p?x=1/client_enrollment". A user name or password is never
// sent to the service, yet would be kept with the account and shown
// wherever its URL is.
inline constexpr std::string_view kInstanceURLQueryOrFragment =
    "the instance URL %s must not have a query (\"?...\") or a fragment (\"#...\")";
inline constexpr std::string_view kInstanceURLUserInfo =
    "the instance URL %s must not have a user name or password (\"user@\" or "
    "\"user:password@\")";

// Whether url may be enrolled into: it parses (the URL parser's error
// otherwise) and has no user information (kInstanceURLUserInfo), no query
// and no fragment (kInstanceURLQueryOrFragment). The one check of instance
// URLs: the enrolment commands apply it to what the user typed, and every
// enrolment call applies it again before sending anything.
errors::Status CheckInstanceURL(std::string_view url);

namespace detail {
// base followed by path, for the enrolment calls, which are the first
// requests to an instance URL a user typed. Fails, before anything is
// sent, with CheckInstanceURL's error.
errors::Result<std::string> EnrollmentURL(std::string_view base, std::string_view path);

// WaitForCompleted with the back-off and the sleep given.
errors::Status WaitForCompleted(EnrollDevice& handle, const ctx::Context& c,
                                xbackoff::ExponentialBackOff& policy, const PollWait& wait);
errors::Status WaitForCompleted(EnrollServer& handle, const ctx::Context& c,
                                xbackoff::ExponentialBackOff& policy, const PollWait& wait);
}  // namespace detail

}  // namespace client::sdk
