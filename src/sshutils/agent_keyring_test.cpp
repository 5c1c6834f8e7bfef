#include "sshutils/agent_keyring.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>

#include "slog/capture.h"
#include "sshutils/errors.h"
#include "testing/files.h"
#include "testing/run_tool.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace sshutils {
namespace {

const ctx::Context kBg = ctx::Background();
const ssh::Bytes kData = {'x'};

std::shared_ptr<ssh::Signer> NewKey(bool rsa = false) {
  EVP_PKEY* k = rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  auto s = ssh::NewSignerFromKey(k);
  EVP_PKEY_free(k);
  EXPECT_TRUE(s);
  return *s;
}

std::vector<std::string> Comments(SignersKeyring& k) {
  std::vector<std::string> out;
  auto keys = k.List(kBg);
  for (const auto& key : keys.value()) out.push_back(key.Comment);
  return out;
}

TEST(SignersKeyringTest, LockRules) {
  auto k = NewSignersKeyring();
  auto a = NewKey();
  ASSERT_TRUE(k->AddSigner({a, "a"}));
  ASSERT_TRUE(k->Lock(kBg, "pw"));

  EXPECT_TRUE(k->List(kBg).value().empty());
  const std::vector<errors::Error> refusals = {
      k->Signers(kBg).error(),        k->Sign(kBg, a->Public(), kData, 0).error(),
      k->AddSigner({a, "b"}).error(), k->Remove(kBg, a->Public()).error(),
      k->RemoveAll(kBg).error(),      k->Lock(kBg, "pw").error()};
  for (const errors::Error& e : refusals) EXPECT_TRUE(e == ErrLocked()) << e.Message();
  EXPECT_EQ(k->Unlock(kBg, "wrong").error().Message(), "agent: incorrect passphrase");
  EXPECT_EQ(k->Unlock(kBg, "pw2").error().Message(), "agent: incorrect passphrase");
  EXPECT_TRUE(k->List(kBg).value().empty());  // still locked
  ASSERT_TRUE(k->Unlock(kBg, "pw"));
  EXPECT_EQ(Comments(*k), std::vector<std::string>{"a"});
  EXPECT_EQ(k->Unlock(kBg, "pw").error().Message(), "agent: not locked");
}

TEST(SignersKeyringTest, RemovalTakesEveryCopyAndMovesTheLastIntoItsPlace) {
  auto k = NewSignersKeyring();
  auto a = NewKey(), b = NewKey(), c = NewKey();
  for (auto [s, name] : {std::pair{a, "a"}, {b, "b"}, {c, "c"}})
    ASSERT_TRUE(k->AddSigner({s, name}));
  ASSERT_TRUE(k->Remove(kBg, a->Public()));
  EXPECT_EQ(Comments(*k), (std::vector<std::string>{"c", "b"}));

  ASSERT_TRUE(k->AddSigner({b, "b again"}));
  EXPECT_EQ(Comments(*k), (std::vector<std::string>{"c", "b", "b again"}));
  ASSERT_TRUE(k->Remove(kBg, b->Public()));
  EXPECT_EQ(Comments(*k), std::vector<std::string>{"c"});
  EXPECT_EQ(k->Remove(kBg, a->Public()).error().Message(), "agent: key not found");
  ASSERT_TRUE(k->RemoveAll(kBg));
  EXPECT_TRUE(k->Signers(kBg).value().empty());
}

TEST(SignersKeyringTest, SignsWithTheAlgorithmTheFlagsAskFor) {
  auto k = NewSignersKeyring();
  auto rsa = NewKey(true);
  ASSERT_TRUE(k->AddSigner({rsa, ""}));
  for (auto [flags, want] : {std::pair<uint32_t, std::string>{0, "ssh-rsa"},
                             {ssh::kAgentRSASHA256, "rsa-sha2-256"},
                             {ssh::kAgentRSASHA512, "rsa-sha2-512"}}) {
    auto sig = k->Sign(kBg, rsa->Public(), kData, flags);
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_EQ(sig->Format, want);
    EXPECT_TRUE(rsa->Public().Verify(kData, *sig));
  }
  EXPECT_EQ(k->Sign(kBg, NewKey()->Public(), kData, 0).error().Message(), "not found");
}

TEST(SignersKeyringTest, AddedKeysKeepTheirCertificateAndConstraintsAreRefused) {
  if (!std::filesystem::exists("/usr/bin/ssh-keygen")) GTEST_SKIP() << "ssh-keygen not installed";
  vdktest::TempDir dir;
  const auto p = dir.Path();
  vdktest::RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", p / "ca"});
  vdktest::RunTool({"ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", p / "user"});
  vdktest::RunTool({"ssh-keygen", "-q", "-s", p / "ca", "-I", "id", p / "user.pub"});
  auto priv = ssh::ParseRawPrivateKey(vdktest::ReadFile(p / "user"));
  auto cert = ssh::ParseAuthorizedKey(vdktest::ReadFile(p / "user-cert.pub"));
  ASSERT_TRUE(priv && cert);

  auto k = NewSignersKeyring();
  ssh::AddedKey added;
  added.PrivateKey = priv->Key;
  added.Certificate = cert->Key;
  added.Comment = "with cert";
  ASSERT_TRUE(k->Add(kBg, added));
  auto listed = k->List(kBg).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Key.Type(), "ecdsa-sha2-nistp256-cert-v01@openssh.com");
  EXPECT_EQ(listed[0].Key.Blob(), cert->Key.Blob());
  auto sig = k->Sign(kBg, cert->Key, kData, 0);
  ASSERT_TRUE(sig) << sig.error().Message();

