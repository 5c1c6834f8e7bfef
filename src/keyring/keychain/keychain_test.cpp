/*
 * Exercises the file-backed and in-memory keychains through their shared interface, then the
 * behaviour peculiar to each. The parameterized suite runs one sequence of adds, finds, updates
 * and deletes against both stores, so a rule that only one of them keeps fails here. The file
 * tests work in fresh temporary directories, spoil the contents, mode or owner of a keychain, and
 * check the status, the explanation and that the bytes on disk did not change. The last tests
 * cover forced statuses, the choice of default keychain and the status texts.
 */
#include "keyring/keychain/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/temp_home.h"
#include "text/sprintf.h"
#include "text/text.h"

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
  // Declared before k_, so it is destroyed after it and the directory outlives the keychain that
  // uses it.
  vdktest::TempDir tmp_;
  std::shared_ptr<Keychain> k_;
};

TEST_P(KeychainContractTest, ItemsAreIdentifiedByServiceAndAccount) {
  // The explicit length 7 keeps the NUL byte inside the data; built from the literal alone, the
  // string would stop at "se".
  Attributes item = WithData(Of("svc", "acct"), std::string("se\0cret", 7));
  item.Label = "label";
  item.Accessible = std::string(kAccessibleWhenUnlockedThisDeviceOnly);
  item.Synchronizable = false;
  EXPECT_EQ(k_->Add(ctx::Background(), item), errSecSuccess);
  EXPECT_EQ(k_->Add(ctx::Background(), WithData(Of("svc", "acct"), "other")), errSecDuplicateItem);
  EXPECT_EQ(k_->Add(ctx::Background(), WithData(Of("svc", "acct2"), "two")), errSecSuccess);
  EXPECT_EQ(k_->Add(ctx::Background(), Attributes{}), errSecParam);

  std::vector<Item> found;
  ASSERT_EQ(k_->Find(ctx::Background(), Of("svc", "acct"), true, &found), errSecSuccess);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Data, std::string("se\0cret", 7));
  EXPECT_EQ(found[0].Label, "label");

  // Every set attribute must match; the data never takes part.
  Attributes by_label = WithData(Of("svc", "acct"), "not the data");
  by_label.Label = "label";
  EXPECT_EQ(k_->Find(ctx::Background(), by_label, true, &found), errSecSuccess);
  by_label.Label = "other";
  EXPECT_EQ(k_->Find(ctx::Background(), by_label, true, &found), errSecItemNotFound);

  Attributes service_only;
  service_only.Service = "svc";
  // The flag before the output limits the result to one match: false finds both acct and acct2,
  // true finds one. The count falling from 2 to 1 in the same vector also shows that Find replaces
  // its contents instead of appending.
  ASSERT_EQ(k_->Find(ctx::Background(), service_only, false, &found), errSecSuccess);
  EXPECT_EQ(found.size(), 2u);
  ASSERT_EQ(k_->Find(ctx::Background(), service_only, true, &found), errSecSuccess);
  EXPECT_EQ(found.size(), 1u);

  // Only the data is set in the changes, and the item is found afterwards under its old service
  // and account: unset attributes stay as they were.
  EXPECT_EQ(k_->Update(ctx::Background(), Of("svc", "acct"), WithData(Attributes{}, "new")),
            errSecSuccess);
  ASSERT_EQ(k_->Find(ctx::Background(), Of("svc", "acct"), true, &found), errSecSuccess);
  EXPECT_EQ(found[0].Data, "new");
  // Moving acct onto acct2 would leave two items with one identity, so the update is refused.
  EXPECT_EQ(k_->Update(ctx::Background(), Of("svc", "acct"), Of("svc", "acct2")),
            errSecDuplicateItem);
  EXPECT_EQ(k_->Update(ctx::Background(), Of("svc", "none"), WithData(Attributes{}, "x")),
            errSecItemNotFound);

  EXPECT_EQ(k_->Delete(ctx::Background(), Of("svc", "acct")), errSecSuccess);
  EXPECT_EQ(k_->Delete(ctx::Background(), Of("svc", "acct")), errSecItemNotFound);
  EXPECT_EQ(k_->Find(ctx::Background(), Of("svc", "acct"), true, &found), errSecItemNotFound);
}

INSTANTIATE_TEST_SUITE_P(Both, KeychainContractTest, ::testing::Values("file", "memory"));

