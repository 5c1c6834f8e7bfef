// Links of the URL scheme: every refusal with its text and in its order,
// both forms read with their query rules, and the link tasks against fake
// helper services (the SSH task's script byte for byte, the user check,
// the RDP task's failure reports).
#include "local/urlhandler/urlhandler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "conc/event.h"
#include "local/state/state.h"
#include "local/urlhandler/tasks.h"
#include "slog/capture.h"
#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "vdk/config/config.h"
#include "vdk/interaction/activities.h"

namespace local::urlhandler {
namespace {

// Whole texts are compared, so rewording a refusal breaks this test. Several links would fail in
// more than one way if the checks ran in another order, which makes the table a record of their
// order too.
TEST(ParseURLTest, RefusalsCarryTheirTexts) {
  struct Case {
    std::string link;
    std::string message;
  };
  // Some rows turn on decoding. "o%2Fps" is decoded before the path is split, giving t, o, ps, a,
  // web01, ssh: six parts, not five. "ACCESS" does not equal the classic host, so that link is
  // read as version 2 and its one-part path is refused. "uam=e30" fails for want of its "="
  // padding; the padded text is accepted further down. The control character rows cover DEL (%7F)
  // and the two-byte U+0085 as well as newline and tab.
  const std::vector<Case> cases = {
      {"https://x", "invalid URL Scheme"},
      {"access/ssh?target=web01", "invalid URL Scheme"},
      {"vardeko://ACCESS/ssh?target=web01",
       "Invalid Vardeko URL: Path segment must contain 5 parts"},
      {"vardeko://access/ssh/?target=web01", "supplied Path was not recognized"},
      {"vardeko://access/SSH?target=web01", "supplied Path was not recognized"},
      {"vardeko://access/ssh", "failed to validate ssh target: missing server in ssh target"},
      {"vardeko://h/t/o%2Fps/a/web01/ssh",
       "Invalid Vardeko URL: Path segment must contain 5 parts"},
      {"vardeko://h/x/ops/a/web01/ssh", "Invalid Vardeko URL: /t missing"},
      {"vardeko://h/t/ops/b/web01/ssh", "Invalid Vardeko URL: /t/<team>/a missing"},
      {"vardeko://h/t/ops/a/web01/SSH",
       "unsupported method: SSH - either URL is incorrect or client requires an update"},
      {"vardeko://h/t/ops/a/-x/ssh",
       "failed to validate ssh target: ssh target must not begin with '-'"},
      {"vardeko://h/t/ops/a/web01/ssh?uam=%2A%2A%2A",
       "'uam' parameter in the url is not encoded properly"},
      {"vardeko://h/t/ops/a/web01/ssh?uam=e30",
       "'uam' parameter in the url is not encoded properly"},
      {"vardeko://h/t/ops/a/web01/rdp?uam=ew%3D%3D",
       "'uam' parameter in the url is not formatted properly"},
      {"vardeko://h/t/ops/a/web01/ssh?team_username=a%0Ab",
       "team_username contains forbidden control characters"},
      {"vardeko://h/t/ops/a/we%7Fb/rdp", "target contains forbidden control characters"},
      {"vardeko://h/t/o%C2%85ps/a/web01/rdp", "team contains forbidden control characters"},
      {"vardeko://access/ssh?target=web01&via=b%09x", "via contains forbidden control characters"},
      // Far longer than any user name: refused, not matched on the stack.
      {"vardeko://access/ssh?target=" + std::string(30000, 'a') + "%40web01",
       "failed to validate ssh target: username contains insecure characters"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.link);
    // Stops the test here if a link is accepted, because the next line reads the error of a
    // refusal.
    ASSERT_FALSE(u) << c.link;
    EXPECT_EQ(u.error().Message(), c.message) << c.link;
  }
  // The table compares texts; these two lines check that callers can also recognize the refusals
  // through errors::Is.
  EXPECT_TRUE(errors::Is(ParseURL("https://x").error(), ErrInvalidScheme()));
  EXPECT_TRUE(errors::Is(ParseURL("vardeko://access/x").error(), ErrInvalidPath()));
  // The URL parser's own refusal comes through unchanged.
  EXPECT_FALSE(ParseURL("vardeko://h/t/ops/a/web\x01/ssh"));
}

TEST(ParseURLTest, BothFormsAreReadWithTheirKeys) {
  // The scheme matches in any case, unlike the host. Repeated keys differ: target keeps its last
  // value, so alice@web01 gives way to web02, while via collects both values in link order. The
  // fragment does not end up in any value. The uam text here would be refused in a version 2 link.
  auto classic = ParseURL(
      "VARDEKO://access/ssh?target=alice%40web01&team=ops&instance=i.example.com&via=b1&via=b2&"
      "uam=%2A%2A%2A&target=web02#frag");
  ASSERT_TRUE(classic) << classic.error().Message();
  EXPECT_TRUE(classic->IsClassic);
  EXPECT_EQ(classic->Method, "ssh");
  EXPECT_EQ(classic->Target, "web02") << "the last value wins";
  EXPECT_EQ(classic->Team, "ops");
  EXPECT_EQ(classic->Instance, "i.example.com");
  EXPECT_EQ(classic->Bastions, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(classic->UserAccessMethodB64Encoded, "") << "the classic form ignores uam";

  // An empty host is allowed and leaves Instance empty. In the second link the doubled and
  // trailing slashes make empty segments that do not count, so five parts remain.
  for (const std::string link :
       {"vardeko:///t/ops/a/web01/ssh", "vardeko://h//t/ops//a/web01/ssh/"}) {
    // In a query "+" stands for a space, so "b+2" becomes "b 2". Team and target come from the
    // path in this form, and the query keys of those names change nothing.
    auto v2 = ParseURL(link + "?via=b1&via=b+2&team=ignored&target=ignored");
    ASSERT_TRUE(v2) << link << ": " << v2.error().Message();
    EXPECT_FALSE(v2->IsClassic);
    EXPECT_EQ(v2->Team, "ops");
    EXPECT_EQ(v2->Target, "web01");
    EXPECT_EQ(v2->Method, "ssh");
    EXPECT_EQ(v2->Instance, link.find("//h/") != std::string::npos ? "h" : "");
    EXPECT_EQ(v2->Bastions, (std::vector<std::string>{"b1", "b 2"}));
  }

  // The JSON null is no access method; an RDP target is not an SSH target.
  auto rdp = ParseURL("vardeko://h:8443/t/ops/a/-x/rdp?uam=bnVsbA%3D%3D&team_username=ann");
  // The target "-x" is refused for ssh in the table above but passes here, since the rule against
  // a leading "-" belongs to SSH targets. The uam text is kept with its percent escapes undone,
  // still in base64, even though no method is selected from it.
  ASSERT_TRUE(rdp) << rdp.error().Message();
  EXPECT_EQ(rdp->Instance, "h:8443");
  EXPECT_EQ(rdp->UserAccessMethodB64Encoded, "bnVsbA==");
  EXPECT_FALSE(rdp->SelectedUserAccessMethod);
  EXPECT_EQ(rdp->TeamUsername, "ann");

  // A pair that does not decode is dropped alone; the others still count.
  auto undecodable = ParseURL(
      "vardeko://h/t/ops/a/web01/rdp?x=%zz&via=b1&team_username=ann&team_username=a%zz&via=b;2&"
      "via=b%4");
  // The last value would win for team_username, but "a%zz" is dropped before that rule applies, so
  // "ann" stands. Of the via values, "b;2" falls to its semicolon and "b%4" to its cut-off escape,
  // which leaves b1.
  ASSERT_TRUE(undecodable) << undecodable.error().Message();
  EXPECT_EQ(undecodable->Bastions, (std::vector<std::string>{"b1"}));
  EXPECT_EQ(undecodable->TeamUsername, "ann");

  auto with_uam = ParseURL("vardeko://h/t/ops/a/web01/rdp?uam=e30%3D");  // "{}"
  ASSERT_TRUE(with_uam) << with_uam.error().Message();
  // An empty object counts as a selected method, unlike null above, so a caller has to test the
  // optional and not the uam text.
  EXPECT_TRUE(with_uam->SelectedUserAccessMethod);
}

TEST(ParseURLTest, DebugIsOffOnlyForFalseAndZeroAndTheLastValueDecides) {
  struct Case {
    std::string query;
    bool want;
  };
  // Values are compared exactly, so "False" turns debugging on. In the last row the semicolon
  // spoils the whole pair "x;debug=1", which is dropped, and debug=0 remains the deciding value.
  const std::vector<Case> cases = {
      {"", false},
      {"debug", true},
      {"debug=", true},
      {"debug=yes", true},
      {"debug=false", false},
      {"debug=0", false},
      {"debug=False", true},
      {"debug=1&debug=0", false},
      {"debug=0&x;debug=1", false},
  };
  for (const Case& c : cases) {
    auto u = ParseURL("vardeko://access/ssh?target=web01&" + c.query);
    ASSERT_TRUE(u) << c.query;
    EXPECT_EQ(u->Debug, c.want) << c.query;
  }
}

TEST(ScriptTest, RunsVdkSshWithTheLinksAccountAndRoute) {
  // The user ann appears nowhere in the expected script, and the empty host yields no --instance.
  // The "--" before the target keeps a target from being read as an option.
  auto u = ParseURL("vardeko:///t/ops/a/web01/ssh?via=jump1&debug=1&team_username=ann");
  ASSERT_TRUE(u);
  EXPECT_EQ(detail::sshScript("/usr/local/bin/vdk", detail::sshArgs(*u), u->Debug),
            "#!/bin/sh\nexport VDK_DEBUG=true\n"
            "exec /usr/local/bin/vdk ssh --team ops --via jump1 --via-url-handler -- web01\n");
  // Quotes appear where the shell would split a word: "o ps", "b 1" and the program's path. Words
  // with "@", "=" or "." stay bare, so the expected bytes depend on this quoting rule.
  auto full = ParseURL("vardeko://i.example.com/t/o%20ps/a/alice@web01/ssh?via=b%201&uam=e30%3D");
  ASSERT_TRUE(full);
  EXPECT_EQ(detail::sshScript("/opt/my apps/vdk", detail::sshArgs(*full), full->Debug),
            "#!/bin/sh\nexec '/opt/my apps/vdk' ssh --instance i.example.com --team 'o ps' "
            "--via 'b 1' --uam e30= --via-url-handler -- alice@web01\n");
}

// The helper's services as a link task sees them, recording its calls.
class FakeServices final : public tasks::HelperServices {
 public:
  // Fails until a test clears config_error, so a task that needs the configuration cannot pass
  // unnoticed in a test that did not plan for it.
  errors::Result<std::shared_ptr<const vdk::config::Config>> GetConfig(
      const ctx::Context&) override {
    if (!config_error.IsNil()) return errors::Fail(config_error);
    return config;
  }
  // Parses state_json anew on each call, so a test can change the account between two tasks by
  // assigning the string.
  errors::Result<std::shared_ptr<local::state::State>> GetState(const ctx::Context&) override {
    auto st = local::state::ParseState(state_json);
    if (!st) return errors::Fail(st.error());
    return std::make_shared<local::state::State>(std::move(*st));
  }
  errors::Status ModalError(const ctx::Context&, const std::string& title,
                            const std::string& message) override {
    // A task may call from its worker thread, hence the lock. The tests read these lists without
    // it, after the task has been destroyed.
    std::lock_guard lk(mu);
    modals.push_back(title + ": " + message);
    return {};
  }
  errors::Status OpenTerminal(const ctx::Context&, const std::string& command,
                              const std::vector<std::string>& args) override {
    std::lock_guard lk(mu);
    terminals.push_back(command);
    // The script carries all arguments itself, so the terminal gets its path and nothing more.
    EXPECT_TRUE(args.empty());
    return {};
  }
  errors::Result<std::shared_ptr<client::sdk::TeamClient>> TeamClient(
      const ctx::Context&, const std::string& id) override {
    std::lock_guard lk(mu);
    // Recorded before the error is returned, so refused requests count as well.
    client_ids.push_back(id);
    if (!team_client_error.IsNil()) return errors::Fail(team_client_error);
    return client;
  }

  // The id a1 differs from the name acme on purpose of lookup: a link names the team, and the
  // client must be asked for by id. The user alice is the one that team_username is compared with.
  std::string state_json = R"({"version":"v1","teams":[{"id":"a1","name":"acme","user":"alice",)"
                           R"("url":"https://acme.example.com/v1"}],"default_team":"a1"})";
  // Both errors are set from the start. The SSH script test leaves them set and still succeeds;
  // the tests that reach the RDP launcher clear them first.
  errors::Error team_client_error = errors::New("no client here");
  errors::Error config_error = errors::New("no configuration here");
  std::shared_ptr<client::sdk::TeamClient> client;  // none: no calls expected
  std::shared_ptr<const vdk::config::Config> config = std::make_shared<vdk::config::Config>();
  std::mutex mu;
  std::vector<std::string> modals, terminals, client_ids;
};

// Init and Run as the task manager does; the task is destroyed after.
errors::Error RunTask(FakeServices& svc, std::string_view link) {
  auto h = Parse(svc, link);
  EXPECT_TRUE(h) << h.error().Message();
  // A link that does not parse has no task to run, so its error is returned in place of a task
  // error.
  if (!h) return h.error();
  EXPECT_EQ((*h)->HelperTaskType(), ::helper::TT_HANDLE_URL);
  EXPECT_TRUE((*h)->Init(ctx::Background()));
  EXPECT_EQ((*h)->GetStatus().Title(), "Handling URL");
  EXPECT_EQ((*h)->GetStatus().Action(), "parsing");
  (*h)->Run();
  // Copied out first, because the status goes away with the task on the next line. Destroying the
  // task there also ends its use of svc before the caller looks at what was recorded.
  errors::Error err = (*h)->GetStatus().Error();
  h->reset();
  return err;
}

TEST(LinkTaskTest, AnSSHLinkLeavesAScriptForTheTerminal) {
  vdktest::TempDir tmp;
  vdktest::ScopedEnv tmpdir("TMPDIR", tmp.Path().string());
  // A fixed program path makes the script's bytes predictable; the real one would be the path of
  // the test binary.
  detail::executablePathFn = [] { return errors::Result<std::string>("/usr/local/bin/vdk"); };
  FakeServices svc;
  // This task is Init-ed but not Run. It shows the status name changing at Init, and it adds no
  // terminal call, so the count of one below belongs to the second task.
  auto made = Parse(svc, "vardeko://access/ssh?target=web01");
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->GetStatus().Name(), "ssh_url_handler");
  EXPECT_TRUE((*made)->Init(ctx::Background()));
  EXPECT_EQ((*made)->GetStatus().Name(), "ssh_url");

  EXPECT_TRUE(RunTask(svc, "vardeko://access/ssh?target=web01&team_username=alice").IsNil());
  ASSERT_EQ(svc.terminals.size(), 1u);
  const std::filesystem::path script = svc.terminals[0];
  EXPECT_EQ(script.parent_path(), tmp.Path());
  EXPECT_TRUE(script.filename().string().starts_with("vardeko."));
  EXPECT_TRUE(script.filename().string().ends_with(".command"));
  EXPECT_EQ(vdktest::ReadFile(script),
            "#!/bin/sh\nexec /usr/local/bin/vdk ssh --via-url-handler -- web01\n");
  struct stat sb {};
  ASSERT_EQ(::stat(script.c_str(), &sb), 0);
  // The mask removes the file type bits, leaving the permissions to be compared exactly: the
  // terminal must be able to execute the script.
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  EXPECT_TRUE(svc.modals.empty());
}

TEST(LinkTaskTest, FailuresReachTheUserUnlessTheyAlreadyKnow) {
  vdktest::TempDir tmp;
  vdktest::ScopedEnv tmpdir("TMPDIR", tmp.Path().string());
  FakeServices svc;
  const std::string mismatch =
      "This link was opened for \"bob\", but the CLI is signed in as \"alice\". Please switch "
      "accounts by logging out and enrolling again with a different user.";
  // The link's user is checked before anything is written, which the empty directory below
  // confirms.
  EXPECT_EQ(RunTask(svc, "vardeko://access/ssh?target=web01&team_username=bob").Message(),
            mismatch);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path())) << "no script for another user";
  // The fake's client error is still set, so getting this text shows that the team lookup fails
  // before a client is requested.
  EXPECT_EQ(RunTask(svc, "vardeko:///t/nope/a/web01/rdp").Message(),
            "unable to find matching team for 'nope'");
  svc.state_json = R"({"version":"v1","teams":[]})";
  EXPECT_EQ(RunTask(svc, "vardeko://access/ssh?target=web01").Message(), "no enrolled teams");
  // One list collects the dialogs of all three runs, in order, and the title shows which kind of
  // task reported each.
  EXPECT_EQ(svc.modals,
            (std::vector<std::string>{"SSH URL error: " + mismatch,
                                      "RDP URL error: unable to find matching team for 'nope'",
                                      "SSH URL error: no enrolled teams"}));
  EXPECT_TRUE(svc.terminals.empty());