  added.ConfirmBeforeUse = true;
  EXPECT_TRUE(k->Add(kBg, added).error() == ErrConfirmUnsupported());
  EXPECT_EQ(k->List(kBg).value().size(), 1u);
}

// ssh-add -t: the key goes away when its lifetime ends, from the list, from
// signing and from the signers; keys without a lifetime stay.
TEST(SignersKeyringTest, AKeyWithALifetimeDisappearsWhenItEnds) {
  ctx::TimePoint now = ctx::Clock::now();
  SignersKeyring k([&] { return now; });
  auto lasting = NewKey(), brief = NewKey(), longer = NewKey();
  ASSERT_TRUE(k.AddSigner({lasting, "lasting"}));
  ASSERT_TRUE(k.AddSigner({brief, "brief", 10}));
  ASSERT_TRUE(k.AddSigner({longer, "longer", 60}));
  EXPECT_TRUE(k.AddSigner({NewKey(), "confirm", 0, true}).error() == ErrConfirmUnsupported());
  now += std::chrono::seconds(9);
  EXPECT_EQ(Comments(k), (std::vector<std::string>{"lasting", "brief", "longer"}));
  EXPECT_TRUE(k.Sign(kBg, brief->Public(), kData, 0));
  now += std::chrono::seconds(1);
  EXPECT_EQ(Comments(k), (std::vector<std::string>{"lasting", "longer"}));
  EXPECT_FALSE(k.Sign(kBg, brief->Public(), kData, 0));
  EXPECT_EQ(k.Signers(kBg).value().size(), 2u);
  now += std::chrono::hours(1);
  EXPECT_EQ(Comments(k), std::vector<std::string>{"lasting"});
}

TEST(LocalHostAgentTest, NoAgentFoundWithAWarningOnlyForAnUnreachableSocket) {
  auto capture = std::make_shared<slog::CaptureHandler>();
  slog::SetDefault(slog::Logger(capture));
  {
    vdktest::ScopedEnv unset("SSH_AUTH_SOCK", std::nullopt);
    EXPECT_TRUE(LocalHostAgent().error() == ErrNoAgentFound());
    vdktest::ScopedEnv empty("SSH_AUTH_SOCK", "");
    EXPECT_TRUE(LocalHostAgent().error() == ErrNoAgentFound());
    EXPECT_TRUE(capture->Records().empty());
  }
  vdktest::TempDir dir;
  vdktest::ScopedEnv nowhere("SSH_AUTH_SOCK", (dir.Path() / "agent.sock").string());
  EXPECT_TRUE(LocalHostAgent().error() == ErrNoAgentFound());
  auto records = capture->Records();
  slog::SetDefault(slog::Logger());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Failed connecting to SSH_AUTH_SOCK");
  EXPECT_NE(records[0].Find("sshAuthSock"), nullptr);
  EXPECT_NE(records[0].Find("error"), nullptr);
  EXPECT_EQ(records[0].level, slog::Level::kWarn);
}

}  // namespace
}  // namespace sshutils
