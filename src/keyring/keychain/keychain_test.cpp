#include "keyring/keychain/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/temp_home.h"

namespace keyring::keychain {
namespace {

Attributes Of(std::string service, std::string account) {
  Attributes a;
  a.Service = std::move(service);
  a.Account = std::move(account);
  return a;
}

Attributes WithData(Attributes a, std::string data) {
  a.Data = std::move(data);
  return a;
}

// The same item-store rules hold for the file and the in-memory keychain.
class KeychainContractTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "file") {
      k_ = std::make_shared<FileKeychain>((tmp_.Path() / "kc" / "keychain.json").string());
    } else {
      k_ = std::make_shared<MemoryKeychain>();
    }
  }
  vdktest::TempDir tmp_;
  std::shared_ptr<Keychain> k_;
};

TEST_P(KeychainContractTest, ItemsAreIdentifiedByServiceAndAccount) {
  Attributes item = WithData(Of("svc", "acct"), std::string("se\0cret", 7));
  item.Label = "label";
  item.Accessible = std::string(kAccessibleWhenUnlockedThisDeviceOnly);
  item.Synchronizable = false;
  EXPECT_EQ(k_->Add(item), errSecSuccess);
  EXPECT_EQ(k_->Add(WithData(Of("svc", "acct"), "other")), errSecDuplicateItem);
  EXPECT_EQ(k_->Add(WithData(Of("svc", "acct2"), "two")), errSecSuccess);
  EXPECT_EQ(k_->Add(Attributes{}), errSecParam);

  std::vector<Item> found;
  ASSERT_EQ(k_->Find(Of("svc", "acct"), true, &found), errSecSuccess);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Data, std::string("se\0cret", 7));
  EXPECT_EQ(found[0].Label, "label");

  // Every set attribute must match; the data never takes part.
  Attributes by_label = WithData(Of("svc", "acct"), "not the data");
  by_label.Label = "label";
  EXPECT_EQ(k_->Find(by_label, true, &found), errSecSuccess);
  by_label.Label = "other";
  EXPECT_EQ(k_->Find(by_label, true, &found), errSecItemNotFound);

  Attributes service_only;
  service_only.Service = "svc";
  ASSERT_EQ(k_->Find(service_only, false, &found), errSecSuccess);
  EXPECT_EQ(found.size(), 2u);
  ASSERT_EQ(k_->Find(service_only, true, &found), errSecSuccess);
  EXPECT_EQ(found.size(), 1u);

  EXPECT_EQ(k_->Update(Of("svc", "acct"), WithData(Attributes{}, "new")), errSecSuccess);
  ASSERT_EQ(k_->Find(Of("svc", "acct"), true, &found), errSecSuccess);
  EXPECT_EQ(found[0].Data, "new");
  EXPECT_EQ(k_->Update(Of("svc", "acct"), Of("svc", "acct2")), errSecDuplicateItem);
  EXPECT_EQ(k_->Update(Of("svc", "none"), WithData(Attributes{}, "x")), errSecItemNotFound);

  EXPECT_EQ(k_->Delete(Of("svc", "acct")), errSecSuccess);
  EXPECT_EQ(k_->Delete(Of("svc", "acct")), errSecItemNotFound);
  EXPECT_EQ(k_->Find(Of("svc", "acct"), true, &found), errSecItemNotFound);
}

INSTANTIATE_TEST_SUITE_P(Both, KeychainContractTest, ::testing::Values("file", "memory"));

TEST(FileKeychainTest, IsPrivateAndOutlivesTheObject) {
  vdktest::TempDir tmp;
  const auto path = tmp.Path() / "Keychains" / "keychain.json";
  ASSERT_EQ(FileKeychain(path.string()).Add(WithData(Of("s", "a"), "d")), errSecSuccess);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  std::vector<Item> found;
  ASSERT_EQ(FileKeychain(path.string()).Find(Of("s", "a"), true, &found), errSecSuccess);
  EXPECT_EQ(found[0].Data, "d");
}

TEST(FileKeychainTest, AFileThatIsNotAKeychainIsLeftAlone) {
  vdktest::TempDir tmp;
  const auto path = tmp.Path() / "keychain.json";
  for (const std::string body : {"not json", R"({"version": 7, "items": []})",
                                 R"({"version": 1, "items": [{"service": "s"}]})"}) {
    vdktest::WriteFile(path, body);
    FileKeychain k(path.string());
    std::vector<Item> found;
    EXPECT_EQ(k.Find(Of("s", "a"), true, &found), errSecDecode) << body;
    EXPECT_EQ(k.Add(WithData(Of("s", "a"), "d")), errSecDecode) << body;
    EXPECT_EQ(vdktest::ReadFile(path), body);
  }
}

TEST(FileKeychainTest, NamesThatAreNotUtf8AreRefused) {
  vdktest::TempDir tmp;
  FileKeychain k((tmp.Path() / "keychain.json").string());
  EXPECT_EQ(k.Add(WithData(Of("s", "\xff"), "d")), errSecParam);
  EXPECT_FALSE(std::filesystem::exists(tmp.Path() / "keychain.json"));
}

TEST(MemoryKeychainTest, AnswersAForcedStatusUntilReset) {
  MemoryKeychain k;
  k.SetStatus(MemoryKeychain::Op::kFind, errSecUserCanceled);
  ASSERT_EQ(k.Add(WithData(Of("s", "a"), "d")), errSecSuccess);
  std::vector<Item> found;
  EXPECT_EQ(k.Find(Of("s", "a"), true, &found), errSecUserCanceled);
  k.SetStatus(MemoryKeychain::Op::kFind, errSecSuccess);
  EXPECT_EQ(k.Find(Of("s", "a"), true, &found), errSecSuccess);
  EXPECT_EQ(k.Calls(MemoryKeychain::Op::kFind), 2);
}

TEST(DefaultKeychainTest, IsTheFileUnderHomeUnlessOneIsInstalled) {
  vdktest::TempHome home;
  auto [status, k] = OpenDefault();
  ASSERT_EQ(status, errSecSuccess);
  auto* file = dynamic_cast<FileKeychain*>(k.get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Path(), (home.Path() / "Library/Keychains/vdk.keychain.json").string());

  auto mem = std::make_shared<MemoryKeychain>();
  SetDefault(mem);
  EXPECT_EQ(OpenDefault().second, mem);
  SetDefault(nullptr);
  EXPECT_NE(OpenDefault().second, mem);
}

TEST(StatusMessageTest, KnownAndUnknownStatuses) {
  EXPECT_EQ(StatusMessage(errSecItemNotFound),
            "The specified item could not be found in the keychain.");
  EXPECT_EQ(StatusMessage(-1), std::nullopt);
}

}  // namespace
}  // namespace keyring::keychain
