// Watch calls of a served helper, through PeerConn: nothing at start, one
// accounts update per save on every call, a modal error on exactly one
// call, a task change, and an event whose sender gave up is never seen.
// Also the terminal request's command line.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "appdir/appdir.h"
#include "conc/chan.h"
#include "local/helper/helper.h"
#include "local/helper/served_helper_test_util.h"
#include "local/state/state.h"
#include "svc/helper/helper.h"
#include "testing/temp_dir.h"
#include "utils/ugrpc/client.h"

namespace local::helper {
namespace {

using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

class NopTask final : public tasks::Task {
 public:
  tasks::status::Status& GetStatus() override { return status_; }
  errors::Status Init(const ctx::Context&) override { return {}; }
  void Run() override {}

 private:
  tasks::status::Status status_;
};

using testutil::Watcher;

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appdir::Appdir set;
    set.Data = (tmp_.Path() / "Data").string();
    set.Config = set.Data;
    appdir::SetCurrent(set);
    std::filesystem::create_directories(set.Data);
    ASSERT_NO_FATAL_FAILURE(served_.Start(
        HelperService::New(ctx::Background(), "", DefaultClientFactory(), nullptr, nullptr)));
    svc_ = &served_.Service();
  }

  vdktest::TempDir tmp_;
  testutil::ServedHelper served_;
  HelperService* svc_ = nullptr;
};

TEST_F(WatchTest, UpdatesReachEveryCallAndAHelperEventExactlyOne) {
  Watcher a(served_.Agent()), b(served_.Agent());
  EXPECT_FALSE(a.Next(300ms)) << "nothing is sent at start";
  EXPECT_FALSE(b.Next(0ms));

  auto st = local::state::LoadState("");
  ASSERT_TRUE(st);
  // Each call sets up its state watch on a thread of the server, maybe
  // after the call has started here: saves go on until both calls have
  // seen one, so the counts below start from watches that are in place.
  for (Watcher* w : {&a, &b}) {
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
      ASSERT_TRUE(st->Save());
      seen = w->Next(200ms).has_value();
    }
    ASSERT_TRUE(seen) << "a call's watch never started";
  }
  while (a.Next(300ms) || b.Next(300ms)) {
  }

  ASSERT_TRUE(st->Save());
  for (Watcher* w : {&a, &b}) {
    auto ev = w->Next(10s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->event_type(), ::helper::WET_ACCOUNTS_UPDATE);
    EXPECT_FALSE(ev->has_payload());
    EXPECT_FALSE(w->Next(200ms)) << "one update per save";
  }

  ASSERT_TRUE(svc_->TaskManager().Add(std::make_shared<NopTask>()));
  for (Watcher* w : {&a, &b}) {
    auto ev = w->Next(10s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->event_type(), ::helper::WET_TASKS_UPDATE);
  }

  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 10s);
  ASSERT_TRUE(svc_->ModalError(c, "SSH URL error", "no such server"));
  cancel();
  std::optional<::helper::WatchEvent> got;
  int seen = 0;
  for (Watcher* w : {&a, &b}) {
    while (auto ev = w->Next(300ms)) {
      if (ev->event_type() != ::helper::WET_MODAL_ERROR) continue;  // late task updates
      ++seen;
      got = ev;
    }
  }
  EXPECT_EQ(seen, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload().type_url(), "helper.ModalErrorPayload");
  ::helper::ModalErrorPayload p;
  ASSERT_TRUE(p.ParseFromString(got->payload().value()));
  EXPECT_EQ(p.title(), "SSH URL error");
  EXPECT_EQ(p.body(), "no such server");
}

TEST_F(WatchTest, AnEventWhoseSenderGaveUpIsNeverSeenAndATerminalRequestIsPrefixed) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 200ms);
  auto st = svc_->ModalError(c, "RDP URL error", "lost");
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ctx::DeadlineExceeded()));

  Watcher w(served_.Agent());
  auto [c2, cancel2] = ctx::WithTimeout(ctx::Background(), 10s);
  auto sent = std::async(std::launch::async, [&] {
    return svc_->OpenTerminal(c2, "/tmp/a b/run.sh", {"x y", ""});
  });
  auto ev = w.Next(10s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->event_type(), ::helper::WET_OPEN_TERMINAL);
  EXPECT_EQ(ev->payload().type_url(), "type.googleapis.com/helper.OpenTerminalPayload");
  ::helper::OpenTerminalPayload p;
  ASSERT_TRUE(p.ParseFromString(ev->payload().value()));
  EXPECT_EQ(p.app(), ::helper::TA_NO_PREFERENCE);
  EXPECT_EQ(p.command(), "'/tmp/a b/run.sh' 'x y' ''");
  EXPECT_TRUE(sent.get());
  cancel2();
  EXPECT_FALSE(w.Next(300ms)) << "the lost modal error never arrives";
}

// The library would encode the bytes as they are and the app could not
// decode the event: the request fails here and nothing is sent.
TEST_F(WatchTest, ATerminalRequestWhoseTextIsNotUTF8IsRefusedAndNotSent) {
  Watcher w(served_.Agent());
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 2s);
  auto st = svc_->OpenTerminal(c, "/bin/ssh", {"caf\xE9"});
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), svc::helper::ErrInvalidUTF8())) << st.error().Message();
  EXPECT_FALSE(w.Next(300ms)) << "nothing reaches the watcher";
}

TEST(ShellCommandTest, QuotesEachWordForAPosixShell) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/tmp/x/run.sh", {}, "/tmp/x/run.sh"},
      {"/tmp/my dir/run.sh", {}, "'/tmp/my dir/run.sh'"},
      {"/bin/ssh", {"a b", ""}, "/bin/ssh 'a b' ''"},
      {"/bin/ssh", {"it's"}, "/bin/ssh 'it'\"'\"'s'"},
      {"/tmp/$(x)/run.sh", {"-p", "22"}, "'/tmp/$(x)/run.sh' -p 22"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shellCommand(c.command, c.args), c.want) << c.command;
  }
}

}  // namespace
}  // namespace local::helper
