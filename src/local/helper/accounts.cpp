// The account calls of helper.Agent: the list, the enrolment stream, the
// removal and the choice of the default account. Every call loads the state
// file afresh; a change goes through the state lock and is applied to the
// file as it is then, so calls and tasks running at once keep each other's
// changes.
#include <memory>

#include "local/enroll/enroll.h"
#include "local/helper/add_account.h"
#include "local/helper/gui_rpc.h"
#include "local/helper/helper.h"
#include "local/state/locked.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "text/sprintf.h"
#include "urlparse/urlparse.h"

namespace local::helper {

namespace {

// The host of the public hosted service, taken from its instance URL so
// that the two never disagree.
const std::string& PublicServiceHost() {
  static const std::string host = [] {
    auto u = urlparse::Parse(local::enroll::kDefaultInstanceURL);
    return u ? u->Hostname() : std::string();
  }();
  return host;
}

}  // namespace

::helper::Account teamStateToAccount(const local::state::TeamState& t, bool is_default,
                                     const timestamp::Time& now) {
  ::helper::Account a;
  a.set_id(t.ID);
  a.set_human_name(text::Sprintf("%s@%s", t.User, t.Name));
  // Only the expiry counts: an expiry of exactly now is still active.
  const bool active = !t.ClientTokenExpires.IsZero() && !(now > t.ClientTokenExpires);
  a.set_status(active ? ::helper::AS_ACTIVE : ::helper::AS_UNKNOWN);
  const std::string marker = PublicServiceHost() + "/";
  a.set_instance_type(t.URL.find(marker) != std::string::npos ? ::helper::IT_PUBLIC_SAAS
                                                              : ::helper::IT_PRIVATE);
  a.set_instance_url(t.URL);
  a.set_username(t.User);
  a.set_teamname(t.Name);
  a.set_is_default(is_default);
  return a;
}

errors::Result<::helper::GetAccountsResponse> guiRPC::GetAccounts(
    const ctx::Context&, const ::helper::GetAccountsRequest&) {
  const slog::Logger log = slog::Default();
  log.Debug("GetAccounts Called");
  auto st = svc_.state();
  if (!st) {
    log.Error("Failed to load account state", logfields::Error(st.error()));
    return errors::Fail(st.error());
  }
  const auto running = svc_.TaskManager().Tasks();
  const timestamp::Time now = timestamp::Now();
  ::helper::GetAccountsResponse resp;
  for (const auto& t : st->Teams) {
    const bool is_default = !st->DefaultTeamID.empty() && t->ID == st->DefaultTeamID;
    ::helper::Account a = teamStateToAccount(*t, is_default, now);
    for (const auto& task : running) {
      if (task->Task->GetStatus().AccountID() == t->ID) a.set_status(::helper::AS_LOGGING_IN);
    }
    *resp.add_accounts() = std::move(a);
  }
  log.Debug("GetAccounts returned");
  return resp;
}

errors::Status guiRPC::AddAccount(const ::helper::AddAccountRequest& req,
                                  Agent_AddAccountServer& stream) {
  const slog::Logger log = slog::Default();
  log.Info("rpc: AddAccounts", logfields::URL("url", req.url()),
           slog::String("teamHint", req.team_hint()));
  auto url = local::enroll::MungePlatformURL(req.url());
  if (!url) {
    log.Error("rpc: AddAccounts failed munging platform URL", logfields::URL("url", req.url()),
              slog::String("teamHint", req.team_hint()), logfields::Error(url.error()));
    return errors::Fail(url.error());
  }
  auto sink = std::make_shared<AddAccountSink>(stream);
  auto task = std::make_shared<addAccountTask>(stream.Context(), svc_, *url, req.team_hint(), sink);
  auto id = createTask(task);
  if (!id) {
    sink->Close();
    return errors::Fail(id.error());
  }
  // Whichever way the handler leaves, the stream object goes with it: no
  // send may reach it afterwards, and the task (already finished, or still
  // waiting in the browser) is cancelled.
  struct Leave {
    AddAccountSink& sink;
    tasks::Manager& manager;
    const std::string& id;
    ~Leave() {
      sink.Close();
      manager.CancelByID(id);
    }
  } leave{*sink, svc_.TaskManager(), *id};
  log.Info("rpc: AddAccounts started background task", logfields::URL("url", *url),
           slog::String("teamHint", req.team_hint()), slog::String("taskId", *id));

  ::helper::AddAccountResponse first;
  first.mutable_ti()->set_id(*id);
  if (errors::Status st = sink->SendFirst(first); !st) {
    log.Info("rpc: AddAccounts response failed", logfields::Error(st.error()),
             slog::String("taskId", *id));
    return st;
  }
  auto [either, cancel] = ctx::WithCancel(stream.Context());
  {
    ctx::Registration work_ended = task->Done().AsContext().OnDone(cancel);
    either.Wait();
  }
  cancel();
  return {};
}

errors::Result<::helper::RemoveAccountResponse> guiRPC::RemoveAccount(
    const ctx::Context& c, const ::helper::RemoveAccountRequest& req) {
  const slog::Logger log = slog::Default();
  log.Debug("rpc: RemoveAccount", slog::String("id", req.id()));
  if (auto st = svc_.state(); !st) return errors::Fail(st.error());
  // The service is not told and running tasks of the account go on: this
  // only forgets the account on this computer.
  auto saved = local::state::UpdateStateFile(c, local::state::RemoveAccount(req.id()),
                                             svc_.StateLockOptions());
  if (!saved) {
    log.Error("Saving state in RemoveAccount failed", slog::String("id", req.id()),
              logfields::Error(saved.error()));
    return errors::Fail(saved.error());
  }
  return ::helper::RemoveAccountResponse{};
}

errors::Result<::helper::UseAccountResponse> guiRPC::UseAccount(
    const ctx::Context& c, const ::helper::UseAccountRequest& req) {
  slog::Default().Debug("rpc: UseAccount", slog::String("id", req.id()));
  auto st = svc_.state();
  if (!st) return errors::Fail(st.error());
  if (!st->FindTeamStateByID(req.id())) return errors::Fail(StateAccountNotFound(req.id()));
  const std::string id = req.id();
  auto saved = local::state::UpdateStateFile(
      c,
      [&](local::state::State& fresh) -> errors::Status {
        // Removed since it was found: the default must not name a ghost.
        if (!fresh.FindTeamStateByID(id)) return errors::Fail(StateAccountNotFound(id));
        fresh.SetDefaultTeam(id);
        return {};
      },
      svc_.StateLockOptions());
  if (!saved) return errors::Fail(saved.error());
  return ::helper::UseAccountResponse{};
}

}  // namespace local::helper