  // The RDP task stays silent for a cancellation by the user and a pending
  // access request, but not for a wrapped cancellation.
  svc.state_json = FakeServices().state_json;
  svc.modals.clear();
  // Three runs, one dialog. The pending request is a fresh error made here, so it has to be known
  // by its text. The wrapped cancellation contains the user's cancellation but does not equal it,
  // and is therefore shown.
  for (const errors::Error& e :
       {vdk::interaction::ErrUserCancelled(), errors::New("access request sent"),
        errors::Errorf("selecting: %w", vdk::interaction::ErrUserCancelled())}) {
    svc.team_client_error = e;
    // Silence concerns the dialog alone: the task's status still carries the error.
    EXPECT_EQ(RunTask(svc, "vardeko:///t/acme/a/web01/rdp"), e);
  }
  EXPECT_EQ(svc.modals,
            (std::vector<std::string>{"RDP URL error: selecting: action cancelled by user"}));
}

// The RDP launcher as the RDP task calls it, recording what it was handed.
class FakeLauncher {
 public:
  explicit FakeLauncher(errors::Error result) : saved_(detail::launchRDPFn) {
    // The launcher is a process-wide variable, and the lambda holds this object's address. The
    // object must therefore outlive every task run with it, and its destructor puts the former
    // launcher back.
    detail::launchRDPFn = [this, result](const ctx::Context&, const RDPLaunch& l) {
      launches.push_back(l);
      return result.IsNil() ? errors::Status{} : errors::Status(errors::Fail(result));
    };
  }
  ~FakeLauncher() { detail::launchRDPFn = saved_; }
  std::vector<RDPLaunch> launches;

