// Login and Logout of helper.Agent, and the login task.
#include "local/helper/login.h"

#include <memory>

#include "keyring/keyring.h"
#include "local/helper/gui_rpc.h"
#include "local/helper/helper.h"
#include "local/state/locked.h"
#include "logfields/logfields.h"
#include "slog/slog.h"

namespace local::helper {

namespace {

errors::Error VanishedAccount(std::string_view id) {
  return errors::Errorf("Login: State: couldn't find account with id: %s", id);
}

}  // namespace

loginTask::loginTask(HelperService& svc, local::state::TeamState account)
    : svc_(svc), account_(std::move(account)) {}

errors::Status loginTask::Init(const ctx::Context& c) {
  std::lock_guard lk(status_.SMtx);
  status_.SAccountID = account_.ID;
  ctx_ = c;
  return {};
}

void loginTask::SetAction(std::string_view action) {
  std::lock_guard lk(status_.SMtx);
  status_.SAction = std::string(action);
}

void loginTask::Run() {
  const slog::Logger log = slog::Default();
  ctx::Context c;
  {
    std::lock_guard lk(status_.SMtx);
    c = ctx_;
  }
  // The app learns at once that the account is logging in. No service call
  // is made before a watcher took this (or the task was cancelled).
  ::helper::WatchEvent ev;
  ev.set_event_type(::helper::WET_ACCOUNTS_UPDATE);
  if (errors::Status st = svc_.sendToWatcher(c, std::move(ev)); !st) {
    log.Info("Error sending event to watcher", slog::String("accountId", account_.ID),
             logfields::Error(st.error()));
  }
  if (errors::Status st = tryToLogin(c); !st) {
    log.Error("Logging in failed", slog::String("accountId", account_.ID),
              logfields::Error(st.error()));
  }
}

errors::Status loginTask::tryToLogin(const ctx::Context& c) {
  const std::string& id = account_.ID;
  SetAction(kLoginActionGetClient);
  auto st = svc_.state();
  if (!st) return errors::Fail(st.error());
  local::state::TeamPtr found = st->FindTeamStateByID(id);
  if (!found) return errors::Fail(VanishedAccount(id));
  auto account = std::make_shared<local::state::TeamState>(*found);
  if (auto ok = svc_.BrowserLogin(c, id, account, [this](std::string_view a) { SetAction(a); });
      !ok) {
    return ok;
  }
  auto box = keyring::GetSecretBox(c);
  if (!box) return errors::Fail(box.error());
  // Into the file as it is now: only this account's credentials change (a
  // logout or another login meanwhile stays for the others), every plain
  // token is sealed, and an account removed meanwhile is not brought back.
  auto saved = local::state::UpdateStateFile(
      c,
      [&](local::state::State& fresh) -> errors::Status {
        local::state::TeamPtr t = fresh.FindTeamStateByID(id);
        if (!t) return errors::Fail(VanishedAccount(id));
        local::state::CopyAccountTokens(*account, *t);
        if ((*box)->EncryptsTokens()) return fresh.EncryptTokensForState(c, **box);
        return {};
      },
      svc_.StateLockOptions());
  if (!saved) return errors::Fail(saved.error());
  SetAction(kLoginActionDone);
  return {};
}

errors::Result<::helper::LoginResponse> guiRPC::Login(const ctx::Context&,
                                                      const ::helper::LoginRequest& req) {
  const slog::Logger log = slog::Default();
  log.Debug("rpc: Login", slog::String("id", req.id()));
  auto st = svc_.state();
  if (!st) return errors::Fail(st.error());
  local::state::TeamPtr found = st->FindTeamStateByID(req.id());
  if (!found) {
    return errors::Fail(errors::Errorf("state: couldn't find account with id: %s", req.id()));
  }
  auto id = createTask(std::make_shared<loginTask>(svc_, *found));
  if (!id) return errors::Fail(id.error());
  log.Debug("rpc: Login started background task", slog::String("id", req.id()),
            slog::String("taskId", *id));
  return ::helper::LoginResponse{};
}

errors::Result<::helper::LogoutResponse> guiRPC::Logout(const ctx::Context& c,
                                                        const ::helper::LogoutRequest& req) {
  const slog::Logger log = slog::Default();
  log.Debug("rpc: Logout", slog::String("id", req.id()));
  const std::string id = req.id();
  auto st = svc_.state();
  if (!st) return errors::Fail(st.error());
  if (!st->FindTeamStateByID(id)) return errors::Fail(StateAccountNotFound(id));
  bool vanished = false;
  auto saved = local::state::UpdateStateFile(
      c,
      [&](local::state::State& fresh) -> errors::Status {
        local::state::TeamPtr t = fresh.FindTeamStateByID(id);
        if (!t) {
          vanished = true;
          return errors::Fail(StateAccountNotFound(id));
        }
        // Only the sign-in: the device token and the enrolment stay.
        t->RawClientToken.clear();
        t->ClientTokenExpires = {};
        return {};
      },
      svc_.StateLockOptions());
  if (!saved) {
    if (!vanished) {
      log.Error("Saving state in logout failed", slog::String("id", id),
                logfields::Error(saved.error()));
    }
    return errors::Fail(saved.error());
  }
  return ::helper::LogoutResponse{};
}

}  // namespace local::helper
