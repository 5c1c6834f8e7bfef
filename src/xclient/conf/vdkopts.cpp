#include "xclient/conf/vdkopts.h"

#include <any>

#include "sshutils/conf/defaults.h"

namespace xclient::conf {

void SetVDKOpts(sshutils::conf::Host& host, std::shared_ptr<VardekoOptions> opts) {
  sshutils::conf::SetCustomOpts(host, kVardekoOptionsNamespace,
                                std::make_shared<std::any>(std::move(opts)));
}

std::shared_ptr<VardekoOptions> GetVDKOpts(sshutils::conf::Host& host) {
  if (auto v = sshutils::conf::GetCustomOpts(host, kVardekoOptionsNamespace)) {
    if (auto* opts = std::any_cast<std::shared_ptr<VardekoOptions>>(v.get()); opts && *opts) {
      return *opts;
    }
  }
  auto opts = std::make_shared<VardekoOptions>();
  SetVDKOpts(host, opts);
  return opts;
}

}  // namespace xclient::conf
