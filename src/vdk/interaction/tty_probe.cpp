// A small program the console tests run on a pseudo-terminal that is its
// controlling terminal. It asks one question through the console (or the
// installed implementation) and reports the answer as "key=value" lines on
// descriptor 3, so that the terminal carries nothing but the prompts.
//
//   tty_probe confirm QUESTION | unenroll DESCRIPTION | exit MESSAGE [MS]
//   tty_probe exit-then-confirm MESSAGE MS QUESTION
//   tty_probe ad NAME... | pending ID RESOURCE | warn MESSAGE
//   tty_probe two QUESTION1 QUESTION2 | user | browser
//   tty_probe uam-gen [MS [COUNT]] | uam [MS [COUNT]] | uam-then-confirm MS QUESTION
//   tty_probe uam-hostile uam|uam-gen
//   tty_probe busy uam|uam-gen MS
//
// MS shortens the time limit (milliseconds); COUNT offers only the first
// COUNT methods of the fixture. Exit status 0 unless the
// arguments are wrong.
//
// With PROBE_BACKGROUND set, the scenario runs in a child in a process group
// of its own, in the background of the terminal as a shell's `... &` job
// is; when the child is stopped the probe reports "stopped=SIGNAL NAME",
// kills it and exits 0.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "browser/browser.h"
#include "process/process.h"
#include "sysfd/sysfd.h"
#include "text/sprintf.h"
#include "vdk/interaction/access_method.h"
#include "vdk/interaction/console.h"
#include "vdk/interaction/noninteractive.h"
#include "vdk/interaction/probe_fixture.h"

namespace interaction = vdk::interaction;

namespace {

constexpr int kResultFd = 3;

void Report(std::string_view key, std::string_view value) {
  (void)sysfd::WriteAll(kResultFd, text::Sprintf("%s=%q\n", key, value));
}

void ReportErr(const errors::Error& err) { Report("err", err.IsNil() ? "" : err.Message()); }

// The answer, and a report of whether the queue was closed after it.
template <class T>
T Await(const interaction::AnswerQueue<T>& q) {
  auto r = interaction::Receive(ctx::Background(), q);
  if (!r) {
    T t;
    t.Err = r.error();
    return t;
  }
  // The console closes the queue just after the answer; an implementation
  // that leaves it open is found out after a while.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(5));
  auto again = interaction::Receive(c, q);
  cancel();
  Report("closed",
         !again && errors::Is(again.error(), interaction::ErrChannelClosed()) ? "true" : "false");
  return *r;
}

std::chrono::milliseconds Limit(int argc, char** argv, int at) {
  return std::chrono::milliseconds(argc > at ? std::atoi(argv[at]) : 90000);
}

int Usage() {
  std::fputs("usage: tty_probe SCENARIO ARGS...\n", stderr);
  return 2;
}

int RunConsole(int argc, char** argv) {
  const std::string what = argv[1];
  auto console = interaction::NewConsole();
  if (what == "confirm" && argc == 3) {
    auto r = Await(console->ConfirmWithWarning(ctx::Background(), argv[2]));
    Report("result", r.Result ? "true" : "false");
    ReportErr(r.Err);
  } else if (what == "unenroll" && argc == 3) {
    auto r = Await(console->ConfirmUnenrollFromTeam(ctx::Background(), argv[2]));
    Report("result", r.Result ? "true" : "false");
    ReportErr(r.Err);
  } else if (what == "exit" && argc >= 3) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), Limit(argc, argv, 3));
    auto r = Await(console->ConfirmToExit(c, argv[2]));
    cancel();
    Report("result", r.Result ? "true" : "false");
    ReportErr(r.Err);
  } else if (what == "exit-then-confirm" && argc == 5) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), Limit(argc, argv, 3));
    auto r = Await(console->ConfirmToExit(c, argv[2]));
    cancel();
    ReportErr(r.Err);
    Report("result", Await(console->ConfirmWithWarning(ctx::Background(), argv[4])).Result
                         ? "true"
                         : "false");
  } else if (what == "ad") {
    auto r = Await(console->RequestActiveDirectoryCredentials(
        ctx::Background(), std::vector<std::string>(argv + 2, argv + argc)));
    Report("username", r.Username);
    Report("password", r.Password);
    ReportErr(r.Err);
  } else if (what == "pending" && argc == 4) {
    ReportErr(Await(console->ShowAccessRequestPending(ctx::Background(), argv[2], argv[3])).Err);
  } else if (what == "warn" && argc == 3) {
    auto s = console->WarningWithoutPrompt(ctx::Background(), argv[2]);
    ReportErr(s ? errors::Error() : s.error());
  } else if (what == "two" && argc == 4) {
    // The second question is asked once the first holds the console.
    std::latch first_asked(1);
    auto ask = [&](const char* q, bool first) {
      auto queue = console->ConfirmWithWarning(ctx::Background(), q);
      if (first) first_asked.count_down();
      auto r = Await(queue);
      Report(q, r.Result ? "true" : "false");
    };
    std::thread a(ask, argv[2], true);
    first_asked.wait();
    std::thread b(ask, argv[3], false);
    a.join();
    b.join();
  } else if (what == "uam-gen" && argc <= 4) {
    interaction::SetUser(console);
    auto methods = interaction::probe::GeneratedMethods();
    if (argc == 4) methods.resize(std::min<size_t>(methods.size(), std::atoi(argv[3])));
    auto r = interaction::detail::SelectForGeneratedRecordsWithin(ctx::Background(), methods,
                                                                  "web-1", Limit(argc, argv, 2));
    Report("choice", r ? r->GetShortText() : "");
    ReportErr(r ? errors::Error() : r.error());
  } else if (what == "uam" && argc <= 4) {
    interaction::SetUser(console);
    auto methods = interaction::probe::Methods();
    if (argc == 4) methods.resize(std::min<size_t>(methods.size(), std::atoi(argv[3])));
    auto r = interaction::detail::SelectWithin(ctx::Background(), methods, "web-1",
                                               Limit(argc, argv, 2));
    Report("choice", r ? r->ShortText : "");
    ReportErr(r ? errors::Error() : r.error());
  } else if (what == "uam-hostile" && argc == 3) {
    interaction::SetUser(console);
    const auto generated = interaction::probe::HostileGeneratedMethods();
    std::string choice;
    errors::Error err;
    if (std::string(argv[2]) == "uam") {
      auto r = interaction::SelectUserAccessMethodWithTimeout(
          ctx::Background(), interaction::probe::Methods(generated), "web-1");
      if (r) choice = r->ShortText;
      if (!r) err = r.error();
    } else {
      auto r = interaction::SelectUserAccessMethodWithTimeoutForGeneratedRecords(
          ctx::Background(), generated, "web-1");
      if (r) choice = r->GetShortText();
      if (!r) err = r.error();
    }
    Report("choice", choice);
    ReportErr(err);
  } else if (what == "busy" && argc == 4) {
    // A selection that waits for another question to finish; its time
    // limit runs while it waits.
    interaction::SetUser(console);
    auto busy = console->ConfirmWithWarning(ctx::Background(), "Busy");
    const std::string form = argv[2];
    const auto limit = Limit(argc, argv, 3);
    errors::Error err;
    if (form == "uam") {
      auto r = interaction::detail::SelectWithin(ctx::Background(), interaction::probe::Methods(),
                                                 "web-1", limit);
      if (!r) err = r.error();
    } else {
      auto r = interaction::detail::SelectForGeneratedRecordsWithin(
          ctx::Background(), interaction::probe::GeneratedMethods(), "web-1", limit);
      if (!r) err = r.error();
    }
    ReportErr(err);
    Report("result", Await(busy).Result ? "true" : "false");
  } else if (what == "uam-then-confirm" && argc == 4) {
    interaction::SetUser(console);
    auto r = interaction::detail::SelectWithin(ctx::Background(), interaction::probe::Methods(),
                                               "web-1", Limit(argc, argv, 2));
    ReportErr(r ? errors::Error() : r.error());
    Report("result", Await(console->ConfirmWithWarning(ctx::Background(), argv[3])).Result
                         ? "true"
                         : "false");
  } else {
    return Usage();
  }
  // Waits for the prompt's task, so the terminal is back as it was before
  // the test looks at it.
  interaction::SetUser(nullptr);
  console.reset();
  Report("done", "true");
  return 0;
}

