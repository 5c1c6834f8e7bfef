#include "sshagent/sshagent.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "sshutils/agent_keyring.h"

namespace sshagent {
namespace {

const ctx::Context kBg = ctx::Background();
const ssh::Bytes kData = {'x'};

std::shared_ptr<ssh::Signer> NewKey(const char* type = "ED25519") {
  EVP_PKEY* k = std::string(type) == "RSA"
                    ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  auto s = ssh::NewSignerFromKey(k);
  EVP_PKEY_free(k);
  return *s;
}

// A member that fails everything it is asked.
class BrokenAgent : public ssh::Keyring {
 public:
  errors::Result<std::vector<ssh::AgentKey>> List(const ctx::Context&) override {
    return errors::Fail(Err());
  }
  errors::Result<ssh::Signature> Sign(const ctx::Context&, const ssh::PublicKey&, ssh::ByteView,
                                      uint32_t) override {
    return errors::Fail(Err());
  }
  errors::Result<std::vector<std::shared_ptr<ssh::Signer>>> Signers(const ctx::Context&) override {
    return errors::Fail(Err());
  }
  errors::Status Add(const ctx::Context&, const ssh::AddedKey&) override {
    return errors::Fail(Err());
  }
  static const errors::Error& Err() {
    static const errors::Error e = errors::New("broken member");
    return e;
  }
};

ssh::AddedKey Added(const char* comment) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ssh::AddedKey added;
  added.PrivateKey = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
  added.Comment = comment;
  return added;
}

TEST(UnionAgentTest, AnEmptyUnion) {
  auto u = NewUnionAgent({});
  EXPECT_TRUE(u->List(kBg).value().empty());
  EXPECT_TRUE(u->Signers(kBg).value().empty());
  EXPECT_EQ(u->Sign(kBg, NewKey()->Public(), kData, 0).error().Message(), "not found");
  EXPECT_EQ(u->Add(kBg, Added("k")).error().Message(), "unionAgent: no agent available");
  EXPECT_TRUE(u->Remove(kBg, NewKey()->Public()));
  EXPECT_TRUE(u->RemoveAll(kBg));
  EXPECT_TRUE(u->Lock(kBg, "pw"));
  EXPECT_TRUE(u->Unlock(kBg, "pw"));
}

TEST(UnionAgentTest, MembersInOrderAndTheFirstHolderServes) {
  auto first = sshutils::NewSignersKeyring();
  auto second = sshutils::NewSignersKeyring();
  auto shared = NewKey(), own = NewKey("RSA");
  ASSERT_TRUE(first->AddSigner({shared, "first"}));
  ASSERT_TRUE(second->AddSigner({own, "second own"}));
  ASSERT_TRUE(second->AddSigner({shared, "second"}));
  auto u = NewUnionAgent({first, second});

  std::vector<std::string> comments;
  auto listed = u->List(kBg);
  for (const auto& k : listed.value()) comments.push_back(k.Comment);
  EXPECT_EQ(comments, (std::vector<std::string>{"first", "second own", "second"}));
  EXPECT_EQ(u->Signers(kBg).value().size(), 3u);

  // The flags reach the member's signer: RSA keys sign SHA-2 when asked.
  for (auto [flags, want] : {std::pair<uint32_t, std::string>{0, "ssh-rsa"},
                             {ssh::kAgentRSASHA256, "rsa-sha2-256"},
                             {ssh::kAgentRSASHA512, "rsa-sha2-512"}}) {
    auto sig = u->Sign(kBg, own->Public(), kData, flags);
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_EQ(sig->Format, want);
  }

  ASSERT_TRUE(u->Remove(kBg, shared->Public()));
  EXPECT_TRUE(first->List(kBg).value().empty());
  EXPECT_EQ(second->List(kBg).value().size(), 2u);
  EXPECT_TRUE(u->Remove(kBg, NewKey()->Public()));  // held by none

  ASSERT_TRUE(u->Add(kBg, Added("new")));
  EXPECT_EQ(first->List(kBg).value().size(), 1u);
  EXPECT_EQ(second->List(kBg).value().size(), 2u);

  ASSERT_TRUE(u->Lock(kBg, "pw"));
  EXPECT_TRUE(u->List(kBg).value().empty());
  EXPECT_FALSE(u->Lock(kBg, "pw"));
  ASSERT_TRUE(u->Unlock(kBg, "pw"));
  ASSERT_TRUE(u->RemoveAll(kBg));
  EXPECT_TRUE(u->List(kBg).value().empty());
}

TEST(UnionAgentTest, AFailingMemberFailsWhatWalksIt) {
  auto good = sshutils::NewSignersKeyring();
  auto key = NewKey();
  ASSERT_TRUE(good->AddSigner({key, "good"}));
  auto broken = std::make_shared<BrokenAgent>();

  auto u = NewUnionAgent({broken, good});
  EXPECT_TRUE(u->List(kBg).error() == BrokenAgent::Err());
  EXPECT_TRUE(u->Signers(kBg).error() == BrokenAgent::Err());
  EXPECT_TRUE(u->Sign(kBg, key->Public(), kData, 0).error() == BrokenAgent::Err());
  EXPECT_TRUE(u->Remove(kBg, key->Public()).error() == BrokenAgent::Err());
  // Add goes to the first member only, whose refusal is the answer.
  EXPECT_TRUE(u->Add(kBg, Added("x")).error() == BrokenAgent::Err());
  EXPECT_EQ(good->List(kBg).value().size(), 1u);
  // The walk stops at the broken member: the good one stays untouched.
  EXPECT_FALSE(u->RemoveAll(kBg));
  EXPECT_EQ(good->List(kBg).value().size(), 1u);

  // Behind the good member, the broken one is never reached by Sign.
  auto sig = NewUnionAgent({good, broken})->Sign(kBg, key->Public(), kData, 0);
  EXPECT_TRUE(sig) << sig.error().Message();
}

}  // namespace
}  // namespace sshagent
