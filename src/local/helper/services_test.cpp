// The helper's API clients of an account against a fake service on
// loopback HTTPS: no call with a valid client token, the browser login of a
// logged-out account saved for that account only, and a renewed device
// token that reaches the state file although the login then fails.
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "appdir/appdir.h"
#include "keyring/keyring.h"
#include "local/browserlauncher/browserlauncher.h"
#include "local/helper/helper.h"
#include "local/helper/served_helper_test_util.h"
#include "vdk/vdkui_login_fixture.h"

namespace local::helper {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
namespace ts = vdk::testsupport;

using testutil::FakeDevice;

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::UseDataDir(tmp_.Path());
    svc_ =
        HelperService::New(keyring::WithKeyring(ctx::Background(), keyring::InsecureNoopKeyring()),
                           "", DefaultClientFactory(), device_,
                           std::make_shared<local::browserlauncher::DefaultBrowserLauncher>());
  }
  // Accounts alpha (of the fake service, with the given tokens) and beta.
  void Accounts(timestamp::Time refresh_after, std::string client_token, timestamp::Time expires) {
    auto a = ts::Account(ts::kA, "alpha");
    a->URL = service_.URL();
    a->User = "ann";
    a->RawToken = "device-0";
    a->TokenRefreshAfter = refresh_after;
    a->RawClientToken = std::move(client_token);
    a->ClientTokenExpires = expires;
    ASSERT_NO_FATAL_FAILURE(ts::WriteState(tmp_.Path(), {a, ts::LoggedInAccount(ts::kB, "beta")}));
  }
  local::state::TeamState Stored(std::string_view id) {
    auto st = local::state::LoadState("");
    EXPECT_TRUE(st);
    auto t = st->FindTeamStateByID(id);
    EXPECT_TRUE(t);
    return t ? *t : local::state::TeamState{};
  }
  ctx::Context Keyed(ctx::Context c) {
    return keyring::WithKeyring(c, keyring::InsecureNoopKeyring());
  }

  ts::CleanEnv env_;
  ts::FakeService service_;
  vdktest::ScopedEnv cert_{"SSL_CERT_FILE", service_.CAFile().string()};
  vdktest::TempDir tmp_;
  vdktest::StubPath stubs_;
  vdktest::StubExecutable& opener_ = stubs_.Add(browser::kOpenerProgram, vdktest::CannedStub());
  std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
  std::unique_ptr<HelperService> svc_;
};

TEST_F(ServicesTest, AValidClientTokenMakesNoCall) {
  const auto later = timestamp::Now().Add(std::chrono::hours(24));
  ASSERT_NO_FATAL_FAILURE(Accounts(later, "client-x", later));
  auto c = svc_->Client(Keyed(ctx::Background()), std::string(ts::kA));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(service_.refreshes + service_.logins + service_.infos, 0);
  EXPECT_EQ(device_->gathered, 0);

  auto missing = svc_->Client(Keyed(ctx::Background()), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "State: couldn't find account with id: nope");
}

TEST_F(ServicesTest, ALoggedOutAccountLogsInThroughTheBrowserAndIsSavedAlone) {
  const auto later = timestamp::Now().Add(std::chrono::hours(24));
  ASSERT_NO_FATAL_FAILURE(Accounts(later, "", {}));
  const auto beta_before = Stored(ts::kB);
  auto c = svc_->Client(Keyed(ctx::Background()), std::string(ts::kA));
  ASSERT_TRUE(c) << c.error().Message();
  // The opener runs beside the login, which does not wait for it.
  auto calls = opener_.WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].back(), service_.BaseURL() + "/login/L1");
  const auto alpha = Stored(ts::kA);
  EXPECT_EQ(alpha.RawClientToken, "client-L1");
  EXPECT_EQ(alpha.User, "ann");
  EXPECT_EQ(service_.refreshes, 0) << "the device token was not due";
  EXPECT_EQ(Stored(ts::kB).RawClientToken, beta_before.RawClientToken);
}

TEST_F(ServicesTest, ARenewedDeviceTokenIsStoredEvenWhenTheLoginThenFails) {
  ASSERT_NO_FATAL_FAILURE(Accounts({}, "", {}));
  service_.hold = true;  // the login is never approved
  auto [c, cancel] = ctx::WithCancel(Keyed(ctx::Background()));
  // The run ends once the login waits for its approval (the service has
  // been polled), however long the renewal and the login's start took on
  // a busy machine.
  std::jthread ender([&polls = service_.polls, cancel = cancel](std::stop_token stop) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (polls == 0 && !stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  auto client = svc_->Client(c, std::string(ts::kA));
  ender.request_stop();
  ender.join();
  ASSERT_FALSE(client);
  EXPECT_EQ(service_.refreshes, 1);
  const auto alpha = Stored(ts::kA);
  EXPECT_EQ(alpha.RawToken, "device-1");
  EXPECT_GT(alpha.TokenRefreshAfter, timestamp::Now().Add(std::chrono::hours(23)));
  EXPECT_EQ(alpha.RawClientToken, "");
}

TEST_F(ServicesTest, AnInvalidConfigurationFailsEveryClient) {
  const auto later = timestamp::Now().Add(std::chrono::hours(24));
  ASSERT_NO_FATAL_FAILURE(Accounts(later, "client-x", later));
  vdktest::WriteFile(tmp_.Path() / "vdk.conf",
                     "section network {\n  tls_use_bundled_cas = \"maybe\"\n}\n");
  EXPECT_FALSE(svc_->ClientOptions(ctx::Background()));
  EXPECT_FALSE(svc_->Client(Keyed(ctx::Background()), std::string(ts::kA)));
}

}  // namespace
}  // namespace local::helper
