// Test support for the Agent calls: the helper served in process with a
// sealing keyring, the fake service on loopback HTTPS (team "acme", user
// "alice") trusted as a private CA, a Data directory of its own and a stub
// browser opener that records the pages it was asked to open.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appdir/appdir.h"
#include "browser/browser.h"
#include "keyring/keychain/keychain.h"
#include "keyring/keychain_keyring.h"
#include "keyring/keyring.h"
#include "local/browserlauncher/browserlauncher.h"
#include "local/helper/served_helper_test_util.h"
#include "testing/fake_service.h"
#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/stub_executable.h"
#include "testing/temp_dir.h"
#include "vdk/vdkui_test_support.h"

namespace local::helper::testutil {

class AgentFixture : public ::testing::Test {
 protected:
  static vdktest::FakeService::Options ServiceOptions() {
    vdktest::FakeService::Options o;
    o.team = "acme";
    o.user = "alice";
    return o;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(service_.Start());
    cert_.emplace("SSL_CERT_FILE", service_.CACertFile().string());
    UseDataDir(tmp_.Path());
    ASSERT_NO_FATAL_FAILURE(served_.Start(HelperService::New(
        keyring::WithKeyring(ctx::Background(), keys_), "", DefaultClientFactory(), device_,
        std::make_shared<local::browserlauncher::DefaultBrowserLauncher>())));
  }
  void TearDown() override { served_.Stop(); }

  ::helper::Agent::Stub& Agent() { return served_.Agent(); }
  HelperService& Service() { return served_.Service(); }
  std::filesystem::path StatePath() const { return tmp_.Path() / "state.json"; }
  // The state file's bytes; nullopt when there is none.
  std::optional<std::string> StateBytes() const {
    if (!std::filesystem::exists(StatePath())) return std::nullopt;
    return vdktest::ReadFile(StatePath());
  }
  // Writes the state file as given.
  void WriteStateText(std::string_view json) { vdktest::WriteFile(StatePath(), json); }

  // One unary call of the Agent with a deadline.
  template <class Req, class Resp>
  grpc::Status Call(grpc::Status (::helper::Agent::Stub::*method)(grpc::ClientContext*, const Req&,
                                                                  Resp*),
                    const Req& req, Resp* resp) {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return (Agent().*method)(&cc, req, resp);
  }
  ::helper::GetAccountsResponse Accounts() {
    ::helper::GetAccountsResponse resp;
    grpc::Status st = Call(&::helper::Agent::Stub::GetAccounts, {}, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }
  ::helper::GetTasksResponse Tasks() {
    ::helper::GetTasksResponse resp;
    grpc::Status st = Call(&::helper::Agent::Stub::GetTasks, {}, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }
  // Polls until done() holds (true) or 20 s have passed (false).
  static bool Eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  vdk::testsupport::CleanEnv env_;
  vdktest::FakeService service_{ServiceOptions()};
  std::optional<vdktest::ScopedEnv> cert_;
  vdktest::TempDir tmp_;
  vdktest::StubPath stubs_;
  vdktest::StubExecutable& opener_ = stubs_.Add(browser::kOpenerProgram, vdktest::CannedStub());
  std::shared_ptr<keyring::keychain::MemoryKeychain> keychain_ =
      std::make_shared<keyring::keychain::MemoryKeychain>();
  std::shared_ptr<keyring::Keyring> keys_ =
      keyring::NewKeychainKeyring("keychain", keyring::NewKeychainWrapper(keychain_));
  std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
  ServedHelper served_;
};

}  // namespace local::helper::testutil
