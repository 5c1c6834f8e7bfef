/*
 * Turns a parsed link into a running session: an ssh link becomes a small shell script opened in a
 * terminal, an rdp link a direct launch. The shared base class owns the worker thread, the status
 * and the error path, while the two final classes supply the work, the log texts and the choice of
 * errors to show. Init has to come before Run, because Run derives the worker's context from the
 * one Init stored. The worker calls run, records and reports a failure, and then cancels that
 * context, which is what releases Run. The status and the stored context are shared between
 * threads under the status mutex.
 */
#include "local/urlhandler/tasks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "conc/thread.h"
#include "errors/syserr.h"
#include "local/rdpto/launcher.h"
#include "local/state/state.h"
#include "logfields/logfields.h"
#include "process/process.h"
#include "safefile/createtemp.h"
#include "slog/slog.h"
#include "sysfd/sysfd.h"
#include "text/shell.h"
#include "vdk/config/config.h"
#include "vdk/interaction/activities.h"

namespace local::urlhandler {

namespace detail {

std::function<errors::Result<std::string>()> executablePathFn = process::Executable;

// Parts the link left empty add no flag. With instance "i1", no team, bastions "b1" and "b2" and
// target "u@h" the result is: ssh --instance i1 --via b1 --via b2 --via-url-handler -- u@h. The
// "--" comes right before the target, so that by the usual convention a target starting with a
// dash is read as an operand and not as an option.
std::vector<std::string> sshArgs(const parsedURL& u) {
  std::vector<std::string> args = {"ssh"};
  if (!u.Instance.empty()) args.insert(args.end(), {"--instance", u.Instance});
  if (!u.Team.empty()) args.insert(args.end(), {"--team", u.Team});
  for (const auto& b : u.Bastions) args.insert(args.end(), {"--via", b});
  if (!u.UserAccessMethodB64Encoded.empty()) {
    args.insert(args.end(), {"--uam", u.UserAccessMethodB64Encoded});
  }
  args.insert(args.end(), {"--via-url-handler", "--", u.Target});
  return args;
}

// Text from the link enters the script through ShellJoin and nowhere else; debug adds a fixed
// line. The export has to precede exec, since exec replaces the shell and nothing after it would
// run.
std::string sshScript(const std::string& exe, const std::vector<std::string>& args, bool debug) {
  std::string script = "#!/bin/sh\n";
  if (debug) script += "export VDK_DEBUG=true\n";
  return script + "exec " + text::ShellJoin(exe, args) + "\n";
}

errors::Status launchRDP(const ctx::Context& c, const RDPLaunch& l) {
  return rdpto::NewClientLauncher(l.log, l.client, l.target, l.bastions, l.conf, "",
                                  l.selectedUserAccessMethod, std::nullopt)
      ->Launch(c);
}

RDPLauncherFn launchRDPFn = launchRDP;

// Makes the file at path executable and writes text into it. The file was
// created exclusively, but the temporary directory may be shared: it is
// opened without following a symbolic link, and the mode is changed on
// what was opened, so nothing put in its place is made executable.
errors::Status writeScript(const std::string& path, const std::string& text) {
  sysfd::Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errors::Fail(errors::PathErrno("open", path, errno));
  // fchmod sets the mode exactly, without the umask that would apply to a mode given at creation.
  if (::fchmod(fd.get(), 0755) != 0) return errors::Fail(errors::PathErrno("chmod", path, errno));
  const sysfd::WriteResult w = sysfd::WriteAll(fd.get(), text);
  if (w.err != 0) return errors::Fail(errors::PathErrno("write", path, w.err));
  return {};
}

}  // namespace detail

// The link is copied, but svc is kept by reference and has to outlive the task. The status carries
// made_name until Init replaces it with run_name.
linkTask::linkTask(tasks::HelperServices& svc, const parsedURL& u, std::string made_name,
                   std::string run_name)
    : log_(slog::Default()), svc_(svc), link_(u), run_name_(std::move(run_name)) {
  status_.SName = std::move(made_name);
}

// By now the derived destructor has joined already, so this finds nothing to join; it cannot stand
// in for that call, because the derived overrides the worker needs are gone at this point.
linkTask::~linkTask() { join(); }

void linkTask::join() {
  if (worker_.joinable()) worker_.join();
}

errors::Status linkTask::Init(const ctx::Context& c) {
  std::lock_guard lk(status_.SMtx);
  ctx_ = c;
  status_.STitle = std::string(kTaskTitle);
  status_.SName = run_name_;
  status_.SAction = std::string(kTaskAction);
  return {};
}

void linkTask::Run() {
  // The context is copied out in a scope of its own so that the mutex is free again before work
  // starts: work takes the same mutex to store an error, possibly on this very thread, and would
  // block on itself.
  ctx::Context parent;
  {
    std::lock_guard lk(status_.SMtx);
    parent = ctx_;
  }
  auto [c, cancel] = ctx::WithCancel(parent);
  logRun();
  // The lambda holds its own copies of c and cancel, because Run can return on a cancelled parent
  // while the worker is still going and its locals are then gone.
  if (auto st = conc::StartThreadInto(worker_, [this, c = c, cancel = cancel] { work(c, cancel); });
      !st) {
    // The link still runs, on this thread: only a cancellation waits for it.
    log_.Error("URL Handler could not start", logfields::Error(st.error()));
    work(c, cancel);
  }
  // Wakes on the worker's done() or on the end of the parent context. After the inline fallback
  // above it returns at once, as work has cancelled c already.
  c.Wait();
}

void linkTask::work(const ctx::Context& c, const ctx::CancelFunc& done) {
  const slog::Logger& log = log_;
  // The error is stored before done() is called, so a Run released by done() leaves a status that
  // already holds it. If the parent ends first, Run may return before the error is there.
  if (errors::Status st = run(c); !st) {
    {
      std::lock_guard lk(status_.SMtx);
      status_.SError = st.error();
    }
    log.Error(failureLog(), logfields::Error(st.error()));
    if (reports(st.error())) {
      // The dialog runs on c, so it has to come before done(), which cancels c. A dialog that
      // fails is logged and leaves the stored error as it was.
      if (errors::Status shown =
              svc_.ModalError(c, std::string(errorTitle()), st.error().Message());
          !shown) {
        log.Error("Failed to report error to app", logfields::Error(shown.error()));
      }
    }
  }
  done();
}

errors::Result<local::state::TeamPtr> linkTask::findAccount(const ctx::Context& c) {
  const slog::Logger& log = log_;
  auto st = svc_.GetState(c);
  if (!st) {
    log.Error("GetState failed", logfields::Error(st.error()));
    return errors::Fail(st.error());
  }
  auto account = (*st)->Find(link_.Team, link_.Instance);
  if (!account) {
    log.Error("Failed to find team", logfields::Error(account.error()));
    return errors::Fail(account.error());
  }
  // Find can succeed with a null account. Turning that into an error here lets callers dereference
  // the result without a check of their own.
  if (!*account) {
    log.Error("GetState: no active teams");
    return errors::Fail(ErrNoEnrolledTeams());
  }
  return *account;
}

errors::Status linkTask::checkUser(const local::state::TeamState& account) const {
  // The names are compared exactly, and an empty one on either side passes. A link for "u1" fails
  // on an account of "u2", but passes when the account's user is unknown.
  if (!link_.TeamUsername.empty() && !account.User.empty() && link_.TeamUsername != account.User) {
    return errors::Fail(
        errors::Errorf("This link was opened for %q, but the CLI is signed in as %q. Please switch "
                       "accounts by logging out and enrolling again with a different user.",
                       link_.TeamUsername, account.User));
  }
  return {};
}

namespace {

class sshURL final : public linkTask {
 public:
  sshURL(tasks::HelperServices& svc, const parsedURL& u)
      : linkTask(svc, u, "ssh_url_handler", "ssh_url") {}
  ~sshURL() override { join(); }

