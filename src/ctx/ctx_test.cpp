#include "ctx/ctx.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "errors/syserr.h"
#include "testing/descriptors.h"

namespace ctx {
namespace {

using namespace std::chrono_literals;

struct NameKey {
  using Type = std::string;
};
struct CountKey {
  using Type = int;
};

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_TRUE(bg.Err().IsNil());
  EXPECT_EQ(*bg.DoneFd(), -1);
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelEndsChildrenButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(errors::Is(child.Err(), Canceled()));
  EXPECT_TRUE(errors::Is(grandchild.Err(), Canceled()));
  EXPECT_TRUE(parent.Err().IsNil());
  cancel_child();  // idempotent
  cancel_parent();
  cancel_grandchild();
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(errors::Is(child.Err(), Canceled()));
  cancel_child();
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  auto [c, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_TRUE(c.Deadline().has_value());
  EXPECT_TRUE(c.WaitFor(10s));
  EXPECT_TRUE(errors::Is(c.Err(), DeadlineExceeded()));
  EXPECT_EQ(c.Err().Message(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(errors::Is(c.Err(), DeadlineExceeded())) << "the first reason stays";
}

TEST(ContextTest, ChildInheritsTheEarlierDeadline) {
  auto [parent, cancel_parent] = WithTimeout(Background(), 1h);
  auto [child, cancel_child] = WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  cancel_child();
  cancel_parent();
}

TEST(ContextTest, CancellationWakesABlockedPoll) {
  auto [c, cancel] = WithCancel(Background());
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::atomic<int> result{-2};
  std::thread waiter([&, c = c] {
    pollfd fds[2] = {{sv[0], POLLIN, 0}, {*c.DoneFd(), POLLIN, 0}};
    ::poll(fds, 2, 60'000);
    result = (fds[1].revents & POLLIN) ? 1 : 0;
  });
  cancel();
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(ContextTest, DoneFdOfAnEndedContextIsReadable) {
  auto [c, cancel] = WithCancel(Background());
  cancel();
  pollfd p{*c.DoneFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
}

TEST(ContextTest, ValuesAreFoundThroughCancellableLayers) {
  Context c = WithValue<NameKey>(Background(), "outer");
  auto [inner, cancel] = WithCancel(c);
  Context shadow = WithValue<NameKey>(inner, "inner");
  ASSERT_NE(inner.Value<NameKey>(), nullptr);
  EXPECT_EQ(*inner.Value<NameKey>(), "outer");
  EXPECT_EQ(*shadow.Value<NameKey>(), "inner");
  EXPECT_EQ(shadow.Value<CountKey>(), nullptr);
  cancel();
  EXPECT_TRUE(errors::Is(shadow.Err(), Canceled())) << "value layers share the cancellation";
}

TEST(ContextTest, DetachedKeepsValuesAndIgnoresParentCancellation) {
  auto [parent, cancel_parent] = WithCancel(WithValue<CountKey>(Background(), 7));
  auto [cleanup, cancel_cleanup] = Detached(parent, 1h);
  cancel_parent();
  EXPECT_TRUE(cleanup.Err().IsNil());
  EXPECT_EQ(*cleanup.Value<CountKey>(), 7);
  auto [short_lived, cancel_short] = Detached(parent, 10ms);
  EXPECT_TRUE(short_lived.WaitFor(10s));
  EXPECT_TRUE(errors::Is(short_lived.Err(), DeadlineExceeded()));
  cancel_cleanup();
  cancel_short();
}

TEST(ContextTest, OnDoneRunsOnceAndNotAfterReset) {
  auto [c, cancel] = WithCancel(Background());
  std::atomic<int> ran{0}, dropped{0};
  Registration keep = c.OnDone([&] { ++ran; });
  Registration drop = c.OnDone([&] { ++dropped; });
  drop.Reset();
  cancel();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  Registration late = c.OnDone([&] { ++ran; });
  EXPECT_EQ(ran.load(), 2) << "registering on an ended context runs at once";
}

TEST(ContextTest, SleepEndsEarlyOnCancel) {
  auto [c, cancel] = WithCancel(Background());
  std::thread t([cancel = cancel] { cancel(); });
  errors::Status st = Sleep(c, 1h);
  t.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), Canceled()));
  EXPECT_TRUE(Sleep(Background(), 1ms).has_value());
}

TEST(ContextTest, ManyConcurrentCancelsAreSafe) {
  auto [root, cancel_root] = WithCancel(Background());
  std::vector<std::thread> threads;
  std::vector<Context> children;
  std::vector<CancelFunc> cancels;
  for (int i = 0; i < 64; ++i) {
    auto [c, cf] = WithCancel(root);
    children.push_back(c);
    cancels.push_back(cf);
  }
  for (int i = 0; i < 64; ++i) threads.emplace_back([&, i] { cancels[i](); });
  cancel_root();
  for (auto& t : threads) t.join();
  for (const auto& c : children) EXPECT_TRUE(errors::Is(c.Err(), Canceled()));
}

// Runs fn on its own thread and fails the whole run if it has not finished
// after a generous bound: a deadlocked thread cannot be joined, so a hang
// becomes a clear failure instead of a stuck suite.
void ExpectFinishes(const char* what, std::function<void()> fn) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread t([&] {
    fn();
    done.set_value();
  });
  if (finished.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: %s\n", what);
    std::abort();
  }
  t.join();
}

TEST(ContextTest, DroppingACallbackThatOwnsAChildContextDoesNotDeadlock) {
  // The callback's captures hold the last reference to a child context (or a
  // registration) of the same context; destroying them goes back to that
  // context's state, on whichever path drops the callback.
  ExpectFinishes("Reset", [] {
    auto [parent, cancel_parent] = WithCancel(Background());
    Registration r;
    {
      auto [child, cancel_child] = WithCancel(parent);
      r = parent.OnDone([child = child] {});
    }
    r.Reset();
    cancel_parent();
  });
  ExpectFinishes("End", [] {
    auto [parent, cancel_parent] = WithCancel(Background());
    auto inner = std::make_shared<Registration>(parent.OnDone([] {}));
    Registration outer = parent.OnDone([inner] {});
    inner.reset();
    cancel_parent();
  });
}

TEST(ContextTest, EndedChildrenLeaveNothingOnTheirParent) {
  auto [parent, cancel_parent] = WithTimeout(Background(), 1h);
  size_t timers = detail::PendingTimers();
  for (int i = 0; i < 1000; ++i) {
    auto [c, cancel] = WithCancel(parent);
    auto [t, cancel_t] = WithTimeout(parent, 30min);
    cancel();
    cancel_t();
  }
  for (int i = 0; i < 1000; ++i) {
    auto [c, cancel] = WithTimeout(parent, 30min);  // dropped without cancel
  }
  EXPECT_EQ(detail::RegisteredCallbacks(parent), 0u);
  EXPECT_EQ(detail::PendingTimers(), timers) << "cancelled deadlines must not wait in the timer";
  cancel_parent();
}

TEST(ContextTest, ConcurrentEndsResetsAndDropsAcrossATree) {
  // A root, middles and leaves ended from several threads at once while
  // other threads reset leaf callbacks: a callback runs at most once, never
  // after its Reset returned, and exactly once unless it was reset.
  constexpr int kMiddles = 4, kLeaves = 4;
  for (int round = 0; round < 100; ++round) {
    struct Leaf {
      Context c;
      CancelFunc cancel;
      Registration reg;
      std::atomic<int> runs{0};
      std::atomic<bool> reset_returned{false};
      std::atomic<bool> late{false};
    };
    auto [root, cancel_root] = WithCancel(Background());
    std::vector<CancelFunc> middle_cancels;
    std::vector<std::unique_ptr<Leaf>> leaves;
    for (int m = 0; m < kMiddles; ++m) {
      auto [mid, cancel_mid] = WithCancel(root);
      middle_cancels.push_back(cancel_mid);
      for (int l = 0; l < kLeaves; ++l) {
        auto leaf = std::make_unique<Leaf>();
        auto [c, cancel] = WithCancel(mid);
        leaf->c = c;
        leaf->cancel = cancel;
        Leaf* raw = leaf.get();
        leaf->reg = c.OnDone([raw] {
          ++raw->runs;
          if (raw->reset_returned.load()) raw->late = true;
        });
        leaves.push_back(std::move(leaf));
      }
    }
    std::latch start(4);
    std::vector<std::thread> threads;
    threads.emplace_back([&, cancel_root = cancel_root] {
      start.arrive_and_wait();
      cancel_root();
    });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (auto& cancel : middle_cancels) cancel();
    });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (size_t i = 0; i < leaves.size(); i += 2) {
        leaves[i]->reg.Reset();
        leaves[i]->reset_returned = true;
      }
    });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (size_t i = 1; i < leaves.size(); i += 2) leaves[i]->cancel();
    });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < leaves.size(); ++i) {
      const Leaf& leaf = *leaves[i];
      EXPECT_TRUE(leaf.c.Done());
      EXPECT_LE(leaf.runs.load(), 1);
      EXPECT_FALSE(leaf.late.load()) << "ran after Reset returned";
      if (i % 2 == 1) {
        EXPECT_EQ(leaf.runs.load(), 1);
      }
    }
    EXPECT_EQ(detail::RegisteredCallbacks(root), 0u);
  }
}

