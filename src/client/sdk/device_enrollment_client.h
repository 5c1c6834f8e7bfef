// What enrolling a device needs of the REST client: the browser enrolment
// and its handle's polling, and enrolment with a token. A client without
// credentials (NewClientEnrollmentClient) offers only this view; the account
// view carries it too (see forward_trust_client.h for how views are laid
// out).
#pragma once

#include <string>

#include "ctx/ctx.h"
#include "errors/errors.h"

namespace client::sdk {

struct BearerTokenResp;
struct EnrollDevice;
struct EnrollDeviceOptions;
struct EnrollDeviceTokenOptions;

class DeviceEnrollmentClient {
 public:
  virtual ~DeviceEnrollmentClient() = default;

  // Starts a browser enrolment (POST "/client_enrollment") and returns its
  // handle, bound to this client. Fails with the request's error, or with
  // the host check's error when the answer's URL, token URL or
  // complete-enrolment URL ("enrollment", "token", "complete enrollment",
  // checked in this order) is not on the client's own host.
  virtual errors::Result<sdk::EnrollDevice> EnrollDevice(const ctx::Context& c,
                                                         const EnrollDeviceOptions& opts) const = 0;
  // Enrols with an enrolment token (POST "/unbound_client_enrollment").
  virtual errors::Result<BearerTokenResp> EnrollDeviceWithToken(
      const ctx::Context& c, const EnrollDeviceTokenOptions& opts) const = 0;
  // The client's side of the handle's Refresh (GET its URL, read into it)
  // and Token (POST {} to its token URL, give the bearer token).
  virtual errors::Status enrollDeviceRefresh(const ctx::Context& c,
                                             sdk::EnrollDevice& handle) const = 0;
  virtual errors::Result<std::string> enrollDeviceToken(const ctx::Context& c,
                                                        const sdk::EnrollDevice& handle) const = 0;
};

}  // namespace client::sdk