TEST(FileKeychainTest, IsPrivateAndOutlivesTheObject) {
  vdktest::TempDir tmp;
  const auto path = tmp.Path() / "Keychains" / "keychain.json";
  // The temporary object is gone at the end of this statement, so the Find below, on a second
  // object, can get the item only from disk.
  ASSERT_EQ(FileKeychain(path.string()).Add(ctx::Background(), WithData(Of("s", "a"), "d")),
            errSecSuccess);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  std::vector<Item> found;
  ASSERT_EQ(FileKeychain(path.string()).Find(ctx::Background(), Of("s", "a"), true, &found),
            errSecSuccess);
  EXPECT_EQ(found[0].Data, "d");
}

TEST(FileKeychainTest, AFileThatIsNotAKeychainIsLeftAlone) {
  vdktest::TempDir tmp;
  const auto path = tmp.Path() / "keychain.json";
  // Three ways to be undecodable: not JSON at all, valid JSON with version 7, and a version 1 item
  // lacking account and data. Add must fail as well as Find, since writing a new store over such a
  // file would destroy whatever could still be recovered from it.
  for (const std::string body : {"not json", R"({"version": 7, "items": []})",
                                 R"({"version": 1, "items": [{"service": "s"}]})"}) {
    vdktest::WriteFile(path, body);
    FileKeychain k(path.string());
    std::vector<Item> found;
    EXPECT_EQ(k.Find(ctx::Background(), Of("s", "a"), true, &found), errSecDecode) << body;
    EXPECT_EQ(k.Add(ctx::Background(), WithData(Of("s", "a"), "d")), errSecDecode) << body;
    EXPECT_EQ(vdktest::ReadFile(path), body);
  }
}

