/*
 * Tests how a keyring is chosen, how the no-op and compat keyrings behave, and how a context
 * carries a keyring. The choice is driven from outside, through an environment variable and a stub
 * "defaults" tool placed on PATH, and is observed through the keyring's description and the letter
 * left in the User-Agent. Several tests change state shared by the whole process (the User-Agent
 * attributes, the default logger, the default keychain, the environment), so they set it up and
 * put it back themselves.
 */
#include "keyring/keyring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/useragent/useragent.h"
#include "keyring/keychain/keychain.h"
#include "slog/capture.h"
#include "testing/scoped_env.h"
#include "testing/stub_executable.h"
#include "testing/temp_dir.h"

namespace keyring {
namespace {

using ::testing::HasSubstr;

// Reads the one character that follows " k:", so a User-Agent containing " k:s" gives "s"; the 3
// skips the marker itself. Gives an empty string when the attribute is absent.
std::string UserAgentLetter() {
  const std::string ua = client::useragent::Default().Build();
  const size_t at = ua.find(" k:");
  return at == std::string::npos ? "" : ua.substr(at + 3, 1);
}

TEST(KeyringErrorsTest, TextsAreTheSystemsOwn) {
  EXPECT_EQ(ErrMissingSymmetricKey().Message(), "missing symmetric key");
  EXPECT_EQ(ErrNoSystemKeyringDefined().Message(), "no system keyring defined");
  EXPECT_EQ(ErrItemNotFound().Message(), "requested item was not found");
  EXPECT_EQ(ErrKeyringSystemError().Message(), "error interacting with system keyring");
  EXPECT_EQ(ErrDecryptionFailed().Message(), "decryption failed");
  EXPECT_EQ(ErrInvalidKeyringType().Message(), "invalid keyring type");
  EXPECT_EQ(ErrUserRejectedAccess().Message(), "user rejected access to key");
}

// The kind comes from VDK_KEYRING, else from the desktop app's user default
// (read with the "defaults" tool, here a stub that prints a test file).
class ProvideKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The User-Agent object is shared by the whole process, so a letter from an earlier test would
    // otherwise still be there. "?" is no kind's letter.
    client::useragent::Default().SetAttribute("k", "?");
    // The script prints the file "default" or, when there is none, exits with 1, which stands for
    // a user default that was never set. The path is quoted for the shell.
    stub_ = &stubs_.Add("defaults", "[ -f \"" + (tmp_.Path() / "default").string() +
                                        "\" ] || exit 1\n"
                                        "cat \"" +
                                        (tmp_.Path() / "default").string() + "\"\n");
  }
  // Writes the bytes as given and adds no newline, so a case decides for itself whether the tool's
  // output ends with one.
  void SetUserDefault(std::string_view value) {
    std::FILE* f = std::fopen((tmp_.Path() / "default").c_str(), "w");
    std::fwrite(value.data(), 1, value.size(), f);
    std::fclose(f);
  }
  vdktest::TempDir tmp_;
  vdktest::StubPath stubs_;
  // Points at an object obtained from stubs_, so it must not be used after stubs_ is gone.
  vdktest::StubExecutable* stub_ = nullptr;
};

