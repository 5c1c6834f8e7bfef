// The task manager with tasks that block until released or cancelled: when
// tasks are listed, started and removed, what cancelling does, and what the
// change signal shows a watcher.
#include "tasks/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "conc/thread.h"
#include "helper.grpc.pb.h"

namespace tasks {
namespace {

using namespace std::chrono_literals;

class FakeTask : public Task {
 public:
  explicit FakeTask(errors::Status init = {}) : init_(std::move(init)) { status_.SName = "fake"; }
  status::Status& GetStatus() override { return status_; }
  errors::Status Init(const ctx::Context& c) override {
    ctx_ = c;
    return init_;
  }
  void Run() override {
    {
      std::lock_guard lock(status_.SMtx);
      status_.SAction = "working";
    }
    started.Fire();  // after the status, which a waiter may read at once
    (void)release.Wait(ctx_);
  }
  conc::Event started;
  conc::Event release;
  ctx::Context ctx_;

 private:
  errors::Status init_;
  status::Status status_;
};

bool Listed(Manager& m, const std::string& id) {
  for (const auto& info : m.Tasks())
    if (info->ID == id) return true;
  return false;
}

// Polls until the task is gone from the list (its removal brings no signal).
bool GoneSoon(Manager& m, const std::string& id) {
  for (int i = 0; i < 500; ++i) {
    if (!Listed(m, id)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ManagerTest, FailedInitIsNeverListedNorSignalled) {
  Manager m(ctx::Background());
  auto signal = m.Updated();
  auto t = std::make_shared<FakeTask>(errors::Fail(errors::New("no config")));
  auto id = m.Add(t);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "no config");
  EXPECT_TRUE(m.Tasks().empty());
  EXPECT_FALSE(signal->Fired());
  EXPECT_TRUE(t->ctx_.Done());  // its context is cancelled
}

TEST(ManagerTest, StartsOnRunThenAtOnceAndSignalsBeforeRemoval) {
  ctx::Context bg;
  Manager m(bg);
  auto before = std::make_shared<FakeTask>();
  auto id = m.Add(before);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), kTaskIDLength);
  for (char ch : *id) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(ch))) << *id;
  EXPECT_TRUE(Listed(m, *id));
  EXPECT_FALSE(before->started.AsContext().WaitFor(50ms));  // not running yet

  std::thread runner([&] { m.Run(); });
  ASSERT_TRUE(before->started.Wait(ctx::WithTimeout(bg, 10s).first));
  EXPECT_EQ(m.Tasks()[0]->Task->GetStatus().Action(), "working");

  // The end signals while the task may still be listed; it then leaves.
  auto signal = m.Updated();
  before->release.Fire();
  ASSERT_TRUE(signal->Wait(ctx::WithTimeout(bg, 10s).first));
  runner.join();  // Run returns once every started task has finished
  EXPECT_TRUE(GoneSoon(m, *id));

  // After Run has returned, a new task starts at once.
  auto after = std::make_shared<FakeTask>();
  ASSERT_TRUE(m.Add(after));
  EXPECT_TRUE(after->started.Wait(ctx::WithTimeout(bg, 10s).first));
  after->release.Fire();
}

TEST(ManagerTest, RunWithoutTasksReturnsAndLaterTasksStart) {
  Manager m(ctx::Background());
  m.Run();
  auto t = std::make_shared<FakeTask>();
  ASSERT_TRUE(m.Add(t));
  EXPECT_TRUE(t->started.Wait(ctx::WithTimeout(ctx::Background(), 10s).first));
  t->release.Fire();
}

TEST(ManagerTest, CancelByID) {
  Manager m(ctx::Background());
  m.Run();
  auto t = std::make_shared<FakeTask>();
  // Holds the task in Run after its context ends, so "still listed" is seen.
  auto id = m.Add(t);
  ASSERT_TRUE(id);
  ASSERT_TRUE(t->started.Wait(ctx::WithTimeout(ctx::Background(), 10s).first));
  EXPECT_FALSE(m.CancelByID("nosuchtask"));
  EXPECT_TRUE(m.CancelByID(*id));
  EXPECT_TRUE(t->ctx_.Done());
  EXPECT_TRUE(GoneSoon(m, *id));
  EXPECT_FALSE(m.CancelByID(*id));
}

TEST(ManagerTest, SignalWakesAllHoldersAndLeavesNoTraceWhenUnheld) {
  Manager m(ctx::Background());
  auto a = m.Updated();
  auto b = m.Updated();
  EXPECT_EQ(a, b);
  ASSERT_TRUE(m.Add(std::make_shared<FakeTask>()));  // not running: no start
  EXPECT_TRUE(a->Fired());
  EXPECT_TRUE(b->Fired());
  // Nobody holds a signal: this change is not seen by the next one.
  ASSERT_TRUE(m.Add(std::make_shared<FakeTask>()));
  EXPECT_FALSE(m.Updated()->Fired());
}