 private:
  detail::RDPLauncherFn saved_;
};

TEST(LinkTaskTest, AnRDPLinkRunsTheLauncherWithTheLinksAccountAndRoute) {
  FakeServices svc;
  svc.team_client_error = {};
  svc.config_error = {};
  {
    FakeLauncher launcher({});
    // The link's host matches the host in the account's URL and its user matches alice, so the
    // task gets as far as the launcher.
    EXPECT_TRUE(RunTask(svc,
                        "vardeko://acme.example.com/t/acme/a/win01/rdp?via=b1&via=b2&"
                        "uam=eyJpZCI6InUxIn0%3D&team_username=alice")
                    .IsNil());
    ASSERT_EQ(launcher.launches.size(), 1u);
    const RDPLaunch& l = launcher.launches[0];
    EXPECT_EQ(l.target, "win01");
    EXPECT_EQ(l.bastions, (std::vector<std::string>{"b1", "b2"}));
    // Compares pointers: the launcher must receive the very configuration the services returned,
    // not an equal one.
    EXPECT_EQ(l.conf, svc.config);
    ASSERT_TRUE(l.selectedUserAccessMethod);
    EXPECT_EQ(svc.client_ids, (std::vector<std::string>{"a1"}));
    EXPECT_TRUE(svc.modals.empty());
  }
  {
    // The launch's failure is the task's and reaches the user; the log
    // record names the configuration it ran with.
    auto capture = std::make_shared<slog::CaptureHandler>();
    // The default logger is shared by the whole process, so it is saved here and put back before
    // the assertions that follow.
    const slog::Logger saved = slog::Default();
    slog::SetDefault(slog::Logger(capture));
    FakeLauncher launcher(errors::New("viewer not found"));
    EXPECT_EQ(RunTask(svc, "vardeko:///t/acme/a/win01/rdp").Message(), "viewer not found");
    slog::SetDefault(saved);
    // Stays empty if no record matches, and then the comparison below fails instead of passing by
    // accident.
    std::optional<std::string> conf;
    for (const auto& r : capture->Records()) {
      const slog::Attr* a = r.Find("conf");
      if (r.message == "Failed to execute RDP from URL" && a) conf = a->value.String();
    }
    EXPECT_EQ(conf, svc.config->String());
    ASSERT_EQ(launcher.launches.size(), 1u);
    EXPECT_FALSE(launcher.launches[0].selectedUserAccessMethod);
    EXPECT_EQ(svc.modals, (std::vector<std::string>{"RDP URL error: viewer not found"}));
  }
  // The client is asked for before the user check, so a login it needs
  // comes first; a mismatch then makes no launcher.
  svc.modals.clear();
  svc.client_ids.clear();
  FakeLauncher launcher({});
  // User names are compared with their case, so "Alice" is not alice. The one recorded client id
  // shows that the client was requested before the refusal.
  EXPECT_TRUE(RunTask(svc, "vardeko:///t/acme/a/win01/rdp?team_username=Alice")
                  .Message()
                  .starts_with("This link was opened for \"Alice\""));
  EXPECT_EQ(svc.client_ids.size(), 1u);
  EXPECT_TRUE(launcher.launches.empty());
  svc.config_error = errors::New("bad config");
  EXPECT_EQ(RunTask(svc, "vardeko:///t/acme/a/win01/rdp").Message(), "bad config");
  EXPECT_TRUE(launcher.launches.empty());
}