 private:
  errors::Status run(const ctx::Context& c) override {
    const slog::Logger& log = log_;
    log.Debug("Running URL Handler Task", slog::String("target", link_.Target));
    auto account = findAccount(c);
    if (!account) return errors::Fail(account.error());
    // Checked before the script is made, so a link for another user leaves no file behind and
    // opens no terminal.
    if (auto st = checkUser(**account); !st) return st;
    auto script = getOpenTerminal();
    if (!script) return errors::Fail(script.error());
    if (auto st = svc_.OpenTerminal(c, *script, {}); !st) {
      log.Error("Failed to open terminal", logfields::Error(st.error()));
      return st;
    }
    log.Debug("Finished URL Handler Task", slog::String("target", link_.Target));
    return {};
  }

  // The script that runs `vdk ssh` for the link; it stays where it is
  // written, for the terminal to run it later.
  errors::Result<std::string> getOpenTerminal() {
    auto exe = detail::executablePathFn();
    if (!exe) {
      log_.Error("Failed to get vdk executable path", logfields::Error(exe.error()));
      return errors::Fail(exe.error());
    }
    const std::string text = detail::sshScript(*exe, detail::sshArgs(link_), link_.Debug);
    auto path = safefile::CreateTemp(safefile::TempDir(), kScriptPattern);
    if (!path) return errors::Fail(path.error());
    // The text is complete and the descriptor out of scope before the path is handed on, so the
    // terminal gets a finished script.
    if (auto st = detail::writeScript(*path, text); !st) return errors::Fail(st.error());
    return *path;
  }

