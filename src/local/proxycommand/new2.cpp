// The bridge as the proxycommand command builds it, and the ssh launcher as
// its planner.
#include "local/proxycommand/bridge.h"
#include "local/proxycommand/fake_client.h"
#include "local/sshto/launcher.h"

namespace local::proxycommand {

namespace {

class LauncherPlanner : public HopPlanner {
 public:
  explicit LauncherPlanner(std::unique_ptr<sshto::VDKSSHClient> launcher)
      : launcher_(std::move(launcher)) {}

  errors::Result<std::shared_ptr<sshclient::Client>> GetInProcessClient(
      const ctx::Context& c, std::shared_ptr<client::sdk::ProxyCommandClient> api,
      const std::string& target, const std::optional<client::sdk::UserAccessMethod>& uam,
      const client::sdk::RequestOptions& options,
      const std::vector<std::string>& bastions) override {
    return launcher_->GetInProcessClient(c, std::move(api), target, uam, &options, bastions);
  }

 private:
  std::unique_ptr<sshto::VDKSSHClient> launcher_;
};

}  // namespace

PlannerFactory DefaultPlannerFactory() {
  return [](const vdk::config::Config& conf,
            const ClientOptions& options) -> errors::Result<std::unique_ptr<HopPlanner>> {
    bool prefer_bundled = conf.SSH.PreferBundledSSH.IsSet() && conf.SSH.PreferBundledSSH.Value();
    auto launcher = sshto::NewWithOptions(conf, options.proxyMode, false, options.hostKeyCallback,
                                          options.bannerCallback, prefer_bundled);
    if (!launcher) return errors::Fail(launcher.error());
    return std::unique_ptr<HopPlanner>(std::make_unique<LauncherPlanner>(std::move(*launcher)));
  };
}

std::unique_ptr<ProxyService> New2(
    const ctx::Context& c, slog::Logger l, std::string target, std::vector<std::string> bastions,
    std::optional<client::sdk::UserAccessMethod> uam,
    std::map<std::string, nlohmann::json> uam_filters, bool via_url_handler,
    std::shared_ptr<client::sdk::ProxyCommandClient> client, vdk::config::Config conf,
    std::optional<local::state::TeamState> team_state, std::shared_ptr<RequestObserver> observer,
    ClientOptions options) {
  int64_t timeout = conf.SSH.ConnectionFailedProcessTimeoutInSeconds.IsSet()
                        ? conf.SSH.ConnectionFailedProcessTimeoutInSeconds.Value()
                        : vdk::config::kDefaultConnectionFailedProcessTimeoutInSeconds;
  if (timeout <= 0) timeout = vdk::config::kDefaultConnectionFailedProcessTimeoutInSeconds;
  bool v3 = conf.Beta.SSHBridgeV3.IsSet() ? conf.Beta.SSHBridgeV3.Value()
                                          : vdk::config::kDefaultSSHBridgeV3;
  bool gateway = options.proxyMode;

  FakeClientParams p;
  p.target = target;
  p.bastions = std::move(bastions);
  p.userAccessMethod = std::move(uam);
  p.userAccessMethodFilters = std::move(uam_filters);
  p.viaURLHandler = via_url_handler;
  p.proxyCommandClient = std::move(client);
  p.conf = std::move(conf);
  p.teamState = std::move(team_state);
  p.requestObserver = observer;
  p.options = std::move(options);

  BridgeSettings s;
  s.Target = std::move(target);
  s.Dialer = std::make_shared<FakeClient>(l, std::move(p));
  s.Observer = std::move(observer);
  s.GatewayMode = gateway;
  s.ConfirmTimeout = std::chrono::seconds(timeout);
  s.BridgeV3 = v3;
  return NewBridgeServer(c, std::move(l), std::move(s));
}

}  // namespace local::proxycommand
