// What enrolling a device needs of the REST client: the browser enrolment
// and its handle's polling, and enrolment with a token. A client without
// credentials (NewClientEnrollmentClient) offers only this view; the account
// view carries it too (see forward_trust_client.h for how views are laid
// out).
#pragma once

namespace client::sdk {

class DeviceEnrollmentClient {
 public:
  virtual ~DeviceEnrollmentClient() = default;

  // Declared with the enrolment calls: EnrollDevice, EnrollDeviceWithToken,
  // enrollDeviceRefresh, enrollDeviceToken.
};

}  // namespace client::sdk