  bool reports(const errors::Error&) const override { return true; }
  std::string_view errorTitle() const override { return kSSHErrorTitle; }
  std::string_view failureLog() const override { return "URL Handler failed"; }
  void logRun() const override { log_.Debug("sshURL: Run", slog::String("s", link_.Target)); }
};

class rdpURL final : public linkTask {
 public:
  rdpURL(tasks::HelperServices& svc, const parsedURL& u)
      : linkTask(svc, u, "rdp_url_handler", "rdp_url") {}
  ~rdpURL() override { join(); }

 private:
  errors::Status run(const ctx::Context& c) override {
    const slog::Logger& log = log_;
    log.Debug("Running RDP URL Handler Task", slog::String("target", link_.Target));
    auto account = findAccount(c);
    if (!account) return errors::Fail(account.error());
    // The client is fetched ahead of the user check, so when both would fail, the client's error
    // is the one returned.
    auto client = svc_.TeamClient(c, (*account)->ID);
    if (!client) {
      log.Error("Failed to get Client", logfields::Error(client.error()));
      return errors::Fail(client.error());
    }
    if (auto st = checkUser(**account); !st) return st;
    auto conf = svc_.GetConfig(c);
    if (!conf) {
      log.Error("Failed to get config", logfields::Error(conf.error()));
      return errors::Fail(conf.error());
    }
    // The launch gets copies of the link's strings and shares ownership of the client and the
    // configuration.
    const RDPLaunch launch{.log = log_,
                           .client = *client,
                           .target = link_.Target,
                           .bastions = link_.Bastions,
                           .conf = *conf,
                           .selectedUserAccessMethod = link_.SelectedUserAccessMethod};
    // Called through the replaceable variable, on the worker thread; the task's Run stays blocked
    // until the launch returns or the parent context ends.
    if (auto st = detail::launchRDPFn(c, launch); !st) {
      log.Error("Failed to execute RDP from URL", logfields::Error(st.error()),
                slog::String("target", link_.Target),
                logfields::Strings("bastions", link_.Bastions),
                slog::String("selectedUserAccessMethod", methodText()),
                slog::String("conf", (*conf)->String()));
      return st;
    }
    log.Debug("Finished RDP URL Handler Task", slog::String("target", link_.Target));
    return {};
  }

  // The link's access method for the log: its JSON, or "none".
  std::string methodText() const {
    if (!link_.SelectedUserAccessMethod) return "none";
    auto j = link_.SelectedUserAccessMethod->MarshalJSON();
    // A method that cannot be encoded puts the encoding error's text in the log field, so logging
    // a failed launch cannot fail in turn.
    return j ? *j : j.error().Message();
  }

  // A pending access request was shown already, and a user who cancelled
  // knows; a wrapped cancellation is still reported.
  bool reports(const errors::Error& err) const override {
    // The first test compares the whole message, the second the error itself. "launch: access
    // request sent" would therefore be shown, while the bare "access request sent" is not.
    return err.Message() != "access request sent" && err != vdk::interaction::ErrUserCancelled();
  }
  std::string_view errorTitle() const override { return kRDPErrorTitle; }
  std::string_view failureLog() const override { return "RDP URL Handler failed"; }
  void logRun() const override { log_.Info("rdpURL: Run", slog::String("s", link_.Target)); }
};

}  // namespace

// The concrete classes are local to this source, so callers get a task through these two functions
// and hold it by its base, whose destructor is virtual.
std::unique_ptr<linkTask> newSSHURL(tasks::HelperServices& svc, const parsedURL& u) {
  return std::make_unique<sshURL>(svc, u);
}

std::unique_ptr<linkTask> newRDPURL(tasks::HelperServices& svc, const parsedURL& u) {
  return std::make_unique<rdpURL>(svc, u);
}

}  // namespace local::urlhandler