TEST(ContextTest, HugeTimeoutsMeanNoDeadline) {
  auto [c, cancel] = WithTimeout(Background(), Duration::max());
  EXPECT_TRUE(c.Err().IsNil());
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_TRUE(c.WaitFor(Duration::max()));
  t.join();
  auto [d, cancel_d] = WithCancel(Background());
  std::thread t2([cancel_d = cancel_d] { cancel_d(); });
  errors::Status st = Sleep(d, Duration::max());
  t2.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), Canceled()));
}

TEST(ContextTest, LongTimeoutsInAnyUnitDoNotEndAtOnce) {
  using std::chrono::hours;
  using std::chrono::years;
  std::vector<std::pair<Context, CancelFunc>> made;
  made.push_back(WithTimeout(Background(), hours::max()));
  made.push_back(WithTimeout(Background(), years(300)));
  made.push_back(WithTimeout(Background(), std::chrono::duration<double>(1e300)));
  made.push_back(Detached(Background(), hours::max()));
  made.push_back(WithDeadline(Background(), TimePoint::max()));
  for (auto& [c, cancel] : made) {
    EXPECT_TRUE(c.Err().IsNil()) << c.Err().Message();
    EXPECT_FALSE(c.Deadline().has_value());  // none of its own, none inherited
    EXPECT_FALSE(c.WaitFor(1ms));
  }
  EXPECT_EQ(detail::PendingTimers(), 0u);
  // A finite deadline under an endless one is still kept.
  auto [child, cancel_child] = WithTimeout(made[0].first, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_GT(*child.Deadline(), Clock::now() + 59min);
  // Waiting "forever" in a coarse unit still wakes on cancel.
  auto [c, cancel] = WithCancel(Background());
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_TRUE(c.WaitFor(hours::max()));
  t.join();
  errors::Status st = Sleep(c, years(1000));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), Canceled()));
}

TEST(ContextTest, DoneFdIsAnErrorWhenOutOfDescriptors) {
  auto [c, cancel] = WithCancel(Background());
  (void)errors::SyscallErrno("eventfd", EMFILE);  // see DescriptorExhaustion
  errors::Result<int> failed;
  bool active;
  {
    vdktest::DescriptorExhaustion full;
    active = full.Active();
    failed = c.DoneFd();
  }
  ASSERT_TRUE(active);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(errors::IsErrno(failed.error(), EMFILE)) << failed.error().Message();
  EXPECT_EQ(failed.error().Message(), "eventfd: too many open files");
  // Once descriptors are free again, the next call succeeds.
  auto fd = c.DoneFd();
  ASSERT_TRUE(fd.has_value()) << fd.error().Message();
  EXPECT_GE(*fd, 0);
  EXPECT_EQ(*Background().DoneFd(), -1);
}

}  // namespace
}  // namespace ctx