TEST(ManagerTest, ManagerContextEndsRunAndEveryTask) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  Manager m(c);
  auto t = std::make_shared<FakeTask>();
  ASSERT_TRUE(m.Add(t));
  std::thread runner([&] { m.Run(); });
  ASSERT_TRUE(t->started.Wait(ctx::WithTimeout(ctx::Background(), 10s).first));
  cancel();
  runner.join();
  EXPECT_TRUE(t->ctx_.Done());
}

// A task no thread can be started for never runs and is not left listed as
// if it did: added while the manager runs, the Add fails; listed before Run,
// Run drops it, signals the change and returns the refusal once the rest
// have finished. Either way its context ends and the manager goes on.
TEST(ManagerTest, ATaskNoThreadCanRunFailsItsAddOrRun) {
  const std::string reason =
      "starting the task: cannot start a thread: resource temporarily unavailable";
  {
    SCOPED_TRACE("added while running");
    Manager m(ctx::Background());
    ASSERT_TRUE(m.Run());
    auto signal = m.Updated();
    auto refused = std::make_shared<FakeTask>();
    conc::FailThreadStartForTest(1);
    auto id = m.Add(refused);
    conc::FailThreadStartForTest(0);
    ASSERT_FALSE(id) << "given id " << *id;
    EXPECT_TRUE(errors::Is(id.error(), conc::ErrThreadNotStarted()));
    EXPECT_EQ(id.error().Message(), reason);
    EXPECT_TRUE(m.Tasks().empty());
    EXPECT_TRUE(refused->ctx_.Done());
    EXPECT_FALSE(refused->started.Fired());
    EXPECT_FALSE(signal->Fired());
    auto next = std::make_shared<FakeTask>();
    ASSERT_TRUE(m.Add(next));
    EXPECT_TRUE(next->started.Wait(ctx::WithTimeout(ctx::Background(), 10s).first));
    next->release.Fire();
  }
  {
    SCOPED_TRACE("listed before Run");
    Manager m(ctx::Background());
    auto a = std::make_shared<FakeTask>();
    auto b = std::make_shared<FakeTask>();
    ASSERT_TRUE(m.Add(a));
    ASSERT_TRUE(m.Add(b));
    auto signal = m.Updated();
    const auto [waiting, stop] = ctx::WithTimeout(ctx::Background(), 60s);
    conc::FailThreadStartForTest(1);
    errors::Status ran;
    std::thread runner([&] { ran = m.Run(); });
    // The one that did start keeps Run waiting until it ends.
    while (!a->started.Fired() && !b->started.Fired() && !waiting.Done())
      std::this_thread::sleep_for(1ms);
    FakeTask* started = a->started.Fired() ? a.get() : b.get();
    FakeTask* refused = started == a.get() ? b.get() : a.get();
    EXPECT_TRUE(signal->Wait(waiting));
    EXPECT_EQ(m.Tasks().size(), 1u);
    EXPECT_TRUE(refused->ctx_.Done());
    EXPECT_FALSE(refused->started.Fired());
    started->release.Fire();
    runner.join();
    ASSERT_FALSE(ran);
    EXPECT_TRUE(errors::Is(ran.error(), conc::ErrThreadNotStarted()));
    EXPECT_EQ(ran.error().Message(), reason);
  }
}

// A listener that fails at once and counts its closes.
class BrokenListener : public utils::ugrpc::Listener {
 public:
  errors::Result<std::shared_ptr<ssh::Stream>> Accept(const ctx::Context&) override {
    return errors::Fail(errors::New("listener broken"));
  }
  void Close() override { closes++; }
  std::string Addr() const override { return "broken"; }
  std::atomic<int> closes{0};
};

TEST(GrpcTaskTest, LastsUntilItsContextEndsEvenWhenServingStopped) {
  ::helper::Agent::Service agent;  // every method unimplemented
  auto server = utils::ugrpc::Server::New({&agent}, {});
  ASSERT_TRUE(server) << server.error().Message();
  std::shared_ptr<utils::ugrpc::Server> srv(std::move(*server));
  auto l = std::make_shared<BrokenListener>();
  Manager m(ctx::Background());
  m.Run();
  auto id = m.Add(NewGrpcTask("clienttrustforwarding", l, srv));
  ASSERT_TRUE(id);
  EXPECT_EQ(m.Tasks()[0]->Task->Name(), "clienttrustforwarding");
  for (int i = 0; i < 500 && l->closes == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(l->closes.load(), 1);  // serving ended and closed the listener
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Listed(m, *id));  // yet the task goes on
  EXPECT_TRUE(m.CancelByID(*id));
  EXPECT_TRUE(GoneSoon(m, *id));
  srv->Shutdown();
}

}  // namespace
}  // namespace tasks
