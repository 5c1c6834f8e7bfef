// sshkit bridge: the ProxyCommand bridge on standard input and output, its
// target side dialling an ssh_config alias in-process, for tests that run
// the real ssh through it to a real sshd with client trust forwarding.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "appdir/appdir.h"
#include "client/sdk/client.h"
#include "client/sdk/options.h"
#include "keyring/keyring.h"
#include "local/proxycommand/bridge.h"
#include "local/proxycommand/fake_client.h"
#include "local/sshclient/client.h"
#include "local/sshclient/dial.h"
#include "pathutil/pathutil.h"
#include "sigend/sigend.h"
#include "slog/slog.h"
#include "sshutils/conf/defaults.h"
#include "sshutils/conf/parser.h"
#include "stream/fdconn.h"
#include "testing/sshkit/commands.h"
#include "vdk/config/config.h"

namespace sshkit {

namespace {

namespace pc = local::proxycommand;

// Plans by dialling the alias in the configuration, whatever is asked.
class AliasPlanner : public pc::HopPlanner {
 public:
  AliasPlanner(std::string alias, sshutils::conf::Config cfg)
      : alias_(std::move(alias)), cfg_(std::move(cfg)) {}
  errors::Result<std::shared_ptr<local::sshclient::Client>> GetInProcessClient(
      const ctx::Context& c, std::shared_ptr<client::sdk::ProxyCommandClient>, const std::string&,
      const std::optional<client::sdk::UserAccessMethod>&, const client::sdk::RequestOptions&,
      const std::vector<std::string>&) override {
    auto client = local::sshclient::Dial(c, alias_, cfg_, false);
    if (!client) return errors::Fail(client.error());
    return std::shared_ptr<local::sshclient::Client>(std::move(*client));
  }

 private:
  std::string alias_;
  sshutils::conf::Config cfg_;
};

// "ID,TEAM,USER,URL,TOKEN" as the account and its token.
bool ParseAccount(const std::string& text, local::state::TeamState* account, std::string* token) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  if (parts.size() != 5) return false;
  account->ID = parts[0];
  account->Name = parts[1];
  account->User = parts[2];
  account->URL = parts[3];
  *token = parts[4];
  return true;
}

}  // namespace

int Bridge(const Args& args) {
  size_t i = 0;
  sshutils::conf::Config cfg;
  if (std::string err; !ConfigFlag(args, &i, &cfg, &err)) return Fail(err);
  std::string trust, account_text;
  while (i + 1 < args.size() && args[i].starts_with("--")) {
    if (args[i] == "--trust") {
      trust = args[i + 1];
    } else if (args[i] == "--account") {
      account_text = args[i + 1];
    } else {
      return Fail("unknown option " + args[i]);
    }
    i += 2;
  }
  if (args.size() != i + 1) {
    return Fail(
        "usage: bridge [-F CONFIG] [--trust always|ask|never] [--account ID,TEAM,USER,URL,TOKEN] "
        "ALIAS");
  }
  const std::string alias = args[i];
  if (!trust.empty()) {
    auto block = sshutils::conf::ParseStringWithSourceFilename("Host " + alias + "\n",
                                                               "trust option", false);
    if (!block || block->size() < 2) return Fail("cannot make a block for " + alias);
    sshutils::conf::SetCustomOpts(
        *block->back(), local::sshclient::kClientTrustForwardOption,
        std::make_shared<std::any>(std::map<std::string, std::string>{{"enable", trust}}));
    cfg.push_back(block->back());
  }

  appdir::SetCurrent(appdir::New(appdir::kAppName));
  const appdir::Appdir dirs = *appdir::Current();
  auto conf = vdk::config::Load(pathutil::Join({dirs.Config, "vdk.conf"}));
  if (!conf) return Fail(conf.error().Message());
  auto keys = keyring::ProvideKeyring();
  if (!keys) return Fail(keys.error().Message());
  ctx::Context base = keyring::WithKeyring(appdir::WithContext(ctx::Background(), dirs), *keys);

  pc::FakeClientParams p;
  p.target = alias;
  p.conf = conf->Duplicate();
  p.options.allowClientTrustForwarding = true;
  if (!account_text.empty()) {
    local::state::TeamState account;
    std::string token;
    if (!ParseAccount(account_text, &account, &token))
      return Fail("--account wants ID,TEAM,USER,URL,TOKEN");
    auto api = client::sdk::New(client::sdk::NewStaticTokenSource(token), account.URL,
                                client::sdk::NewOptions(nullptr, *conf));
    if (!api) return Fail(api.error().Message());
    p.proxyCommandClient = *api;
    p.teamState = account;
  }
  p.planner = [alias, cfg](
                  const vdk::config::Config&,
                  const pc::ClientOptions&) -> errors::Result<std::unique_ptr<pc::HopPlanner>> {
    return std::unique_ptr<pc::HopPlanner>(std::make_unique<AliasPlanner>(alias, cfg));
  };
  auto dialer = std::make_shared<pc::FakeClient>(slog::Default(), std::move(p));
  pc::BridgeSettings s;
  s.Target = alias;
  s.Dialer = dialer;
  s.CleanupDelay = std::chrono::milliseconds(100);
  auto [bc, hang_up] = ctx::WithCancel(base);
  auto watch = sigend::Watch::Start(nullptr);
  if (!watch) return Fail(watch.error().Message());
  sigend::InOrder in_order([hang_up](int) { hang_up(); }, {.ordinary = {SIGHUP}});
  int rc = 0;
  {
    auto bridge = pc::NewBridgeServer(bc, slog::Default(), std::move(s));
    auto io = stream::FdConn::FromPipes(::dup(0), ::dup(1));
    if (!io) return Fail(io.error().Message());
    if (auto r = bridge->ListenAndServe(*io, *io); !r) rc = Fail(r.error().Message());
  }
  hang_up();
  (*watch)->EndIfCaught();
  return rc;
}

}  // namespace sshkit