// The failures were the bare status texts ("Unable to decode the provided
// data. (-26275)") and named no file.
TEST(FileKeychainTest, FailuresNameTheFileTheCauseAndWhatToDo) {
  vdktest::TempDir tmp;
  const std::string path = (tmp.Path() / "keychain.json").string();
  const std::string damaged = "the keychain file " + path + " is damaged (";
  const std::string restore = "): restore it from a backup, or move it aside and enroll again";
  // An empty file counts as damaged, not as a keychain without items. The second body is cut off
  // inside the data string after 71 characters, so the parser reports column 72, one past the end.
  // The third starts with a byte that can begin no JSON value and fails at column 1.
  const struct {
    std::string body;
    OSStatus status;
    std::string why;
  } cases[] = {
      {"", errSecDecode,
       damaged +
           "line 1, column 1: syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal" +
           restore},
      {"{\"version\": 1, \"items\": [{\"service\": \"s\", \"account\": \"a\", \"data\": \"c2Vj",
       errSecDecode,
       damaged +
           "line 1, column 72: syntax error while parsing value - invalid string: missing "
           "closing quote" +
           restore},
      {"\x89PNG\r\n\x1a\n", errSecDecode,
       damaged + "line 1, column 1: syntax error while parsing value - invalid literal" + restore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    vdktest::WriteFile(path, c.body);
    FileKeychain k(path);
    const Outcome found = k.Find(ctx::Background(), Of("s", "a"), true, nullptr);
    EXPECT_EQ(found.Status(), c.status);
    EXPECT_EQ(found.Why().Message(), c.why);
    EXPECT_EQ(vdktest::ReadFile(path), c.body);
  }

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  const Outcome dir = FileKeychain(path).Find(ctx::Background(), Of("s", "a"), true, nullptr);
  EXPECT_EQ(dir.Status(), errSecIO);
  EXPECT_EQ(dir.Why().Message(),
            "the keychain file " + path + " is not a regular file: move it aside and enroll again");
}

// Its modes are the file's only protection, yet a file or folder that
// others could read or write, or that another user owned, was used.
TEST(FileKeychainTest, RefusesAFileOrFolderOthersCanUseOrAnotherUserOwns) {
  const uid_t me = ::geteuid();
  // Rounds 0 to 2 loosen the file's mode, 3 and 4 the folder's, and 5 and 6 give the file or
  // folder to another user. Each round starts from a new directory and a good keychain, so only
  // that one change can cause the refusal.
  for (int round = 0; round < 7; ++round) {
    vdktest::TempDir tmp;
    const auto dir = tmp.Path() / "Keychains";
    const std::string path = (dir / "keychain.json").string();
    ASSERT_EQ(FileKeychain(path).Add(ctx::Background(), WithData(Of("s", "a"), "d")),
              errSecSuccess);
    const std::string before = vdktest::ReadFile(path);
    std::string want;
    switch (round) {
      case 0:
      case 1:
      case 2: {
        const mode_t mode = round == 0 ? 0644 : round == 1 ? 0620 : 0601;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        want = text::Sprintf(
            "permissions %04o for the keychain file %s are too open: it holds the key that seals "
            "your tokens and must be readable and writable by you alone (chmod 600 %s)",
            static_cast<int64_t>(mode), path, text::ShellQuote(path));
        break;
      }
      case 3:
      case 4: {
        // 0755 lets others list the folder, 0720 lets the group write to it.
        const mode_t mode = round == 3 ? 0755 : 0720;
        ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
        want = text::Sprintf(
            "permissions %04o for the keychain folder %s are too open: only you may read or write "
            "it (chmod 700 %s)",
            static_cast<int64_t>(mode), dir.string(), text::ShellQuote(dir.string()));
        break;
      }
      case 5:
      case 6: {
        const std::string owned = round == 5 ? path : dir.string();
        // Giving files away normally needs root. The skip ends the whole test, but only after
        // rounds 0 to 4 have run. A group of -1 leaves the group unchanged.
        if (::chown(owned.c_str(), me + 4242, static_cast<gid_t>(-1)) != 0) {
          GTEST_SKIP() << "files cannot be given to another user here";
        }
        want = text::Sprintf(
            "the keychain %s %s belongs to user %d, not to you (user %d): move it aside and "
            "enroll again",
            std::string(round == 5 ? "file" : "folder"), owned, static_cast<int64_t>(me + 4242),
            static_cast<int64_t>(me));
        break;
      }
    }
    SCOPED_TRACE(want);
    FileKeychain k(path);
    std::vector<Item> found;
    const Outcome read = k.Find(ctx::Background(), Of("s", "a"), true, &found);
    EXPECT_EQ(read.Status(), errSecIO);
    EXPECT_EQ(read.Why().Message(), want);
    EXPECT_EQ(k.Add(ctx::Background(), WithData(Of("s", "b"), "e")), errSecIO);
    EXPECT_EQ(vdktest::ReadFile(path), before);
  }
}

TEST(FileKeychainTest, AFolderOthersMaySearchButNotListIsFine) {
  vdktest::TempDir tmp;
  const auto dir = tmp.Path() / "Keychains";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  // 0711 gives others only search permission, which reaches a known name but lists nothing, so it
  // passes where 0755 is refused. The final check shows that Add leaves an existing folder's mode
  // alone.
  ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
  EXPECT_EQ(
      FileKeychain((dir / "k.json").string()).Add(ctx::Background(), WithData(Of("s", "a"), "d")),
      errSecSuccess);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
}

TEST(FileKeychainTest, NamesThatAreNotUtf8AreRefused) {
  vdktest::TempDir tmp;
  FileKeychain k((tmp.Path() / "keychain.json").string());
  // The byte 0xFF occurs nowhere in valid UTF-8. The name is refused before anything is written,
  // so not even an empty keychain file appears.
  EXPECT_EQ(k.Add(ctx::Background(), WithData(Of("s", "\xff"), "d")), errSecParam);
  EXPECT_FALSE(std::filesystem::exists(tmp.Path() / "keychain.json"));
}

TEST(MemoryKeychainTest, AnswersAForcedStatusUntilReset) {
  MemoryKeychain k;
  k.SetStatus(MemoryKeychain::Op::kFind, errSecUserCanceled);
  ASSERT_EQ(k.Add(ctx::Background(), WithData(Of("s", "a"), "d")), errSecSuccess);
  std::vector<Item> found;
  EXPECT_EQ(k.Find(ctx::Background(), Of("s", "a"), true, &found), errSecUserCanceled);
  // Forcing success lifts the earlier status, and the stored item is found again. The count is 2
  // because the call answered with the forced status counts too.
  k.SetStatus(MemoryKeychain::Op::kFind, errSecSuccess);
  EXPECT_EQ(k.Find(ctx::Background(), Of("s", "a"), true, &found), errSecSuccess);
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
  // The installed keychain is process-wide state, so it must be taken out again with null before
  // the test ends, or later tests would get this one.
  SetDefault(mem);
  EXPECT_EQ(OpenDefault().second, mem);
  SetDefault(nullptr);
  EXPECT_NE(OpenDefault().second, mem);
}

TEST(StatusMessageTest, KnownAndUnknownStatuses) {
  EXPECT_EQ(StatusMessage(errSecItemNotFound),
            "The specified item could not be found in the keychain.");
  // An unknown status yields no text, which lets NewKeychainError put in its own.
  EXPECT_EQ(StatusMessage(-1), std::nullopt);
}

}  // namespace
}  // namespace keyring::keychain
