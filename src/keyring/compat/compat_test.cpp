/*
 * Drives the legacy passphrase functions and KeychainStore end to end, checking what reaches the
 * keychain and the exact error texts. The fixture's tests install a MemoryKeychain as the
 * process-wide default, so the store's own opening finds it and the test can read its items or
 * force a status. The last test installs nothing and goes through HOME to a real keychain file,
 * which relies on TearDown having cleared the default.
 */
#include "keyring/compat/compat.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/temp_home.h"

namespace keyring::compat {
namespace {

using keychain::MemoryKeychain;

class CompatStoreTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so mem_ starts empty and no item or
  // forced status carries over.
  void SetUp() override { keychain::SetDefault(mem_); }
  void TearDown() override { keychain::SetDefault(nullptr); }
  std::shared_ptr<MemoryKeychain> mem_ = std::make_shared<MemoryKeychain>();
};

TEST_F(CompatStoreTest, SavingAgainReplacesTheDataOfTheOneItem) {
  ASSERT_TRUE(CompatSaveSSHKeyPassphrase(ctx::Background(), "/home/u/.ssh/id", "one"));
  ASSERT_TRUE(CompatSaveSSHKeyPassphrase(ctx::Background(), "/home/u/.ssh/id", "two"));
  auto items = mem_->Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Service, "SSH");
  EXPECT_EQ(items[0].Account, "/home/u/.ssh/id");
  EXPECT_EQ(items[0].Label, "");  // the legacy store writes no label
  EXPECT_EQ(*CompatGetSSHKeyPassphrase(ctx::Background(), "/home/u/.ssh/id"), "two");
  EXPECT_EQ(*CompatGetSSHKeyPassphrase(ctx::Background(), "/home/u/.ssh/other"), "");
}

TEST_F(CompatStoreTest, TextsEndAtTheirFirstZeroByte) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the zero. A plain literal would already end there when
  // converted, and the test would pass without the store cutting anything.
  ASSERT_TRUE(CompatSaveSSHKeyPassphrase(ctx::Background(), "/k\0ignored"s, "pass\0word"s));
  EXPECT_EQ(*CompatGetSSHKeyPassphrase(ctx::Background(), "/k"), "pass");
}

TEST_F(CompatStoreTest, FailuresNameTheOperationAndTheStatus) {
  struct Case {
    MemoryKeychain::Op op;
    keychain::OSStatus status;
    // Whether "/k" is saved before the status is forced. With an item present the add meets a
    // duplicate and goes on to find and modify it, which is how a forced kFind or kUpdate shows up
    // in a save.
    bool existing;
    std::string want;
  } cases[] = {
      {MemoryKeychain::Op::kAdd, keychain::errSecInteractionNotAllowed, false,
       "SecKeychainAddGenericPassword: (-25308)User interaction is not allowed."},
      {MemoryKeychain::Op::kFind, keychain::errSecAuthFailed, true,
       "SecKeychainAddGenericPassword/update: (-25293)The user name or passphrase you entered is "
       "not correct."},
      {MemoryKeychain::Op::kUpdate, -99999, true, "SecKeychainItemModifyContent: (-99999)"},
  };
  for (const Case& c : cases) {
    mem_ = std::make_shared<MemoryKeychain>();
    keychain::SetDefault(mem_);
    if (c.existing) {
      ASSERT_TRUE(CompatSaveSSHKeyPassphrase(ctx::Background(), "/k", "old"));
    }
    mem_->SetStatus(c.op, c.status);
    auto saved = CompatSaveSSHKeyPassphrase(ctx::Background(), "/k", "new");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().Message(), c.want);
  }
  // mem_ is still the last case's keychain, with "/k" stored and kUpdate forced. Reading makes no
  // update, so the forced find status alone decides the answer.
  mem_->SetStatus(MemoryKeychain::Op::kFind, keychain::errSecUserCanceled);
  auto found = CompatGetSSHKeyPassphrase(ctx::Background(), "/k");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Message(),
            "PasswordFind.SecKeychainFindGenericPassword: (-128)User canceled the operation.");
}

TEST_F(CompatStoreTest, RemoveAndAvailable) {
  KeychainStore store;
  ASSERT_TRUE(store.PasswordAdd(ctx::Background(), "SSH", "/k", "p"));
  EXPECT_TRUE(store.PasswordRemove(ctx::Background(), "SSH", "/k"));
  auto again = store.PasswordRemove(ctx::Background(), "SSH", "/k");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(),
            "PasswordRemove.SecKeychainFindGenericPassword: (-25300)The specified item could not "
            "be found in the keychain.");
  EXPECT_TRUE(store.Available().first);
}

TEST(CompatFileTest, PassphraseSavedByOneStoreIsFoundByTheNext) {
  vdktest::TempHome home;
  ASSERT_TRUE(CompatSaveSSHKeyPassphrase(ctx::Background(), "/id", "secret"));
  EXPECT_EQ(*CompatGetSSHKeyPassphrase(ctx::Background(), "/id"), "secret");

  // Declared after home, so it is destroyed first and HOME is put back in the reverse order of the
  // changes.
  vdktest::ScopedEnv no_home("HOME", std::nullopt);
  auto r = CompatGetSSHKeyPassphrase(ctx::Background(), "/id");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "SecKeychainCopyDefault: (-25307)A default keychain could not be found.");
  auto [ok, err] = KeychainStore().Available();
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.Message(), r.error().Message());
}

}  // namespace
}  // namespace keyring::compat
