// Identity files made by the real ssh-keygen: plain and certificate signers,
// the refusals, and the passphrase-protected signer asking the keychain file
// and the prompt.
#include "sshutils/identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "keyring/keyring.h"
#include "sshutils/errors.h"
#include "testing/files.h"
#include "testing/run_tool.h"
#include "testing/temp_dir.h"
#include "testing/temp_home.h"

namespace sshutils {
namespace {

namespace fs = std::filesystem;

const ssh::Bytes kSignedData = {'d', 'a', 't', 'a'};

// Checks that signer makes signatures its public key verifies.
void ExpectSigns(ssh::Signer& signer) {
  auto sig = signer.Sign(ctx::Background(), kSignedData, "");
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_TRUE(signer.Public().Verify(kSignedData, *sig));
}

// A prompt that answers from a list and keeps asking while the checker
// refuses, as the terminal prompt does.
struct ScriptedPrompt {
  explicit ScriptedPrompt(std::vector<std::string> a) : answers(std::move(a)) {}
  std::vector<std::string> answers;
  std::vector<std::string> asked;  // the prompts shown
  int checks = 0;

  KBInteractiveCallbackFunc Func() {
    return [this](const ctx::Context&, const std::string& host, const std::string& user,
                  const std::vector<Question>& qs, const KBInteractiveCheckerFunc& check) {
      EXPECT_TRUE(host.empty() && user.empty());
      for (;;) {
        EXPECT_EQ(qs.size(), 1u);
        EXPECT_FALSE(qs[0].Echo);
        asked.push_back(qs[0].Prompt);
        std::string a = checks < int(answers.size()) ? answers[checks] : "whatever";
        ++checks;
        auto ok = check({a});
        if (!ok) return errors::Status(errors::Fail(ok.error()));
        if (*ok) return errors::Status();
      }
    };
  }
};

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/ssh-keygen")) GTEST_SKIP() << "ssh-keygen not installed";
  }
  std::string Keygen(const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-f", dir_.Path() / name};
    argv.insert(argv.end(), extra.begin(), extra.end());
    vdktest::RunTool(argv);
    return dir_.Path() / name;
  }
  std::string Sign(const std::string& ca, const std::string& key) {
    vdktest::RunTool({"ssh-keygen", "-q", "-s", ca, "-I", "id", key + ".pub"});
    return key + "-cert.pub";
  }
  vdktest::TempDir dir_;
};

TEST_F(IdentityTest, PlainKeysAndTheirCertificates) {
  const std::string ca = Keygen("ca", {"-t", "ed25519", "-N", ""});
  const std::string plain = Keygen("plain", {"-t", "ed25519", "-N", ""});
  auto s = LoadIdentityFile(ctx::Background(), plain, nullptr, false);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Public().AuthorizedKey() + " ",
            vdktest::ReadFile(plain + ".pub").substr(0, (*s)->Public().AuthorizedKey().size() + 1));
  ExpectSigns(**s);

  const std::string certified = Keygen("certified", {"-t", "rsa", "-b", "2048", "-N", ""});
  Sign(ca, certified);
  s = LoadIdentityFile(ctx::Background(), certified, nullptr, false);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_NE((*s)->Public().Cert(), nullptr);
  ExpectSigns(**s);

  vdktest::WriteFile(plain + "-cert.pub", "");
  s = LoadIdentityFile(ctx::Background(), plain, nullptr, false);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Public().Cert(), nullptr);

  // A "-cert.pub" holding the key's own public key is no certificate.
  fs::copy_file(plain + ".pub", plain + "-cert.pub", fs::copy_options::overwrite_existing);
  s = LoadIdentityFile(ctx::Background(), plain, nullptr, false);
  ASSERT_FALSE(s);
  auto invalid = errors::As<InvalidCertFileError>(s.error());
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(s.error().Message(), plain + "-cert.pub");

  // Another key's certificate.
  fs::copy_file(certified + "-cert.pub", plain + "-cert.pub", fs::copy_options::overwrite_existing);
  EXPECT_FALSE(LoadIdentityFile(ctx::Background(), plain, nullptr, false));
}

