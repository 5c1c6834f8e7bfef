// The two link tasks. Both run their work on one worker thread of their
// own under a child of the task's context; Run returns when the work is
// over or the task's context ends, and the worker (which by then works on
// a cancelled context, so it ends promptly) is joined when the task is
// destroyed. A failure is stored as the status' error, logged, and shown
// to the user through ModalError.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local/state/state.h"
#include "local/urlhandler/urlhandler.h"
#include "slog/slog.h"

namespace local::urlhandler {

// What the RDP link task hands the RDP launcher: the task's logger, the
// account's client, the link's target and bastions, the configuration and
// the access method decoded from the link (none: the launch chooses). The
// link shares no folder and sends no request options.
struct RDPLaunch {
  slog::Logger log;
  std::shared_ptr<client::sdk::TeamClient> client;
  std::string target;
  std::vector<std::string> bastions;
  std::shared_ptr<const vdk::config::Config> conf;
  std::optional<client::sdk::UserAccessMethod> selectedUserAccessMethod;
};

namespace detail {
// Runs one RDP session for a link and returns when it is over, with the
// launch's failure unchanged. Every wait inside watches c. Tests replace it.
using RDPLauncherFn = std::function<errors::Status(const ctx::Context& c, const RDPLaunch& l)>;
extern RDPLauncherFn launchRDPFn;
errors::Status launchRDP(const ctx::Context& c, const RDPLaunch& l);
}  // namespace detail

class linkTask : public Handler {
 public:
  ~linkTask() override;
  tasks::status::Status& GetStatus() override { return status_; }
  // Keeps c; sets the name, title "Handling URL" and action "parsing".
  errors::Status Init(const ctx::Context& c) override;
  void Run() override;

 protected:
  linkTask(tasks::HelperServices& svc, const parsedURL& u, std::string made_name,
           std::string run_name);
  // The link's work on c.
  virtual errors::Status run(const ctx::Context& c) = 0;
  // Whether err goes to the user (ModalError with errorTitle()).
  virtual bool reports(const errors::Error& err) const = 0;
  virtual std::string_view errorTitle() const = 0;
  virtual std::string_view failureLog() const = 0;
  virtual void logRun() const = 0;

  // The account of the link: by team and instance, else the default one.
  // Fails with the state's or the lookup's error, or ErrNoEnrolledTeams.
  // Either way the task's logger has the reason.
  errors::Result<local::state::TeamPtr> findAccount(const ctx::Context& c);
  // The link's user against the account's (when both are known).
  errors::Status checkUser(const local::state::TeamState& account) const;

  // Waits for the worker; every final task calls it in its destructor,
  // before the parts the worker uses are gone.
  void join();

  tasks::status::Status status_;
  // The process's default logger when the task was made.
  const slog::Logger log_;
  tasks::HelperServices& svc_;
  const parsedURL link_;

 private:
  void work(const ctx::Context& c, const ctx::CancelFunc& done);

  const std::string run_name_;
  ctx::Context ctx_;  // under status_.SMtx
  std::thread worker_;
};

// Made by NewHandler for "ssh" and "rdp" links.
std::unique_ptr<linkTask> newSSHURL(tasks::HelperServices& svc, const parsedURL& u);
std::unique_ptr<linkTask> newRDPURL(tasks::HelperServices& svc, const parsedURL& u);

}  // namespace local::urlhandler