TEST(LinkTaskTest, TheScriptIsNotWrittenThroughALinkPutInItsPlace) {
  // A name in a shared temporary directory may be swapped for a link
  // between creation and writing; the write must then fail, not follow it.
  vdktest::TempDir tmp;
  const std::filesystem::path victim = tmp.Path() / "victim";
  // Both the content and the mode of this file matter: writeScript changes permissions as well as
  // writing, and following the link at either step would show in one of the two checks below.
  vdktest::WriteFile(victim, "keep");
  ::chmod(victim.c_str(), 0600);
  const std::filesystem::path script = tmp.Path() / "vardeko.1.command";
  std::filesystem::create_symlink(victim, script);
  EXPECT_FALSE(detail::writeScript(script.string(), "#!/bin/sh\n"));
  EXPECT_EQ(vdktest::ReadFile(victim), "keep");
  struct stat sb {};
  ASSERT_EQ(::stat(victim.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST(LinkTaskTest, ACancelledTaskReturnsWhileItsWorkEndsByItself) {
  FakeServices svc;
  svc.team_client_error = {};
  svc.config_error = {};
  // Fired from inside the launcher, so the cancellation cannot arrive before the launch has begun
  // and leave the case untested.
  conc::Event launched;
  const detail::RDPLauncherFn saved = detail::launchRDPFn;
  detail::launchRDPFn = [&](const ctx::Context& c, const RDPLaunch&) {
    launched.Fire();
    c.Wait();  // a launch's every wait watches its context
    return errors::Status(errors::Fail(c.Err()));
  };
  // RunTask is not used because it passes a background context, which cannot be cancelled.
  auto h = Parse(svc, "vardeko:///t/acme/a/web01/rdp");
  ASSERT_TRUE(h);
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  ASSERT_TRUE((*h)->Init(c));
  std::thread canceller([&, cancel = cancel] {
    (void)launched.Wait(ctx::Background());
    cancel();
  });
  (*h)->Run();  // returns once cancelled; the worker is joined by the destructor
  canceller.join();
  // Waits for the worker by destroying the task. This has to come before the launcher is restored
  // and the dialogs are counted, since the worker may still be using both, along with the locals
  // the lambda refers to.
  h->reset();
  detail::launchRDPFn = saved;
  // The context's own cancellation error is not the user's cancellation from a prompt, so it is
  // reported like other failures.
  EXPECT_EQ(svc.modals.size(), 1u) << "the cancelled launch is still a failure";
}

}  // namespace
}  // namespace local::urlhandler
