// Local port forwards through a planned hop chain: the RDP launcher's
// forward to its endpoint, and the forward that carries a gateway's stream
// through the SSH hops before it.
#include <utility>

#include "local/portforward/portforward.h"
#include "local/sshto/launcher.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "trace/trace.h"

namespace local::sshto {

namespace {

trace::Tracer tracer() { return trace::GetTracerProvider()->GetTracer("local/sshto"); }

// The forward with the launcher that planned it: the launcher's plan and
// callbacks stay valid for as long as the chain may use them.
class launchedService final : public portforward::Service {
 public:
  launchedService(std::unique_ptr<VDKSSHClient> launcher,
                  std::unique_ptr<portforward::Service> inner)
      : launcher_(std::move(launcher)), inner_(std::move(inner)) {}
  std::string ListenAddress() const override { return inner_->ListenAddress(); }
  void Run(const ctx::Context& c) override { inner_->Run(c); }

 private:
  // Declared in this order so that the forward (and the chain it owns) is
  // destroyed before the launcher.
  std::unique_ptr<VDKSSHClient> launcher_;
  std::unique_ptr<portforward::Service> inner_;
};

}  // namespace

errors::Result<std::unique_ptr<portforward::Service>> EstablishSSHPortForwardingV2(
    const ctx::Context& c, const client::sdk::ConnectionInfo& info, const std::string& address,
    const vdk::config::Config& config, const Environment& env) {
  // The span's name is the one dashboards already know, spelling and all.
  auto [sc, span] = tracer().Start(c, "portforward.v2.estasblish");
  struct End {
    trace::Span& s;
    ~End() { s.End(); }
  } end{*span};

  auto launcher = NewWithOptions(config, false, false, nullptr, nullptr, false, env);
  if (!launcher) return errors::Fail(launcher.error());
  auto client = (*launcher)->GetInProcessClientWithResolved(sc, info);
  if (!client) {
    slog::Default().Error("PortForward: Failed client SSH setup", logfields::Error(client.error()));
    return errors::Fail(client.error());
  }
  auto forward = portforward::PortForwardViaV2(sc, std::move(*client), address);
  if (!forward) return errors::Fail(forward.error());
  return std::unique_ptr<portforward::Service>(
      std::make_unique<launchedService>(std::move(*launcher), std::move(*forward)));
}

errors::Result<std::unique_ptr<portforward::Service>> VDKSSHClient::forwardThroughHops(
    const ctx::Context& c, const std::string& alias, const std::string& address) {
  SSHDestination hops;
  hops.Type = kDestinationSSHName;
  hops.SSHName = alias;
  auto client = getLastHopInProcessClient(c, hops);
  if (!client) return errors::Fail(client.error());
  return portforward::PortForwardViaV2(c, std::move(*client), address);
}

}  // namespace local::sshto
