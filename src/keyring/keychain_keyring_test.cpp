/*
 * Tests sealing and secret storage at three levels: the secretbox functions with a key given
 * directly, the keychain keyring over an in-memory keychain, and SystemKeyring over the keychain
 * file of a temporary home. The in-memory tests share mem_, and the fixture wraps it in a new
 * keyring on each request, so a value sealed through one and opened through another shows that the
 * key went through the store. SetStatus makes one kind of keychain operation fail and Calls counts
 * the operations made. Many error messages are compared whole, so a change of wording in the
 * layers below shows up here.
 */
#include "keyring/keychain_keyring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base64/base64.h"
#include "filelock/filelock.h"
#include "testing/files.h"
#include "testing/temp_home.h"

namespace keyring {
namespace {

using keychain::MemoryKeychain;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class KeychainKeyringTest : public ::testing::Test {
 protected:
  // Each call gives a keyring that has read no key yet, over the mem_ of that moment, so a test
  // that replaces mem_ has to do it before calling New().
  std::shared_ptr<Keyring> New(std::string_view kind = "keychain") {
    return NewKeychainKeyring(kind, NewKeychainWrapper(mem_));
  }
  // Dereferences the result unchecked, which suits only keyrings whose SecretBox() succeeds.
  // Callers such as box = Box(New()) drop the keyring at once and go on using the box, so the box
  // has to keep alive whatever it needs.
  std::shared_ptr<SecretBox> Box(const std::shared_ptr<Keyring>& k) { return *k->SecretBox(); }
  // Matches the exact service text, so a key stored under a service prefix, such as "(x) Vemo
  // VDK", is not found.
  std::optional<keychain::Item> StateKey() {
    for (const keychain::Item& i : mem_->Items()) {
      if (i.Service == "Vemo VDK" && i.Account == "State Key") return i;
    }
    return std::nullopt;
  }
  // Plants value byte for byte, without the keyring's own formatting or checks. ASSERT_EQ needs a
  // void function, and its failure ends this helper only, not the test that called it.
  void PutStateKey(std::string value) {
    keychain::Attributes a;
    a.Service = "Vemo VDK";
    a.Account = "State Key";
    a.Label = "Vemo VDK State Key";
    a.Data = std::move(value);
    ASSERT_EQ(mem_->Add(ctx::Background(), a), keychain::errSecSuccess);
  }

  std::shared_ptr<MemoryKeychain> mem_ = std::make_shared<MemoryKeychain>();
};

TEST_F(KeychainKeyringTest, FirstSealingMakesTheKeyAndALaterKeyringOpensWithIt) {
  auto box = Box(New());
  EXPECT_TRUE(box->EncryptsTokens());
  auto sealed = box->Encrypt(ctx::Background(), "device-token");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  EXPECT_THAT(*sealed, StartsWith("v1::"));

  auto key = StateKey();
  ASSERT_TRUE(key.has_value());
  // 132 is the 4 characters of "v1::" plus 128 hex digits, which encode a 64-byte key.
  EXPECT_EQ(key->Data.size(), 132u);
  EXPECT_THAT(key->Data, StartsWith("v1::"));
  EXPECT_EQ(key->Label, "Vemo VDK State Key");
  // Together with the next check: the key can be read only while the device is unlocked, and it is
  // neither migrated nor synced to another one.
  EXPECT_EQ(key->Accessible, keychain::kAccessibleWhenUnlockedThisDeviceOnly);
  EXPECT_FALSE(key->Synchronizable);

  // A second keyring has nothing in memory, so opening succeeds only if the stored text parses
  // back to the key that sealed the value.
  auto opened = Box(New())->Decrypt(ctx::Background(), *sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(*opened, "device-token");
}

TEST_F(KeychainKeyringTest, OpeningWithoutAKeyFailsAndCreatesNothingUnlessForced) {
  // The sealing key is made up here and never stored, so no keyring over mem_ can open the value.
  auto sealed = SecretboxEncrypt(std::string(64, 'k'), "token");
  ASSERT_TRUE(sealed.has_value());

  auto r = Box(New())->Decrypt(ctx::Background(), *sealed);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrMissingSymmetricKey()));
  EXPECT_EQ(r.error().Message(), "missing symmetric key: not found in macOS Keychain");
  EXPECT_FALSE(StateKey().has_value());

