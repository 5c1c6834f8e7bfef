#include "loghooks/rpclog/rpclog.h"

#include <grpc/support/log.h>

#include <mutex>

namespace loghooks::rpclog {
namespace {

struct Installed {
  std::mutex mu;
  std::shared_ptr<const StructuredRPCLogger> logger;
};

Installed& TheInstalled() {
  static Installed* i = new Installed();  // never destroyed: the library may log during exit
  return *i;
}

// The library's log hook: called on whatever thread logs.
void Forward(gpr_log_func_args* args) {
  const auto logger = Current();
  if (logger == nullptr || args == nullptr || args->message == nullptr) return;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      if (logger->V(2)) logger->Info(args->message);
      return;
    case GPR_LOG_SEVERITY_INFO:
      logger->Info(args->message);
      return;
    case GPR_LOG_SEVERITY_ERROR:
      logger->Error(args->message);
      return;
  }
  logger->Error(args->message);
}

}  // namespace

void RouteRPCLogToStructuredLog(const slog::Logger& logger) {
  auto rpc = std::make_shared<const StructuredRPCLogger>(
      logger.With(slog::String(std::string(kComponentKey), std::string(kComponentGRPC))));
  {
    Installed& i = TheInstalled();
    std::lock_guard lock(i.mu);
    i.logger = std::move(rpc);
  }
  // Info and errors reach the hook; debug stays below the threshold.
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_INFO);
  gpr_set_log_function(Forward);
}

std::shared_ptr<const StructuredRPCLogger> Current() {
  Installed& i = TheInstalled();
  std::lock_guard lock(i.mu);
  return i.logger;
}

}  // namespace loghooks::rpclog
