// The session context's clients that need the account's tokens: the device
// client with its daily token refresh, the account client with the browser
// login, and the team client by authentication mode. Every write of the
// state file happens under the state lock, after the file was read again,
// so a login or refresh of another process is taken over rather than
// repeated or undone.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "client/sdk/client.h"
#include "client/sdk/hostcheck.h"
#include "client/sdk/tokens.h"
#include "keyring/keyring.h"
#include "sysfd/sysfd.h"
#include "terminal/writer.h"
#include "vdk/app.h"
#include "vdk/vdkui.h"

namespace vdk {
namespace {

using local::state::TeamState;

// The account's credentials as the state file holds them now, copied into
// account; false (and account unchanged) when the file no longer has it.
errors::Result<bool> TakeOverFromFile(const std::string& dir, TeamState& account) {
  auto fresh = local::state::LoadState(dir);
  if (!fresh) return errors::Fail(fresh.error());
  auto on_disk = account.ID.empty() ? nullptr : fresh->FindTeamStateByID(account.ID);
  if (!on_disk) return false;
  local::state::CopyAccountTokens(*on_disk, account);
  return true;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

TeamState vdkui::Snapshot(const local::state::TeamPtr& account) {
  std::lock_guard lock(accountMtx_);
  return *account;
}

void vdkui::Publish(const local::state::TeamPtr& account, const TeamState& from) {
  std::lock_guard lock(accountMtx_);
  local::state::CopyAccountTokens(from, *account);
}

errors::Result<std::shared_ptr<client::sdk::CompositeClient>> vdkui::DeviceClient() {
  auto account = CurrentAccount();
  if (!account) return errors::Fail(account.error());
  auto opts = ClientOptions(context_);
  if (!opts) return errors::Fail(opts.error());

  std::lock_guard lock(deviceClientMtx_);
  const TeamState acct = Snapshot(*account);
  if (!deviceClient_) {
    auto token = acct.GetDecryptedToken(context_);
    if (!token) return errors::Fail(token.error());
    auto c = NewTokenClient(std::move(*token), acct.URL);
    if (!c) return errors::Fail(c.error());
    deviceClient_ = std::move(*c);
  }
  if (hooks.now() > acct.TokenRefreshAfter) {
    if (auto st = RefreshDeviceToken(*account); !st) return errors::Fail(st.error());
  }
  return deviceClient_;
}

errors::Status vdkui::RefreshDeviceToken(const local::state::TeamPtr& shared) {
  auto held = local::state::LockStateFile(context_, LockOptions());
  if (!held) return errors::Fail(held.error());
  // Another process may have refreshed while this one waited: its token is
  // the valid one now, and refreshing again would only rotate it once more.
  TeamState account = Snapshot(shared);
  const std::string before = account.RawToken;
  if (auto taken = TakeOverFromFile(DataDir(), account); !taken) {
    return errors::Fail(taken.error());
  }
  Publish(shared, account);
  const bool due = hooks.now() > account.TokenRefreshAfter;
  if (account.RawToken != before || !due) {
    auto token = account.GetDecryptedToken(context_);
    if (!token) return errors::Fail(token.error());
    auto c = NewTokenClient(std::move(*token), account.URL);
    if (!c) return errors::Fail(c.error());
    deviceClient_ = std::move(*c);
  }
  if (!due) return {};
  // The service may retire the old token as it hands out the new one, so
  // the refresh is asked for only once the new one can be stored.
  if (auto st = local::state::CheckUpdatable(DataDir()); !st) return errors::Fail(st.error());

  auto facts = hooks.device_facts(context_);
  if (!facts) return errors::Fail(facts.error());
  auto token = deviceClient_->RefreshClientToken(
      context_, client::sdk::RefreshClientTokenOptions{client::sdk::RawJSON{*facts}});
  if (!token) return errors::Fail(token.error());
  if (auto st = account.SetToken(context_, *token); !st) return errors::Fail(st.error());
  account.TokenRefreshAfter = hooks.now().UTC().Add(client::sdk::kDeviceTokenRefreshInterval);
  // The new token is kept only together with its refresh time, and only
  // once it is on disk.
  auto saved =
      local::state::UpdateLocked(*held, DataDir(), local::state::SetAccountTokens(account));
  if (!saved) return errors::Fail(saved.error());
  Publish(shared, account);
  auto c = NewTokenClient(std::move(*token), account.URL);
  if (!c) return errors::Fail(c.error());
  deviceClient_ = std::move(*c);
  return {};
}

errors::Result<std::shared_ptr<client::sdk::CompositeClient>> vdkui::Client() {
  {
    std::lock_guard lock(clientMtx_);
    if (client_) return client_;
  }
  auto device = DeviceClient();
  if (!device) return errors::Fail(device.error());
  auto account = CurrentAccount();
  if (!account) return errors::Fail(account.error());
  if (!local::state::HasValidClientToken(Snapshot(*account), hooks.now())) {
    auto st = withStateLock([&](local::state::State&, const local::state::TeamPtr& acct,
                                const filelock::Lock& held) { return Login(*device, acct, held); });
    if (!st) return errors::Fail(st.error());
  }
  auto opts = ClientOptions(context_);
  if (!opts) return errors::Fail(opts.error());

  std::lock_guard lock(clientMtx_);
  if (!client_) {
    auto token = Snapshot(*account).GetDecryptedClientToken(context_);
    if (!token) return errors::Fail(token.error());
    auto c = client::sdk::New(client::sdk::NewStaticTokenSource(std::move(*token)), (*account)->URL,
                              *opts);
    if (!c) return errors::Fail(c.error());
    client_ = std::move(*c);
  }
  return client_;
}

errors::Status vdkui::Login(const std::shared_ptr<client::sdk::CompositeClient>& device_client,
                            const local::state::TeamPtr& shared, const filelock::Lock& held) {
  // Another task of this command logged in while this one waited.
  auto account = std::make_shared<TeamState>(Snapshot(shared));
  if (local::state::HasValidClientToken(*account, hooks.now())) return {};
  // Another process did: take its tokens over instead of a second login.
  const std::string device_token = account->RawToken;
  if (auto taken = TakeOverFromFile(DataDir(), *account); !taken) {
    return errors::Fail(taken.error());
  }
  Publish(shared, *account);
  if (local::state::HasValidClientToken(*account, hooks.now())) return {};
  auto device = device_client;
  if (account->RawToken != device_token) {
    // The device token was refreshed elsewhere; the old one may be revoked.
    auto token = account->GetDecryptedToken(context_);
    if (!token) return errors::Fail(token.error());
    auto c = NewTokenClient(std::move(*token), account->URL);
    if (!c) return errors::Fail(c.error());
    device = std::move(*c);
  }
  // A sign-in the user completes in the browser is of use only once saved.
  if (auto st = local::state::CheckUpdatable(DataDir()); !st) return errors::Fail(st.error());

  auto facts = hooks.device_facts(context_);
  if (!facts) return errors::Fail(facts.error());
  auto login = device->ClientLogin(context_, *facts);
  if (!login) return errors::Fail(login.error());
  // The page the user is sent to must be the service's own, as every URL
  // it hands back is.
  if (auto s =
          client::sdk::checkHostMatchesURL(account->URL, "complete login", login->CompleteLoginURL);
      !s) {
    return errors::Fail(s.error());
  }
  OpenURL(login->CompleteLoginURL, kPurposeAuthenticate);
  auto answer = device->WaitForClientLogin(context_, *login);
  if (!answer) return errors::Fail(answer.error());
  (void)terminal::Stderr().Write(kBrowserStepCompleted);
  auto bound = device->RefreshClientTokenOnUserBinding(
      context_, client::sdk::RefreshClientTokenOptions{client::sdk::RawJSON{*facts}}, *answer,
      account);
  if (!bound) return errors::Fail(bound.error());

  // Tokens still plain in the file are sealed as it is written.
  auto box = keyring::GetSecretBox(context_);
  if (!box) return errors::Fail(box.error());
  const TeamState mine = *account;
  auto saved = local::state::UpdateLocked(
      held, DataDir(), [&](local::state::State& fresh) -> errors::Status {
        if (auto s = local::state::SetAccountTokens(mine)(fresh); !s) return s;
        if ((*box)->EncryptsTokens()) return fresh.EncryptTokensForState(context_, **box);
        return {};
      });
  if (!saved) return errors::Fail(saved.error());
  Publish(shared, mine);
  return {};
}

errors::Result<std::shared_ptr<client::sdk::TeamClient>> vdkui::TeamClient(bool allow_forwarding) {
  if (HXVTokenAuth) {
    if (auto st = setTeamClientForWorkload(); !st) return errors::Fail(st.error());
    std::lock_guard lock(clientMtx_);
    return teamClient_;
  }

  std::string token, url, team;
  std::shared_ptr<client::sdk::CompositeClient> composite;
  const std::string sock = Getenv("VDK_AUTH_SOCK");
  if (ServiceAuth) {
    auto sc = ServiceClient();
    if (!sc) return errors::Fail(sc.error());
    composite = sc->first;
    team = sc->second;
    auto t = composite->Token(context_);
    if (!t) return errors::Fail(t.error());
    token = t->AccessToken;
    url = composite->URL();
  } else if (!sock.empty() && allow_forwarding) {
    auto t = ctfToken(context_, sock);
    if (!t) return errors::Fail(t.error());
    token = std::move(t->token);
    url = std::move(t->url);
    team = std::move(t->team);
  } else {
    auto c = Client();
    if (!c) return errors::Fail(c.error());
    composite = *c;
    auto account = CurrentAccount();
    if (!account) return errors::Fail(account.error());
    auto t = Snapshot(*account).GetDecryptedClientToken(context_);
    if (!t) return errors::Fail(t.error());
    token = std::move(*t);
    url = (*account)->URL;
    team = (*account)->Name;
  }

  std::lock_guard lock(clientMtx_);
  if (teamClient_ && !ServiceAuth) return teamClient_;
  if (team.empty()) {
    // The token's owner says which team it is for; a forwarded token has no
    // client yet to ask with.
    if (!composite) {
      auto c = NewTokenClient(token, url);
      if (!c) return errors::Fail(c.error());
      composite = std::move(*c);
    }
    auto info = composite->TokenInfo(context_);
    if (!info) return errors::Fail(info.error());
    team = info->Team;
  }
  auto opts = ClientOptions(context_);
  if (!opts) return errors::Fail(opts.error());
  auto tc = client::sdk::NewTeamClient(
      team, url, {client::sdk::WithTokenSource(client::sdk::NewStaticTokenSource(token))}, *opts);
  if (!tc) return errors::Fail(tc.error());
  teamClient_ = std::move(*tc);
  return teamClient_;
}

}  // namespace vdk