  // With "force" the missing key is created even for opening. The new key is not the one of 64 'k'
  // bytes, so opening still fails, now with a decryption error instead of a missing key, and the
  // new key stays in the keychain.
  auto forced = Box(New("keychain:force"))->Decrypt(ctx::Background(), *sealed);
  ASSERT_FALSE(forced.has_value());
  EXPECT_TRUE(errors::Is(forced.error(), ErrDecryptionFailed()));
  EXPECT_TRUE(errors::Is(forced.error(), ErrKeyringSystemError()));
  EXPECT_EQ(forced.error().Message(),
            "error interacting with system keyring: decryption failed (has your keyring/keychain "
            "configuration changed?) - see https://docs.vdk.dev/client/keyring");
  EXPECT_TRUE(StateKey().has_value());
}

TEST_F(KeychainKeyringTest, EmptyAndPlainValuesNeverTouchTheKeychain) {
  auto box = Box(New());
  // Neither call needs the key: empty data seals to empty, and a value without "v1::" is handed
  // back as it is. The zero counts below show that the key is loaded on first need, not when the
  // box is made, so such values cause no access prompt.
  EXPECT_EQ(*box->Encrypt(ctx::Background(), ""), "");
  EXPECT_EQ(*box->Decrypt(ctx::Background(), "plain-token"), "plain-token");
  EXPECT_EQ(mem_->Calls(MemoryKeychain::Op::kFind), 0);
  EXPECT_EQ(mem_->Calls(MemoryKeychain::Op::kAdd), 0);
}

TEST_F(KeychainKeyringTest, TheKeyIsReadOnceEvenUnderConcurrentUse) {
  auto box = Box(New());
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference.
    threads.emplace_back([&, i] {
      auto s = box->Encrypt(ctx::Background(), "t" + std::to_string(i));
      if (!s || *box->Decrypt(ctx::Background(), *s) != "t" + std::to_string(i)) ++failures;
    });
  }
  // Destroying a jthread joins it, so after this line all eight are done and the counts can be
  // read. Without it the threads would still be using failures, which is declared after them and
  // so destroyed first.
  threads.clear();
  EXPECT_EQ(failures, 0);
  // Sixteen operations lead to one query: the threads wait for a single load and share its key.
  // Two racing loads could each create a key, and values sealed with the losing one could not be
  // opened later.
  EXPECT_EQ(mem_->Calls(MemoryKeychain::Op::kFind), 1);
  EXPECT_EQ(mem_->Items().size(), 1u);
}