TEST_F(IdentityTest, FilesThatDoNotLoad) {
  const std::string pem_protected = Keygen("pp", {"-t", "ecdsa", "-m", "PEM", "-N", "longer"});
  const std::string ca = Keygen("ca", {"-t", "ed25519", "-N", ""});
  struct Case {
    std::string name, path, want;
    std::function<void()> arrange;
  } cases[] = {
      {"missing file", dir_.Path() / "nothing", "no such file or directory", [] {}},
      {"garbage", dir_.Path() / "garbage", "",
       [&] { vdktest::WriteFile(dir_.Path() / "garbage", "not a key\n"); }},
      {"protected PEM without .pub", pem_protected, "no such file",
       [&] { fs::rename(pem_protected + ".pub", pem_protected + ".pub.away"); }},
      {"protected PEM with a certificate as .pub", pem_protected,
       "sshutils: EncryptedSigner: unsupported key type: ecdsa-sha2-nistp256-cert-v01@openssh.com",
       [&] {
         fs::rename(pem_protected + ".pub.away", pem_protected + ".pub");
         fs::copy_file(Sign(ca, pem_protected), pem_protected + ".pub",
                       fs::copy_options::overwrite_existing);
       }},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto s = LoadIdentityFile(ctx::Background(), c.path, nullptr, false);
    ASSERT_FALSE(s) << c.name;
    EXPECT_NE(s.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << s.error().Message();
  }
}

class EncryptedTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    if (IsSkipped()) return;
    path_ = Keygen("enc", {"-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "secret"});
    ASSERT_NE(vdktest::ReadFile(path_).find("DEK-Info:"), std::string::npos);
    auto k = keyring::SystemKeyring("keychain");  // the keychain file under HOME
    c_ = keyring::WithKeyring(ctx::Background(), k);
    keyring_ = k;
  }
  std::shared_ptr<ssh::Signer> Load(ScriptedPrompt* p, bool save) {
    auto s = LoadIdentityFile(c_, path_, p ? p->Func() : nullptr, save);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }

  vdktest::TempHome home_;
  std::string path_;
  ctx::Context c_;
  std::shared_ptr<keyring::Keyring> keyring_;
};

// What ssh-keygen writes by default: the OpenSSH format under bcrypt_pbkdf
// and AES. It loads without its ".pub" file, from the file's own header,
// and asks for the passphrase once when it signs.
TEST_F(EncryptedTest, AnOpenSSHFormatKeyLoadsWithoutItsPubFileAndAsksOnce) {
  const std::string path = Keygen("enc_openssh", {"-t", "ed25519", "-N", "secret"});
  ASSERT_NE(vdktest::ReadFile(path).find("OPENSSH PRIVATE KEY"), std::string::npos);
  auto pub = ssh::ParseAuthorizedKey(vdktest::ReadFile(path + ".pub"));
  ASSERT_TRUE(pub);
  fs::remove(path + ".pub");
  ScriptedPrompt prompt({"wrong", "secret"});
  auto s = LoadIdentityFile(c_, path, prompt.Func(), false);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(prompt.asked.empty());
  EXPECT_TRUE((*s)->Public() == pub->Key);
  auto sig = (*s)->Sign(c_, kSignedData, "");
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_TRUE(pub->Key.Verify(kSignedData, *sig));
  EXPECT_EQ(prompt.asked.size(), 2u);  // the wrong answer, then the right one
}

TEST_F(EncryptedTest, OnePromptThenTheSavedPassphrase) {
  ScriptedPrompt prompt({"secret"});
  auto s = Load(&prompt, true);
  ASSERT_TRUE(s);
  EXPECT_TRUE(prompt.asked.empty());  // loading asks nothing
  ExpectSigns(*s);
  EXPECT_EQ(prompt.asked, std::vector<std::string>{"Enter passphrase for " + path_ + ":"});
  ExpectSigns(*s);
  EXPECT_EQ(prompt.asked.size(), 1u);
  // Saved in the keychain file, where a fresh keyring finds it.
  EXPECT_EQ(
      keyring::SystemKeyring("keychain")->GetPassword(ctx::Background(), "SSH", path_).value(),
      "secret");
}

TEST_F(EncryptedTest, WithoutSavingEverySignatureAsks) {
  ScriptedPrompt prompt({"secret", "secret"});
  auto s = Load(&prompt, false);
  ExpectSigns(*s);
  ExpectSigns(*s);
  EXPECT_EQ(prompt.asked.size(), 2u);
  EXPECT_FALSE(keyring_->GetPassword(ctx::Background(), "SSH", path_));
}

TEST_F(EncryptedTest, TwoWrongAnswersEndAtTheThirdQuestion) {
  ScriptedPrompt prompt({"wrong", "also wrong", "secret"});
  auto s = Load(&prompt, true);
  auto sig = s->Sign(c_, kSignedData, "");
  ASSERT_FALSE(sig);
  EXPECT_TRUE(errors::Is(sig.error(), ErrNoMorePrompts())) << sig.error().Message();
  EXPECT_EQ(prompt.asked.size(), 3u);
  EXPECT_FALSE(keyring_->GetPassword(ctx::Background(), "SSH", path_));

  // Nobody to ask at all.
  auto silent = Load(nullptr, false);
  EXPECT_TRUE(errors::Is(silent->Sign(c_, kSignedData, "").error(), ErrNoMorePrompts()));
}

TEST_F(EncryptedTest, AWrongSavedPassphraseLeadsToTheQuestionAndIsReplaced) {
  ASSERT_TRUE(keyring_->StorePassword(ctx::Background(), "SSH", path_, "stale"));
  ScriptedPrompt prompt({"secret"});
  auto s = Load(&prompt, true);
  ExpectSigns(*s);
  EXPECT_EQ(prompt.asked.size(), 1u);
  EXPECT_EQ(keyring_->GetPassword(ctx::Background(), "SSH", path_).value(), "secret");
}

TEST_F(EncryptedTest, AProtectedDSAKeyLoadsButCannotSign) {
  path_ = Keygen("dsa", {"-t", "dsa", "-m", "PEM", "-N", "secret"});
  ScriptedPrompt prompt({"secret"});
  auto s = Load(&prompt, false);
  ASSERT_TRUE(s);
  auto sig = s->Sign(c_, kSignedData, "");
  ASSERT_FALSE(sig);
  EXPECT_EQ(prompt.asked.size(), 1u);  // after the passphrase
  // The key reader knows no DSA keys, so the refusal is its own.
  EXPECT_NE(sig.error().Message().find("nsupported"), std::string::npos) << sig.error().Message();
}

// A keyring kind that cannot hold passphrases.
class RefusingKeyring : public keyring::Keyring {
 public:
  std::string Description() const override { return "refusing"; }
  errors::Result<std::string> GetPassword(const ctx::Context&, std::string_view,
                                          std::string_view) override {
    return errors::Fail(keyring::ErrInvalidKeyringType());
  }
  errors::Result<std::shared_ptr<keyring::SecretBox>> SecretBox() override {
    return errors::Fail(keyring::ErrInvalidKeyringType());
  }
  errors::Status StorePassword(const ctx::Context&, std::string_view, std::string_view,
                               std::string_view) override {
    return errors::Fail(keyring::ErrInvalidKeyringType());
  }
  keyring::Management* management() override { return nullptr; }
};

TEST_F(EncryptedTest, AKeyringThatCannotSaveFailsTheRightAnswerOnlyWhenSaving) {
  c_ = keyring::WithKeyring(ctx::Background(), std::make_shared<RefusingKeyring>());
  ScriptedPrompt saving({"secret"});
  auto sig = Load(&saving, true)->Sign(c_, kSignedData, "");
  ASSERT_FALSE(sig);
  EXPECT_TRUE(errors::Is(sig.error(), keyring::ErrInvalidKeyringType()));

  ScriptedPrompt not_saving({"secret"});
  ExpectSigns(*Load(&not_saving, false));
}

}  // namespace
}  // namespace sshutils
