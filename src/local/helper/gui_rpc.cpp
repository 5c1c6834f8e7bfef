#include "local/helper/gui_rpc.h"

#include "local/helper/helper.h"

namespace local::helper {

guiRPC::guiRPC(HelperService& svc) : svc_(svc) {}

std::string guiRPC::RequiredCommonName() const { return std::string(kRequiredCommonName); }

errors::Status guiRPC::Watch(const ::helper::WatchRequest&, Agent_WatchServer& stream) {
  return svc_.Watch(stream);
}

errors::Status guiRPC::UIActions(Agent_UIActionsServer& stream) { return RunUIActions(stream); }

}  // namespace local::helper
