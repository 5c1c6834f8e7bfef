#include "local/proxycommand/bridge_agent.h"

#include <thread>

#include "conc/thread.h"
#include "utils/utils.h"

namespace local::proxycommand {

BridgeAgent::BridgeAgent(int64_t id, const ctx::Context& bridge, std::shared_ptr<Leg> channel,
                         std::shared_ptr<ssh::Keyring> agent,
                         std::shared_ptr<RequestObserver> observer)
    : id_(id),
      agent_(std::move(agent)),
      channel_(std::move(channel)),
      observer_(std::move(observer)) {
  auto [c, cancel] = ctx::WithCancel(bridge);
  ctx_ = c;
  cfunc_ = cancel;
}

errors::Status BridgeAgent::Run() {
  {
    auto requests = conc::StartThread<std::jthread>([this] { HandleRequests(); });
    auto serve = requests ? conc::StartThread<std::jthread>([this] { ServeAgent(); })
                          : errors::Result<std::jthread>(errors::Fail(requests.error()));
    // The channel is closed without both: the one started ends with it.
    if (!serve) err_ = serve.error();
    if (serve) ctx_.Wait();
    cfunc_();
    (void)channel_->Close();
  }
  if (err_.IsNil()) return {};
  return errors::Fail(err_);
}

void BridgeAgent::HandleRequests() {
  while (true) {
    auto r = channel_->NextRequest(ctx_);
    if (!r) break;
    // Nothing is granted on an agent channel; recording failures do not
    // matter here.
    auto reported = observer_->ChannelRequest(id_, *r);
    if (r->WantReply) {
      (void)reported.Reply(false, {});
      (void)channel_->Reply(false);
    }
    // Answered here: the agent's data behind it goes on.
    channel_->Passed(*r);
  }
  cfunc_();
}

void BridgeAgent::ServeAgent() {
  auto recorded = ChannelIoObserver(observer_, channel_, id_, true);
  auto s = ssh::ServeAgent(ctx_, *SSHStreamOf(recorded), *agent_);
  // The target closing the channel is the plain end of the stream, and so
  // is our closing it once the target closed its request side.
  err_ = (s || utils::IsClosedConnError(s.error())) ? stream::ErrEOF() : s.error();
  cfunc_();
}

}  // namespace local::proxycommand
