// The record that every service handle of a client points at, and the base
// of the generated service types. Internal to apiclient's generated code.
#pragma once

namespace apiclient {

class APIClient;

struct service {
  APIClient* client = nullptr;
};

// The generated XAPIService types derive from this (or from a hand-written
// class derived from it that adds calls outside the template).
class ServiceBase {
 public:
  explicit ServiceBase(service* common) : common_(common) {}

 protected:
  service* common_;
};

}  // namespace apiclient
