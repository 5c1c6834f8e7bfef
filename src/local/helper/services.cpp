// What the helper offers its tasks and handlers: the state and the
// configuration loaded afresh, client options, API clients of an account
// from its stored tokens (with the device-token renewal and the browser
// login they may need), the browser, and the desktop app's terminal.
#include <utility>

#include "appdir/appdir.h"
#include "client/sdk/client.h"
#include "client/sdk/hostcheck.h"
#include "client/sdk/tokens.h"
#include "client/useragent/useragent.h"
#include "local/helper/helper.h"
#include "local/state/locked.h"
#include "logfields/logfields.h"
#include "pathutil/pathutil.h"
#include "slog/slog.h"
#include "svc/helper/helper.h"
#include "text/shell.h"
#include "timestamp/timestamp.h"
#include "vdk/config/config.h"

namespace local::helper {

namespace {

constexpr std::string_view kConfigFileName = "vdk.conf";

}  // namespace

errors::Error StateAccountNotFound(std::string_view id) {
  return errors::Errorf("State: couldn't find account with id: %s", id);
}

std::string shellCommand(const std::string& command, const std::vector<std::string>& args) {
  // The command itself is quoted too: a temporary directory with a blank
  // or a shell character in its name must still name one program. A plain
  // path stays byte for byte as it is.
  return text::ShellJoin(command, args);
}

local::state::StateLockOptions HelperService::StateLockOptions() const {
  return {.dir = state_file_dir_, .notice = [](std::string_view line) {
            // No terminal here: the wait goes to the log.
            if (line.ends_with('\n')) line.remove_suffix(1);
            slog::Default().Info(std::string(line));
          }};
}

errors::Result<std::shared_ptr<local::state::State>> HelperService::GetState(const ctx::Context&) {
  auto st = state();
  if (!st) return errors::Fail(st.error());
  return std::make_shared<local::state::State>(std::move(*st));
}

errors::Result<std::shared_ptr<const vdk::config::Config>> HelperService::GetConfig(
    const ctx::Context&) {
  const auto dirs = appdir::Current();
  if (!dirs) return errors::Fail(errors::New("helper: no per-user directories"));
  auto cfg = vdk::config::Load(pathutil::Join({dirs->Config, kConfigFileName}));
  if (!cfg) return errors::Fail(cfg.error());
  return std::make_shared<const vdk::config::Config>(std::move(*cfg));
}

errors::Result<client::sdk::Options> HelperService::ClientOptions(const ctx::Context& c) {
  auto cfg = GetConfig(c);
  if (!cfg) return errors::Fail(cfg.error());
  return client::sdk::NewOptions(&client::useragent::DefaultVDKHelper(), **cfg);
}

errors::Status HelperService::OpenBrowserURL(const ctx::Context&, std::string_view url) {
  slog::Default().Debug("OpenBrowserURL", slog::String("url", std::string(url)));
  return browser_launcher_->OpenURL(url);
}

errors::Result<std::pair<bool, std::shared_ptr<client::sdk::CompositeClient>>>
HelperService::rawDeviceClient(const ctx::Context& c, const std::string&,
                               local::state::TeamState account) {
  auto opts = ClientOptions(c);
  if (!opts) return errors::Fail(opts.error());
  auto token = account.GetDecryptedToken(c);
  if (!token) return errors::Fail(token.error());
  auto client = client_factory_->NewCompositeClient(
      client::sdk::NewStaticTokenSource(std::move(*token)), account.URL, *opts);
  if (!client) return errors::Fail(client.error());
  const bool due = timestamp::Now() > account.TokenRefreshAfter;
  return std::make_pair(due, std::move(*client));
}

errors::Result<std::string> HelperService::DeviceFacts(const ctx::Context& c) {
  if (auto st = device_->Gather(c, local::device::GatherModeClient); !st) {
    return errors::Fail(st.error());
  }
  return device_->JSON();
}

errors::Result<std::shared_ptr<client::sdk::CompositeClient>> HelperService::DeviceClient(
    const ctx::Context& c, const std::string& id, local::state::TeamState& account) {
  auto raw = rawDeviceClient(c, id, account);
  if (!raw) return errors::Fail(raw.error());
  if (!raw->first) return raw->second;
  slog::Default().Debug("device token should refresh", slog::String("teamID", id));
  // The service may retire the old token as it hands out the new one, so
  // the refresh is asked for only once the new one can be stored.
  if (auto st = local::state::CheckUpdatable(StateLockOptions().dir); !st) {
    return errors::Fail(st.error());
  }
  auto facts = DeviceFacts(c);
  if (!facts) return errors::Fail(facts.error());
  auto token = raw->second->RefreshClientToken(
      c, client::sdk::RefreshClientTokenOptions{client::sdk::RawJSON{*facts}});
  if (!token) return errors::Fail(token.error());
  if (auto st = account.SetToken(c, *token); !st) return errors::Fail(st.error());
  account.TokenRefreshAfter = timestamp::Now().UTC().Add(client::sdk::kDeviceTokenRefreshInterval);
  // The service may have retired the old token already: the new one is
  // stored at once (only this account's credentials, under the state lock)
  // rather than left to a later save that might never come.
  auto saved =
      local::state::UpdateStateFile(c, local::state::SetAccountTokens(account), StateLockOptions());
  if (!saved) return errors::Fail(saved.error());
  auto opts = ClientOptions(c);
  if (!opts) return errors::Fail(opts.error());
  return client_factory_->NewCompositeClient(client::sdk::NewStaticTokenSource(std::move(*token)),
                                             account.URL, *opts);
}

errors::Status HelperService::BrowserLogin(const ctx::Context& c, const std::string& id,
                                           std::shared_ptr<local::state::TeamState> account,
                                           const LoginSteps& step) {
  auto device = DeviceClient(c, id, *account);
  if (!device) return errors::Fail(device.error());
  // A sign-in the user completes in the browser is of use only once saved.
  if (auto st = local::state::CheckUpdatable(StateLockOptions().dir); !st) {
    return errors::Fail(st.error());
  }
  step(kLoginActionGatherDeviceInfo);
  auto facts = DeviceFacts(c);
  if (!facts) return errors::Fail(facts.error());
  step(kLoginActionCreateLogin);
  auto login = (*device)->ClientLogin(c, *facts);
  if (!login) return errors::Fail(login.error());
  step(kLoginActionOpenBrowserURL);
  if (auto ok =
          client::sdk::checkHostMatchesURL(account->URL, "complete login", login->CompleteLoginURL);
      !ok) {
    return errors::Fail(ok.error());
  }
  if (auto ok = OpenBrowserURL(c, login->CompleteLoginURL); !ok) return errors::Fail(ok.error());
  step(kLoginActionWaitForClientLogin);
  auto answer = (*device)->WaitForClientLogin(c, *login);
  if (!answer) return errors::Fail(answer.error());
  step(kLoginActionSaveToken);
  auto bound = (*device)->RefreshClientTokenOnUserBinding(
      c, client::sdk::RefreshClientTokenOptions{client::sdk::RawJSON{*facts}}, *answer, account);
  if (!bound) return errors::Fail(bound.error());
  return {};
}

errors::Result<std::shared_ptr<client::sdk::CompositeClient>> HelperService::Client(
    const ctx::Context& c, const std::string& id) {
  auto st = state();
  if (!st) return errors::Fail(st.error());
  local::state::TeamPtr found = st->FindTeamStateByID(id);
  if (!found) return errors::Fail(StateAccountNotFound(id));
  auto account = std::make_shared<local::state::TeamState>(*found);
  if (!local::state::HasValidClientToken(*account, timestamp::Now())) {
    if (auto ok = BrowserLogin(c, id, account, [](std::string_view) {}); !ok) {
      return errors::Fail(ok.error());
    }
    // Only this account's credentials, into the state as it is on disk: no
    // other account is touched and a removed one is not brought back.
    auto saved = local::state::UpdateStateFile(c, local::state::SetAccountTokens(*account),
                                               StateLockOptions());
    if (!saved) return errors::Fail(saved.error());
  }
  auto opts = ClientOptions(c);
  if (!opts) return errors::Fail(opts.error());
  auto token = account->GetDecryptedClientToken(c);
  if (!token) return errors::Fail(token.error());
  return client_factory_->NewCompositeClient(client::sdk::NewStaticTokenSource(std::move(*token)),
                                             account->URL, *opts);
}

errors::Result<std::shared_ptr<client::sdk::TeamClient>> HelperService::TeamClient(
    const ctx::Context& c, const std::string& account_id) {
  auto composite = Client(c, account_id);
  if (!composite) return errors::Fail(composite.error());
  auto info = (*composite)->TokenInfo(c);
  if (!info) return errors::Fail(info.error());
  auto opts = ClientOptions(c);
  if (!opts) return errors::Fail(opts.error());
  auto token = (*composite)->Token(c);
  if (!token) return errors::Fail(token.error());
  return client::sdk::NewTeamClient(
      info->Team, (*composite)->URL(),
      {client::sdk::WithTokenSource(client::sdk::NewStaticTokenSource(token->AccessToken))}, *opts);
}

errors::Status HelperService::OpenTerminal(const ctx::Context& c, const std::string& command,
                                           const std::vector<std::string>& args) {
  slog::Default().Debug("OpenTerminal", slog::String("cmd", command),
                        logfields::Strings("args", args));
  ::helper::OpenTerminalPayload payload;
  payload.set_app(::helper::TA_NO_PREFERENCE);
  payload.set_command(shellCommand(command, args));
  auto ev = svc::helper::AsWatchEvent(payload);
  if (!ev) return errors::Fail(ev.error());
  return sendToWatcher(c, std::move(*ev));
}

}  // namespace local::helper
