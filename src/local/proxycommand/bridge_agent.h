// The bridge's answer to an agent channel that the target opens: it serves
// the SSH agent protocol itself from the forwarded agent (never passing the
// channel on to the local ssh), records the channel's traffic, and refuses
// every channel request on it.
#pragma once

#include <memory>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/proxycommand/leg.h"
#include "local/proxycommand/observer.h"
#include "ssh/agent.h"

namespace local::proxycommand {

class BridgeAgent {
 public:
  // Starts nothing. agent must take calls from several threads: every
  // agent channel of the connection uses it.
  BridgeAgent(int64_t id, const ctx::Context& bridge, std::shared_ptr<Leg> channel,
              std::shared_ptr<ssh::Keyring> agent, std::shared_ptr<RequestObserver> observer);

  // Serves the channel until the target closes it (stream::ErrEOF), the
  // agent stream fails (its error), or the bridge's context ends; then
  // closes the channel and returns.
  errors::Status Run();

 private:
  void HandleRequests();
  void ServeAgent();

  int64_t id_;
  ctx::Context ctx_;
  ctx::CancelFunc cfunc_;
  std::shared_ptr<ssh::Keyring> agent_;
  errors::Error err_;
  std::shared_ptr<Leg> channel_;
  std::shared_ptr<RequestObserver> observer_;
};

}  // namespace local::proxycommand