TEST_F(KeychainKeyringTest, KeychainFailuresOfTheKeyQuery) {
  struct Case {
    keychain::OSStatus status;
    // A reference is enough because the Err functions return objects that live as long as the
    // process.
    const errors::Error& sentinel;
    std::string message;
  } cases[] = {
      {keychain::errSecUserCanceled, ErrUserRejectedAccess(),
       "user rejected access to key: you will need to 'Allow' or 'Always Allow' access"},
      {keychain::errSecAuthFailed, ErrUserRejectedAccess(),
       "user rejected access to key: you will need to 'Allow' or 'Always Allow' access"},
      {keychain::errSecInvalidItemACL, ErrKeyringSystemError(),
       "error interacting with system keyring: Keychain item \"Vemo VDK State Key\" may be "
       "corrupt. In Keychain Access, try removing all allowed applications from Access Control "
       "tab for this item and try again"},
      {keychain::errSecInteractionNotAllowed, ErrKeyringSystemError(),
       "error interacting with system keyring: querying keychain: User interaction is not "
       "allowed. (-25308)"},
  };
  for (const Case& c : cases) {
    // The status stays in force until it is set again. Each round also builds a new keyring, so
    // nothing from the round before can answer for the query.
    mem_->SetStatus(MemoryKeychain::Op::kFind, c.status);
    auto r = Box(New())->Encrypt(ctx::Background(), "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), c.sentinel));
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // Lifting the forced status lets the query run against the empty store and find no key. Only
  // then does the keyring go on to add one, which is the step made to fail next.
  mem_->SetStatus(MemoryKeychain::Op::kFind, keychain::errSecSuccess);
  mem_->SetStatus(MemoryKeychain::Op::kAdd, keychain::errSecIO);
  auto r = Box(New())->Encrypt(ctx::Background(), "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "error interacting with system keyring: could not add encryption key to keychain: I/O "
            "error. (-36)");
}

TEST_F(KeychainKeyringTest, AFailedLoadIsTriedAgainNextTime) {
  // The same box is used for both attempts: only a successful load is remembered, so a user who
  // cancels the prompt once can still allow access later without restarting the process.
  auto box = Box(New());
  mem_->SetStatus(MemoryKeychain::Op::kFind, keychain::errSecUserCanceled);
  EXPECT_FALSE(box->Encrypt(ctx::Background(), "x").has_value());
  mem_->SetStatus(MemoryKeychain::Op::kFind, keychain::errSecSuccess);
  EXPECT_TRUE(box->Encrypt(ctx::Background(), "x").has_value());
}

TEST_F(KeychainKeyringTest, BadStoredKeys) {
  // The first key is 128 valid hex digits, refused only for lacking "v1::". "v1::abc" has three
  // digits, an odd number, and "v1::zz" has an even number but fails at its first digit. The
  // messages carry the system error text twice because the parse failure already wraps it and the
  // keyring wraps it again.
  struct Case {
    std::string stored;
    std::string message;
  } cases[] = {
      {std::string(128, 'a'),
       "error interacting with system keyring: could not parse encryption key in keychain: error "
       "interacting with system keyring: format of secret key is invalid - missing version"},
      {"v1::abc",
       "error interacting with system keyring: could not parse encryption key in keychain: error "
       "interacting with system keyring: could not decode secret key: encoding/hex: odd length "
       "hex string"},
      {"v1::zz",
       "error interacting with system keyring: could not parse encryption key in keychain: error "
       "interacting with system keyring: could not decode secret key: encoding/hex: invalid "
       "byte: U+007A 'z'"},
  };
  for (const Case& c : cases) {
    // A new store for each case, since the previous one already holds an item for the same service
    // and account.
    mem_ = std::make_shared<MemoryKeychain>();
    PutStateKey(c.stored);
    auto r = Box(New())->Encrypt(ctx::Background(), "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // Upper-case digits and a short key are accepted; the key is padded.
  mem_ = std::make_shared<MemoryKeychain>();
  PutStateKey("v1::ABCDEF");
  auto sealed = Box(New())->Encrypt(ctx::Background(), "x");
  ASSERT_TRUE(sealed.has_value());
  // The explicit length 3 matches the three bytes that ABCDEF decodes to. Giving SecretboxDecrypt
  // the same short key shows that both sides pad it alike.
  EXPECT_EQ(*SecretboxDecrypt(std::string("\xab\xcd\xef", 3), *sealed), "x");
}

TEST(SecretboxTest, SealedFormAndItsFailures) {
  const std::string key(64, '\x07');
  auto a = SecretboxEncrypt(key, "v");
  auto b = SecretboxEncrypt(key, "v");
  ASSERT_TRUE(a && b);
  // Each sealing uses a nonce of its own, so equal texts under one key give different results.
  // Repeating a nonce under the same key would break the secrecy of secretbox.
  EXPECT_NE(*a, *b);
  // 24 bytes of nonce, 16 of authentication tag and 1 of text make 41 bytes; base64 turns them
  // into 56 characters, and "v1::" makes 60.
  EXPECT_EQ(a->size(), 60u);
  EXPECT_EQ(*SecretboxDecrypt(key, *a), "v");
  EXPECT_EQ(*SecretboxDecrypt(key, *b), "v");
  EXPECT_EQ(*SecretboxEncrypt(key, ""), "");
  EXPECT_EQ(*SecretboxDecrypt(key, "plain"), "plain");

  // Line breaks inside the base64 are skipped.
  std::string wrapped = *a;
  wrapped.insert(20, "\r\n");
  EXPECT_EQ(*SecretboxDecrypt(key, wrapped), "v");

  // Exactly 40 bytes that pass authentication open to an empty value.
  unsigned char nonce[24] = {1};
  unsigned char box[16];
  // A message of length zero yields the 16-byte tag alone, which fills box exactly. The function
  // reads 32 key bytes, so it takes the first half of the 64-byte key.
  ASSERT_EQ(crypto_secretbox_easy(box, nullptr, 0, nonce,
                                  reinterpret_cast<const unsigned char*>(key.data())),
            0);
  // The sealed layout is the nonce first, then the tag and ciphertext: 24 + 16 = 40 bytes, the
  // smallest input that can be opened.
  const std::string forty = std::string(reinterpret_cast<char*>(nonce), 24) +
                            std::string(reinterpret_cast<char*>(box), 16);
  auto empty = SecretboxDecrypt(key, "v1::" + base64::EncodeStd(forty));
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_EQ(*empty, "");

  auto short_one = SecretboxDecrypt(key, "v1::" + base64::EncodeStd(std::string(39, 'x')));
  ASSERT_FALSE(short_one.has_value());
  EXPECT_EQ(short_one.error().Message(),
            "error interacting with system keyring: ciphertext too short (39 bytes, need at least "
            "40)");

  auto bad = SecretboxDecrypt(key, "v1::not base64!");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(
      bad.error().Message(),
      StartsWith("error interacting with system keyring: decoding \"not base64!\" failed: "));

  // Any one character changed fails to open; it never opens to another value.
  for (size_t i = 4; i < a->size(); ++i) {
    std::string t = *a;
    t[i] = t[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(SecretboxDecrypt(key, t).has_value()) << i;
  }
}

TEST_F(KeychainKeyringTest, NamedSecrets) {
  auto k = New();
  auto absent = k->GetPassword(ctx::Background(), "SSH", "/id");
  ASSERT_FALSE(absent.has_value());
  // The sentinel comes back unwrapped, so a caller can tell "nothing stored" from a keychain
  // failure.
  EXPECT_EQ(absent.error(), ErrItemNotFound());
  EXPECT_EQ(absent.error().Message(), "requested item was not found");

  ASSERT_TRUE(k->StorePassword(ctx::Background(), "SSH", "/id", "one"));
  ASSERT_TRUE(k->StorePassword(ctx::Background(), "SSH", "/id", "two"));  // takes the update path
  EXPECT_EQ(mem_->Calls(MemoryKeychain::Op::kUpdate), 1);
  EXPECT_EQ(*k->GetPassword(ctx::Background(), "SSH", "/id"), "two");
  auto items = mem_->Items();
  ASSERT_EQ(items.size(), 1u);
  // The service given by the caller is appended to the base name, which keeps named secrets apart
  // from the state key stored under plain "Vemo VDK".
  EXPECT_EQ(items[0].Service, "Vemo VDK: SSH");
  EXPECT_EQ(items[0].Label, "Vemo VDK secret for SSH");

  // A new account is used so that the store has to add an item; the message names it as
  // account@service.
  mem_->SetStatus(MemoryKeychain::Op::kAdd, keychain::errSecInteractionNotAllowed);
  EXPECT_EQ(k->StorePassword(ctx::Background(), "SSH", "/other", "p").error().Message(),
            "error interacting with system keyring: could not store \"/other@SSH\" in keychain: "
            "User interaction is not allowed. (-25308)");
  mem_->SetStatus(MemoryKeychain::Op::kFind, keychain::errSecAuthFailed);
  EXPECT_EQ(k->GetPassword(ctx::Background(), "SSH", "/id").error().Message(),
            "error interacting with system keyring: querying keychain: The user name or passphrase "
            "you entered is not correct. (-25293)");
}

TEST_F(KeychainKeyringTest, ManagementPrefixesAndRemoves) {
  auto k = New("keychain:force");
  EXPECT_EQ(k->Description(), "keychain(prefix= force=true)");
  Management* m = k->management();
  ASSERT_NE(m, nullptr);
  m->SetServicePrefix("x");
  // The prefix is kept as "(x) " with its trailing space, which accounts for the two spaces before
  // "force". The same text goes in front of the service names below.
  EXPECT_EQ(k->Description(), "keychain(prefix=(x)  force=true)");
  ASSERT_TRUE(Box(k)->Encrypt(ctx::Background(), "v"));
  ASSERT_TRUE(k->StorePassword(ctx::Background(), "SSH", "/id", "p"));
  auto items = mem_->Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Service, "(x) Vemo VDK");
  EXPECT_EQ(items[1].Service, "(x) Vemo VDK: SSH");
  // Removal has to apply the same prefix as storing did, or it would look for "Vemo VDK: SSH" and
  // leave the item in place.
  EXPECT_TRUE(m->RemovePassword(ctx::Background(), "SSH", "/id"));
  EXPECT_TRUE(m->RemoveSecretBoxKey(ctx::Background()));
  EXPECT_TRUE(mem_->Items().empty());
  // A second removal is an error, not a no-op, and carries the bare keychain status text without
  // the keyring's usual lead-in.
  EXPECT_EQ(m->RemoveSecretBoxKey(ctx::Background()).error().Message(),
            "The specified item could not be found in the keychain. (-25300)");
}

// Sealed in one process, opened in the next: the key lives in the
// per-user keychain file.
TEST(KeychainFileKeyringTest, SealedByOneProcessOpenedByTheNext) {
  vdktest::TempHome home;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto sealed =
        (*SystemKeyring("system")->SecretBox())->Encrypt(ctx::Background(), "client-token");
    // The child leaves with _exit on each path, so it runs none of the destructors or exit
    // handlers it inherited from the test process. Its exit code is how a failure reaches the
    // parent.
    if (!sealed) ::_exit(1);
    const bool ok =
        ::write(fds[1], sealed->data(), sealed->size()) == static_cast<ssize_t>(sealed->size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::string sealed;
  char buf[256];
  // Reading ends at end of file, which comes only when every write end is closed; that is why the
  // parent closes its own copy first. Draining the pipe before waitpid means the child cannot
  // block on a full one.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) sealed.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ASSERT_THAT(sealed, StartsWith("v1::"));
  // The child sealed through "system" and the parent opens through "keychain": both kinds use the
  // same stored key.
  auto opened = (*SystemKeyring("keychain")->SecretBox())->Decrypt(ctx::Background(), sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(*opened, "client-token");
  EXPECT_TRUE(std::filesystem::exists(home.Path() / "Library/Keychains/vdk.keychain.json"));
}

// Another process writing the keychain file holds its lock: a keyring
// call waits for it only as long as its caller's context lasts, and then
// fails with that context's error, the file untouched.
TEST(KeychainFileKeyringTest, AWaitForTheKeychainFilesLockEndsWithTheCallersContext) {
  vdktest::TempHome home;
  const auto path = home.Path() / "Library" / "Keychains" / "vdk.keychain.json";
  // Creates the keychain file with its key first, so that the calls below meet an existing file
  // and its contents can be compared at the end.
  ASSERT_TRUE((*SystemKeyring("keychain")->SecretBox())->Encrypt(ctx::Background(), "t"));
  const std::string before = vdktest::ReadFile(path);
  auto held =
      filelock::Acquire(ctx::Background(), path.string() + ".lock", filelock::Mode::kExclusive);
  ASSERT_TRUE(held) << held.error().Message();
  const struct {
    const char* what;
    std::function<errors::Status(const ctx::Context&)> call;
  } calls[] = {
      {"storing a passphrase",
       [](const ctx::Context& c) {
         return SystemKeyring("keychain")->StorePassword(c, "SSH", "/id", "p");
       }},
      {"reading a passphrase",
       [](const ctx::Context& c) -> errors::Status {
         // Drops the value so that both calls share one signature. Nothing is stored for "/id", so
         // this read would fail without the lock too; the check of the message text is what shows
         // that the wait ended it.
         auto r = SystemKeyring("keychain")->GetPassword(c, "SSH", "/id");
         if (!r) return errors::Fail(r.error());
         return {};
       }},
  };
  for (const auto& tc : calls) {
    SCOPED_TRACE(tc.what);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(100));
    const errors::Status st = tc.call(c);
    cancel();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("context deadline exceeded"));
  }
  // Sealing by a keyring yet to read its key fails with the context's error
  // itself.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(100));
  // A new keyring is essential here: a box that had already loaded its key would seal without
  // needing the file, and would not wait for the lock.
  auto sealed = (*SystemKeyring("keychain")->SecretBox())->Encrypt(c, "t");
  cancel();
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(errors::Is(sealed.error(), ctx::DeadlineExceeded())) << sealed.error().Message();
  EXPECT_EQ(vdktest::ReadFile(path), before);
}

// What a user sees of a damaged keychain file: the status text alone
// ("Unable to decode the provided data. (-26275)") named neither the file
// nor what to do.
TEST(KeychainFileKeyringTest, ADamagedKeychainFileIsNamedWithWhatToDo) {
  vdktest::TempHome home;
  const auto path = home.Path() / "Library" / "Keychains" / "vdk.keychain.json";
  // The text breaks off after 14 characters, so the parser reports column 15, one past the end.
  vdktest::WriteFile(path, "{\"version\": 1,");
  auto sealed =
      (*SystemKeyring("keychain")->SecretBox())->Encrypt(ctx::Background(), "client-token");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().Message(),
            "error interacting with system keyring: querying keychain: Unable to decode the "
            "provided data. (-26275): the keychain file " +
                path.string() +
                " is damaged (line 1, column 15: syntax error while parsing object key - "
                "unexpected end of input; expected string literal): restore it from a backup, or "
                "move it aside and enroll again");
  // The damaged file must not be taken for an empty keychain: writing a new key over it would
  // destroy what a user could still recover.
  EXPECT_EQ(vdktest::ReadFile(path), "{\"version\": 1,");
}

}  // namespace
}  // namespace keyring