TEST_F(ProvideKeyringTest, KindsBuildTheirKeyringAndNameItInTheUserAgent) {
  // Case and outer spaces of the kind are ignored, and unknown options are skipped, but options
  // are not trimmed: in "system:force ,x" the first one is "force " with a space, so force stays
  // off. An empty variable falls through to the user default, while one of three spaces counts as
  // set and fails as the kind "". Blank output from the tool, by contrast, selects the keychain.
  struct Case {
    // nullopt leaves the variable unset, which is distinct from setting it to an empty string.
    std::optional<std::string> env;
    std::optional<std::string> user_default;
    std::string description;  // empty: fails
    std::string letter;
    std::string error;
  } cases[] = {
      {"keychain", std::nullopt, "keychain(prefix= force=false)", "k", ""},
      {"  KeyChain:FORCE  ", std::nullopt, "keychain(prefix= force=true)", "k", ""},
      {"system:x,force", std::nullopt, "keychain(prefix= force=true)", "s", ""},
      {"system:force ,x", std::nullopt, "keychain(prefix= force=false)", "s", ""},
      {"noop:force", std::nullopt, "insecureNoOpKeyring()", "n", ""},
      {"compat", std::nullopt, "compatKeyring()", "c", ""},
      {"", "noop\n", "insecureNoOpKeyring()", "n", ""},              // empty env: the user default
      {"system", "noop", "keychain(prefix= force=false)", "s", ""},  // env wins
      {std::nullopt, std::nullopt, "keychain(prefix= force=false)", "k", ""},  // unset default
      {std::nullopt, "  \n", "keychain(prefix= force=false)", "k", ""},        // empty output
      {"dbus", std::nullopt, "", "", "D-Bus Keyring not supported on this platform"},
      {"DPAPI", std::nullopt, "", "", "Windows Data Protection API not supported on this platform"},
      {"wincred", std::nullopt, "", "",
       "Windows Credential Manager not supported on this platform"},
      {"vault", std::nullopt, "", "",
       "invalid keyring type: no such keyring implementation \"vault\" - see "
       "https://docs.vdk.dev/client/keyring"},
      {"   ", std::nullopt, "", "",
       "invalid keyring type: no such keyring implementation \"\" - see "
       "https://docs.vdk.dev/client/keyring"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>") + " / " + c.user_default.value_or("<unset>"));
    // Clears what the previous case wrote, so that a case with no user default really has none;
    // removing a file that does not exist is not an error here.
    std::filesystem::remove(tmp_.Path() / "default");
    if (c.user_default) SetUserDefault(*c.user_default);
    vdktest::ScopedEnv env("VDK_KEYRING", c.env);
    // Reset for each case, so that the check in the failing branch shows that a refused kind left
    // the attribute alone, and not that an earlier letter survived.
    client::useragent::Default().SetAttribute("k", "?");
    auto k = ProvideKeyring();
    if (c.description.empty()) {
      ASSERT_FALSE(k.has_value());
      EXPECT_EQ(k.error().Message(), c.error);
      EXPECT_EQ(UserAgentLetter(), "?");
      continue;
    }
    ASSERT_TRUE(k.has_value()) << k.error().Message();
    EXPECT_EQ((*k)->Description(), c.description);
    EXPECT_EQ(UserAgentLetter(), c.letter);
  }
  auto err = ProvideKeyringOfKind("vault");
  // Checks the wrapped error value itself, which callers test for; the message comparison above
  // would also pass for an unrelated error with the same text.
  EXPECT_TRUE(errors::Is(err.error(), ErrInvalidKeyringType()));
}

TEST_F(ProvideKeyringTest, TheUserDefaultIsAskedOfTheDesktopApp) {
  vdktest::ScopedEnv env("VDK_KEYRING", std::nullopt);
  SetUserDefault("noop");
  ASSERT_TRUE(ProvideKeyring().has_value());
  const auto calls = stub_->Calls();
  // One choice of keyring runs the tool exactly once. The recorded arguments begin with the
  // program name.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0],
            (std::vector<std::string>{"defaults", "read", "dev.vdk.desktop", "VDKKeyring"}));
}

TEST(ProvideKeyringWarningTest, CompatWarnsOnEveryRun) {
  auto capture = std::make_shared<slog::CaptureHandler>();
  // The default logger belongs to the whole process, so it is saved here and put back before the
  // results are checked.
  const slog::Logger saved = slog::Default();
  slog::SetDefault(slog::Logger(capture));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(ProvideKeyringOfKind("compat").has_value());
  // The different spelling shows two things: the warning names the kind in lower case, and a
  // second use in the same process warns again.
  ASSERT_TRUE(ProvideKeyringOfKind("Compat").has_value());
  const std::string err = ::testing::internal::GetCapturedStderr();
  slog::SetDefault(saved);
  const std::string warning =
      "deprecated keyring provided \"compat\"; use \"system\" instead - see "
      "https://docs.vdk.dev/client/keyring";
  // Whole-text equality also shows that nothing else was written to stderr, while the loop below
  // counts the same warning among the log records.
  EXPECT_EQ(err, "warn: " + warning + "\n" + "warn: " + warning + "\n");
  int warnings = 0;
  for (const slog::Record& r : capture->Records()) {
    if (r.level == slog::Level::kWarn && r.message == warning) ++warnings;
  }
  EXPECT_EQ(warnings, 2);
}

TEST(ProvideKeyringToolTest, AMissingDefaultsToolSelectsTheKeychain) {
  vdktest::StubPath empty_path;  // nothing named "defaults" on PATH first
  // PATH is replaced, not extended, so the real "defaults" of the system cannot be found either.
  // Failing to run the tool is treated like an unset user default, not as an error.
  vdktest::ScopedEnv path("PATH", empty_path.Dir().string());
  vdktest::ScopedEnv env("VDK_KEYRING", std::nullopt);
  auto k = ProvideKeyring();
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ((*k)->Description(), "keychain(prefix= force=false)");
}

