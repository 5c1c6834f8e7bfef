#include "svc/gwmanager/gwmanager.h"

#include "gwmanager.pb.h"

namespace svc::gwmanager {

const google::protobuf::FileDescriptor* Register() {
  return ::gwmanager::StreamResponse::descriptor()->file();
}

}  // namespace svc::gwmanager
