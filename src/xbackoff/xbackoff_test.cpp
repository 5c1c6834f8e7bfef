#include "xbackoff/xbackoff.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace xbackoff {
namespace {

using namespace std::chrono_literals;

struct PolicyCase {
  std::string name;
  std::function<std::shared_ptr<ExponentialBackOff>()> make;
  Duration initial, max;
};

const PolicyCase kPolicies[] = {
    {"PlatformConcurrencyError", PlatformConcurrencyError, 5s, 60s},
    {"ServerAPI", ServerAPI, 5s, 600s},
    {"HumanAPI", HumanAPI, 500ms, 10s},
    {"HumanLocal", HumanLocal, 100ms, 10s},
};

TEST(PolicyTest, WaitsGrowFromTheInitialIntervalToTheCeilingAndNeverStop) {
  for (const auto& p : kPolicies) {
    SCOPED_TRACE(p.name);
    auto b = p.make();
    EXPECT_EQ(b->settings().MaxElapsedTime, 0s);
    Duration first = b->NextBackOff();
    EXPECT_GE(first, p.initial / 2);
    EXPECT_LE(first, p.initial * 3 / 2);
    // The interval follows initial * 1.5^n until it reaches the ceiling.
    EXPECT_EQ(b->CurrentInterval(), p.initial * 3 / 2);
    for (int i = 0; i < 1000; ++i) {
      Duration w = b->NextBackOff();
      ASSERT_GT(w, 0s);
      ASSERT_LE(w, p.max * 3 / 2);
    }
    EXPECT_EQ(b->CurrentInterval(), p.max);
    Duration late = b->NextBackOff();
    EXPECT_GE(late, p.max / 2);
    EXPECT_LE(late, p.max * 3 / 2);

    b->Reset();
    EXPECT_EQ(b->CurrentInterval(), p.initial);
  }
}

TEST(PolicyTest, HumanLocalStepsByHalfAgainUntilTheCeiling) {
  auto b = HumanLocal();
  const Duration want[] = {150ms, 225ms, 337500us, 506250us};
  for (Duration w : want) {
    b->NextBackOff();
    EXPECT_EQ(b->CurrentInterval(), w);
  }
  // 10s / 1.5 is 6.67s: the interval after ~4.5s jumps to the ceiling.
  while (b->CurrentInterval() < 10s) {
    Duration before = b->CurrentInterval();
    b->NextBackOff();
    if (before >= 10s * 2 / 3) {
      EXPECT_EQ(b->CurrentInterval(), 10s);
    }
  }
}

TEST(PolicyTest, EachCallMakesAFreshPolicy) {
  auto a = HumanAPI();
  a->NextBackOff();
  a->NextBackOff();
  EXPECT_EQ(HumanAPI()->CurrentInterval(), 500ms);
  EXPECT_NE(a.get(), HumanAPI().get());
}

TEST(BackOffCtxTest, CarriesThePolicyInTheContext) {
  auto policy = PlatformConcurrencyError();
  ctx::Context c = ctx::WithValue<BackOffCtx>(ctx::Background(), policy);
  ASSERT_NE(c.Value<BackOffCtx>(), nullptr);
  EXPECT_EQ(c.Value<BackOffCtx>()->get(), policy.get());
  EXPECT_EQ(ctx::Background().Value<BackOffCtx>(), nullptr);
}

}  // namespace
}  // namespace xbackoff