// The launcher without a terminal: the switch is set first, so the opener
// refuses.
int RunBrowser() {
  auto launcher = interaction::BrowserLauncher();
  const char* env = std::getenv(std::string(browser::kNoBrowserEnv).c_str());
  Report("env", env ? env : "<unset>");
  auto opened = launcher->OpenURL("https://example.invalid/");
  ReportErr(opened ? errors::Error() : opened.error());
  Report("done", "true");
  return 0;
}

int RunUser() {
  Report("hastty", interaction::HasTTY() ? "true" : "false");
  auto user = interaction::User();
  Report("kind",
         dynamic_cast<interaction::NonInteractive*>(user.get()) ? "noninteractive" : "console");
  const char* env = std::getenv(std::string(browser::kNoBrowserEnv).c_str());
  Report("env", env ? env : "<unset>");
  process::Command cmd;
  cmd.name = "/bin/sh";
  cmd.args = {"-c", "printf %s \"${VDK_NO_BROWSER-<unset>}\""};
  cmd.stdout_sink = process::Sink::Capture();
  auto out = process::Run(ctx::Background(), cmd);
  Report("child_env", out ? out->out : out.error().Message());
  if (dynamic_cast<interaction::NonInteractive*>(user.get())) {
    auto yes = interaction::Receive(ctx::Background(),
                                    user->ConfirmWithWarning(ctx::Background(), "Continue"));
    Report("confirm", yes && yes->Result ? "true" : "false");
    auto ad = interaction::Receive(
        ctx::Background(), user->RequestActiveDirectoryCredentials(ctx::Background(), {"a", "b"}));
    ReportErr(ad ? ad->Err : ad.error());
  }
  Report("done", "true");
  return 0;
}

int Run(int argc, char** argv) {
  if (std::string(argv[1]) == "user") return RunUser();
  if (std::string(argv[1]) == "browser") return RunBrowser();
  return RunConsole(argc, argv);
}

// Runs the scenario in the background of the terminal, reporting a stop.
int RunInTheBackground(int argc, char** argv) {
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::setpgid(0, 0);
    std::_Exit(Run(argc, argv));
  }
  int status = 0;
  while (::waitpid(child, &status, WUNTRACED) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFSTOPPED(status)) {
    Report("stopped", ::strsignal(WSTOPSIG(status)));
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return 0;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  // Lets a test hang the terminal up and see the read fail instead of the
  // process end.
  if (std::getenv("PROBE_IGNORE_HUP") != nullptr) ::signal(SIGHUP, SIG_IGN);
  if (std::getenv("PROBE_BACKGROUND") != nullptr) return RunInTheBackground(argc, argv);
  return Run(argc, argv);
}
