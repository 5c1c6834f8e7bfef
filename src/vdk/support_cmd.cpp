// `support collect` and `support submit`: a diagnostics run of this
// computer, kept in the working directory or uploaded to support.
#include "local/diag/run.h"
#include "vdk/commands.h"

namespace vdk {

errors::Status SupportCollectFn(const ctx::Context& c, cli::Context&) {
  return local::diag::Run(c, true, false, local::diag::kModeClient, "", std::nullopt);
}

errors::Status SupportSubmitFn(const ctx::Context& c, cli::Context& cc) {
  // The configuration is read before anything is gathered: a broken one
  // ends the command with nothing left behind.
  auto cfg = LoadConfig(c, cc);
  if (!cfg) return errors::Fail(cfg.error());
  return local::diag::Run(c, false, true, local::diag::kModeClient,
                          cfg->Network.ForwardProxy.Value(), std::nullopt);
}

}  // namespace vdk
