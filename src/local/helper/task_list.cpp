// The task calls of helper.Agent (list, cancel), the account's dashboard in
// the browser, and links of the program's URL scheme run as tasks.
#include "local/helper/gui_rpc.h"
#include "local/helper/helper.h"
#include "local/urlhandler/urlhandler.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "svc/helper/helper.h"
#include "urlparse/query.h"
#include "utils/url.h"

namespace local::helper {

errors::Result<std::string> guiRPC::createTask(std::shared_ptr<tasks::Task> task) {
  return svc_.TaskManager().Add(std::move(task));
}

errors::Result<::helper::GetTasksResponse> guiRPC::GetTasks(const ctx::Context&,
                                                            const ::helper::GetTasksRequest&) {
  slog::Default().Debug("GetTasks Called");
  ::helper::GetTasksResponse resp;
  for (const auto& info : svc_.TaskManager().Tasks()) {
    ::helper::Task* t = resp.add_tasks();
    t->set_id(info->ID);
    const auto* typer = dynamic_cast<const svc::helper::TaskTyper*>(info->Task.get());
    t->set_task_type(typer != nullptr ? typer->HelperTaskType() : ::helper::TT_OTHER);
    // A task is listed only while it runs.
    t->set_status(::helper::TS_WORKING);
    const tasks::status::Status& st = info->Task->GetStatus();
    t->set_account_id(st.AccountID());
    t->set_title(st.Title());
    t->set_action(st.Action());
  }
  return resp;
}

errors::Result<::helper::CancelTaskResponse> guiRPC::CancelTask(
    const ctx::Context&, const ::helper::CancelTaskRequest& req) {
  const slog::Logger log = slog::Default();
  log.Error("CancelTask Called", slog::String("taskId", req.id()));
  if (!svc_.TaskManager().CancelByID(req.id())) {
    log.Error("CancelTask called on Task ID that wasn't found", slog::String("taskId", req.id()));
  }
  return ::helper::CancelTaskResponse{};
}

errors::Result<::helper::OpenDashboardResponse> guiRPC::OpenDashboard(
    const ctx::Context&, const ::helper::OpenDashboardRequest& req) {
  const slog::Logger log = slog::Default();
  auto st = svc_.state();
  if (!st) {
    log.Error("Failed to load account state", logfields::Error(st.error()));
    return errors::Fail(st.error());
  }
  local::state::TeamPtr account = st->FindTeamStateByID(req.accountid());
  if (!account) {
    return errors::Fail(errors::Errorf("account %s not found", req.accountid()));
  }
  auto u = utils::CreateSafeURL(account->URL);
  if (!u) {
    log.Error("Failed to parse account url", logfields::Error(u.error()),
              logfields::URL("url", account->URL));
    return errors::Fail(u.error());
  }
  // The team name is one piece of the path, escaped as paths are (a blank
  // becomes %20); scheme, host, port and query stay.
  u->Path = "/t/" + urlparse::PathEscape(account->Name);
  const std::string dashboard = u->String();
  if (errors::Status opened = svc_.triggerOpenURL(dashboard); !opened) {
    log.Error("Failed to launch url", logfields::Error(opened.error()),
              logfields::URL("url", dashboard));
    return errors::Fail(opened.error());
  }
  return ::helper::OpenDashboardResponse{};
}

errors::Result<::helper::HandleURLResponse> guiRPC::HandleURL(
    const ctx::Context&, const ::helper::HandleURLRequest& req) {
  const slog::Logger log = slog::Default();
  log.Info("rpc: HandleURL", logfields::URL("url", req.url()));
  auto task = local::urlhandler::Parse(svc_, req.url());
  if (!task) {
    log.Error("failed to Parse Vardeko URL", logfields::Error(task.error()),
              slog::String("input", req.url()));
    return errors::Fail(task.error());
  }
  // Answered as soon as the task is listed: what it does (a terminal, the
  // RDP viewer, an error dialog) comes afterwards.
  if (auto id = createTask(*task); !id) {
    log.Error("failed to create task for handling Vardeko URL", logfields::Error(id.error()),
              slog::String("input", req.url()));
    return errors::Fail(id.error());
  }
  log.Info("HandleURL Finished", slog::String("input", req.url()));
  return ::helper::HandleURLResponse{};
}

}  // namespace local::helper
