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
#include "local/state/state.h"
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

// One Watch call's events, read on a thread of its own.
class Watcher {
 public:
  Watcher(utils::ugrpc::ClientConn& conn) {
    auto ch = conn.Channel(ctx::Background());
    EXPECT_TRUE(ch);
    stub_ = ::helper::Agent::NewStub(*ch);
    reader_ = stub_->Watch(&cc_, {});
    thread_ = std::thread([this] {
      ::helper::WatchEvent ev;
      while (reader_->Read(&ev)) events.Send(ev);
      events.Close();
    });
  }
  ~Watcher() {
    cc_.TryCancel();
    thread_.join();
    (void)reader_->Finish();
  }
  // The next event within limit, or none.
  std::optional<::helper::WatchEvent> Next(std::chrono::milliseconds limit) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), limit);
    auto r = events.Recv(c);
    cancel();
    if (!r) return std::nullopt;
    return *r;
  }
  conc::Chan<::helper::WatchEvent> events{64};

 private:
  grpc::ClientContext cc_;
  std::unique_ptr<::helper::Agent::Stub> stub_;
  std::unique_ptr<grpc::ClientReader<::helper::WatchEvent>> reader_;
  std::thread thread_;
};

class Writes final : public stream::Writer {
 public:
  stream::IOResult Write(std::span<const char> buf) override {
    std::lock_guard lk(mu_);
    text_.append(buf.data(), buf.size());
    if (text_.ends_with("\n")) line.Send(text_);
    return {buf.size(), {}};
  }
  conc::Chan<std::string> line{1};

 private:
  std::mutex mu_;
  std::string text_;
};

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appdir::Appdir set;
    set.Data = (tmp_.Path() / "Data").string();
    set.Config = set.Data;
    appdir::SetCurrent(set);
    std::filesystem::create_directories(set.Data);
    svc_ = HelperService::New(ctx::Background(), "", DefaultClientFactory(), nullptr, nullptr);
    ASSERT_TRUE(::pipe(stdin_) == 0);
    serving_ = std::async(std::launch::async,
                          [this] { return svc_->ListenNotifyAndServe(out_, stdin_[0]); });
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
    auto line = out_.line.Recv(c);
    cancel();
    ASSERT_TRUE(line);
    auto pair = svc_->PeerCA()->ClientKeyPair("vardeko-gui");
    ASSERT_TRUE(pair);
    auto conn = local::peersvc::PeerConn(
        {svc_->ListenAddress(), svc_->PeerCA()->CACertificatePEM(), pair->second, pair->first, ""},
        {});
    ASSERT_TRUE(conn);
    conn_ = std::move(*conn);
  }
  void TearDown() override {
    conn_.reset();
    ::close(stdin_[1]);
    if (serving_.valid()) serving_.wait();
    svc_.reset();
    ::close(stdin_[0]);
  }

  vdktest::TempDir tmp_;
  std::unique_ptr<HelperService> svc_;
  int stdin_[2] = {-1, -1};
  Writes out_;
  std::future<errors::Status> serving_;
  std::unique_ptr<utils::ugrpc::ClientConn> conn_;
};

TEST_F(WatchTest, UpdatesReachEveryCallAndAHelperEventExactlyOne) {
  Watcher a(*conn_), b(*conn_);
  EXPECT_FALSE(a.Next(300ms)) << "nothing is sent at start";
  EXPECT_FALSE(b.Next(0ms));

  auto st = local::state::LoadState("");
  ASSERT_TRUE(st);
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

  Watcher w(*conn_);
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
