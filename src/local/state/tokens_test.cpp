#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "keyring/keychain/keychain.h"
#include "keyring/keychain_keyring.h"
#include "keyring/keyring.h"
#include "local/state/state.h"
#include "slog/capture.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/temp_home.h"

namespace local::state {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

ctx::Context WithMemoryKeychain(const std::shared_ptr<keyring::keychain::MemoryKeychain>& mem) {
  return keyring::WithKeyring(
      ctx::Background(), keyring::NewKeychainKeyring("keychain", keyring::NewKeychainWrapper(mem)));
}

TEST(TokensTest, PlainTokensFromOldFilesAreReadAndThenSealedInPlace) {
  vdktest::TempDir tmp;
  vdktest::WriteFile(tmp.Path() / "state.json", R"({"version": "v1", "teams": [
      {"id": "a", "name": "acme", "url": "https://acme.example", "token": "plain-device",
       "client_token": "plain-client"},
      {"id": "b", "name": "beta", "url": "https://beta.example", "token": "v1::sealed-elsewhere"}]})");
  auto mem = std::make_shared<keyring::keychain::MemoryKeychain>();
  const ctx::Context c = WithMemoryKeychain(mem);

  auto st = LoadState(tmp.Path().string());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(*st->Teams[0]->GetDecryptedToken(c), "plain-device");
  EXPECT_EQ(*st->Teams[0]->GetDecryptedClientToken(c), "plain-client");

  auto box = *keyring::GetSecretBox(c);
  ASSERT_TRUE(box->EncryptsTokens());
  ASSERT_TRUE(st->EncryptTokensForState(c, *box));
  EXPECT_THAT(st->Teams[0]->RawToken, StartsWith("v1::"));
  EXPECT_THAT(st->Teams[0]->RawClientToken, StartsWith("v1::"));
  EXPECT_EQ(st->Teams[1]->RawToken, "v1::sealed-elsewhere");  // left alone
  EXPECT_EQ(st->Teams[1]->RawClientToken, "");                // nothing to seal
  ASSERT_TRUE(st->Save());

  auto back = LoadState(tmp.Path().string());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Teams[0]->RawToken, st->Teams[0]->RawToken);
  EXPECT_EQ(*back->Teams[0]->GetDecryptedToken(c), "plain-device");
  EXPECT_EQ(*back->Teams[0]->GetDecryptedClientToken(c), "plain-client");
  EXPECT_THAT(vdktest::ReadFile(tmp.Path() / "state.json"), ::testing::Not(HasSubstr("plain-")));
}

TEST(TokensTest, AMissingKeyGivesAdviceAndLogsTheKeyring) {
  auto sealed_with = std::make_shared<keyring::keychain::MemoryKeychain>();
  TeamState t;
  ASSERT_TRUE(t.SetClientToken(WithMemoryKeychain(sealed_with), "secret"));

  auto capture = std::make_shared<slog::CaptureHandler>();
  const slog::Logger saved = slog::Default();
  slog::SetDefault(slog::Logger(capture));
  auto empty = std::make_shared<keyring::keychain::MemoryKeychain>();
  auto r = t.GetDecryptedClientToken(WithMemoryKeychain(empty));
  slog::SetDefault(saved);

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrMissingKeyAdvice());
  EXPECT_EQ(r.error().Message(),
            "missing key in keyring to decrypt token - you will either need to fix your keyring or "
            "re-enroll to setup another key - run in debug mode for more details");
  std::vector<std::string> messages;
  for (const slog::Record& rec : capture->Records()) messages.push_back(rec.message);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "could not decrypt raw client token");
  EXPECT_EQ(messages[1], "keyring");
  EXPECT_THAT(messages[2], StartsWith("a key was used to encrypt your state.json file"));
  const slog::Attr* desc = capture->Records()[1].Find("description");
  ASSERT_NE(desc, nullptr);
}

TEST(TokensTest, OtherFailuresAreReturnedUnchanged) {
  TeamState t;
  t.RawToken = "v1::AAAA";
  auto noop = keyring::WithKeyring(ctx::Background(), keyring::InsecureNoopKeyring());
  auto r = t.GetDecryptedToken(noop);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), keyring::ErrKeyringSystemError()));
  EXPECT_THAT(r.error().Message(), HasSubstr("different keyring configuration"));
}

TEST(TokensTest, WithoutAKeyringNothingIsSealedOrChanged) {
  TeamState t;
  t.RawToken = "old";
  auto s = t.SetToken(ctx::Background(), "new");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "no system keyring defined");
  EXPECT_EQ(t.RawToken, "old");
  EXPECT_EQ(t.GetDecryptedToken(ctx::Background()).error(), keyring::ErrNoSystemKeyringDefined());

  // An empty token stays empty; the pass-through box leaves tokens plain.
  auto noop = keyring::WithKeyring(ctx::Background(), keyring::InsecureNoopKeyring());
  ASSERT_TRUE(t.SetToken(noop, ""));
  EXPECT_EQ(t.RawToken, "");
  ASSERT_TRUE(t.SetClientToken(noop, "plain"));
  EXPECT_EQ(t.RawClientToken, "plain");
}

// A token sealed and saved by one process opens in the next one: the state
// key is in the per-user keychain file, the sealed token in state.json.
TEST(TokensTest, SealedByOneProcessOpenedByTheNext) {
  vdktest::TempHome home;
  const std::string dir = (home.Path() / "Data").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const ctx::Context c =
        keyring::WithKeyring(ctx::Background(), keyring::SystemKeyring("keychain"));
    auto st = LoadState(dir);
    auto t = std::make_shared<TeamState>();
    t->Name = "acme";
    t->URL = "https://acme.example";
    bool ok = st && t->SetToken(c, "device-secret") && t->SetClientToken(c, "client-secret") &&
              st->AddTeam(t, false) && st->Save();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_THAT(vdktest::ReadFile(home.Path() / "Data/state.json"),
              ::testing::Not(HasSubstr("secret")));
  const ctx::Context c = keyring::WithKeyring(ctx::Background(), keyring::SystemKeyring("system"));
  auto st = LoadState(dir);
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(st->Teams.size(), 1u);
  EXPECT_EQ(*st->Teams[0]->GetDecryptedToken(c), "device-secret");
  EXPECT_EQ(*st->Teams[0]->GetDecryptedClientToken(c), "client-secret");
}

}  // namespace
}  // namespace local::state