TEST(NoopKeyringTest, KeepsNothingAndPassesTokensThrough) {
  auto k = InsecureNoopKeyring();
  EXPECT_EQ(k->GetPassword(ctx::Background(), "SSH", "/id").error().Message(),
            "not supported with noop keyring");
  EXPECT_EQ(k->StorePassword(ctx::Background(), "SSH", "/id", "p").error().Message(),
            "not supported with noop keyring");
  ASSERT_NE(k->management(), nullptr);
  EXPECT_EQ(k->management()->RemoveSecretBoxKey(ctx::Background()).error().Message(),
            "not supported with noop keyring");
  EXPECT_EQ(k->management()->RemovePassword(ctx::Background(), "a", "b").error().Message(),
            "not supported with noop keyring");

  auto box = *k->SecretBox();
  EXPECT_FALSE(box->EncryptsTokens());
  EXPECT_EQ(*box->Encrypt(ctx::Background(), "plain"), "plain");
  EXPECT_EQ(*box->Decrypt(ctx::Background(), "plain"), "plain");
  EXPECT_EQ(*box->Encrypt(ctx::Background(), ""), "");
  // "v1::" with nothing after it is refused too: the prefix alone decides, and the rest is not
  // examined.
  for (std::string_view sealed : {"v1::", "v1::abcd"}) {
    auto r = box->Decrypt(ctx::Background(), sealed);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), ErrKeyringSystemError()));
    EXPECT_EQ(r.error().Message(),
              "error interacting with system keyring: data was encrypted with a different keyring "
              "configuration and cannot be decrypted - see https://docs.vdk.dev/client/keyring");
  }
}

// The no-op box does not override IsTokenEncrypted, so this exercises the version in the base
// class. The prefix has to match exactly: "V1::x" differs in case and "v1:" is one character
// short.
TEST(SecretBoxTest, TheSealedPrefixTest) {
  auto box = *InsecureNoopKeyring()->SecretBox();
  EXPECT_TRUE(box->IsTokenEncrypted("v1::"));
  EXPECT_TRUE(box->IsTokenEncrypted("v1::x"));
  EXPECT_FALSE(box->IsTokenEncrypted(""));
  EXPECT_FALSE(box->IsTokenEncrypted("V1::x"));
  EXPECT_FALSE(box->IsTokenEncrypted("v1:"));
}

TEST(CompatKeyringTest, PassphrasesOnlyWithTheOverrideAndOnlyForSSH) {
  auto mem = std::make_shared<keychain::MemoryKeychain>();
  // Sends the compat keyring's passphrases to memory instead of the user's real keychain.
  keychain::SetDefault(mem);
  auto k = CompatKeyring();
  EXPECT_EQ(k->management(), nullptr);
  EXPECT_FALSE((*k->SecretBox())->EncryptsTokens());
  {
    vdktest::ScopedEnv unset("VDK_COMPAT_KEYRING_PASSPHRASE", std::nullopt);
    const std::string refusal =
        "invalid keyring type: storing passphrases is unsupported for \"compat\" keyring on osx; "
        "use \"system\" instead - see https://docs.vdk.dev/client/keyring";
    auto got = k->GetPassword(ctx::Background(), "SSH", "/id");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), refusal);
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidKeyringType()));
    EXPECT_EQ(k->StorePassword(ctx::Background(), "SSH", "/id", "p").error().Message(), refusal);
  }
  // Set but empty is enough to allow the legacy store. From here on the refusal depends on the
  // service alone.
  vdktest::ScopedEnv empty("VDK_COMPAT_KEYRING_PASSPHRASE", "");
  EXPECT_EQ(k->StorePassword(ctx::Background(), "Other", "/id", "p").error().Message(),
            "only SSH passphrase keys are allowed with the compat keyring");
  EXPECT_EQ(*k->GetPassword(ctx::Background(), "SSH", "/id"), "");  // none stored: empty, no error
  ASSERT_TRUE(k->StorePassword(ctx::Background(), "SSH", "/id", "p"));
  EXPECT_EQ(*k->GetPassword(ctx::Background(), "SSH", "/id"), "p");
  // The legacy item is stored under the bare service name, unlike the "Vemo VDK: SSH" of the
  // keychain keyring, so the two do not see each other's passphrases.
  EXPECT_EQ(mem->Items().at(0).Service, "SSH");
  // Takes the test's keychain out of process-wide use so that it does not serve later tests.
  keychain::SetDefault(nullptr);
}

TEST(KeyringContextTest, CarriesTheKeyringOrSaysThereIsNone) {
  auto none = GetSecretBox(ctx::Background());
  ASSERT_FALSE(none.has_value());
  // GetSecretBox hands on the error of GetKeyring unwrapped, so both lookups compare equal to the
  // same sentinel.
  EXPECT_EQ(none.error(), ErrNoSystemKeyringDefined());
  EXPECT_EQ(GetKeyring(ctx::Background()).error(), ErrNoSystemKeyringDefined());

  auto k = InsecureNoopKeyring();
  ctx::Context c = WithKeyring(ctx::Background(), k);
  // Compares pointers: the context gives back the very keyring that was put in, not a copy.
  EXPECT_EQ(*GetKeyring(c), k);
  EXPECT_FALSE((*GetSecretBox(c))->EncryptsTokens());
}

}  // namespace
}  // namespace keyring
