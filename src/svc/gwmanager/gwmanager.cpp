#include "svc/gwmanager/gwmanager.h"

#include "gwmanager.pb.h"

namespace svc::gwmanager {

const google::protobuf::FileDescriptor* Register() {
  return ::gwmanager::StreamResponse::descriptor()->file();
}

bool Linked() {
  // A reference to the generated file links it in; its initialiser hands
  // the encoded schema to the pool.
  return ::gwmanager::StreamResponse::internal_default_instance() != nullptr;
}

}  // namespace svc::gwmanager
