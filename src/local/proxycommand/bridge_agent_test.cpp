// The bridge agent on in-memory agent channels: the agent protocol served
// from the forwarded agent and recorded both ways, channel requests
// refused, and the three ways a channel ends.
#include "local/proxycommand/bridge_agent.h"

#include <gtest/gtest.h>

#include <future>

#include "local/proxycommand/fake_leg.h"

namespace local::proxycommand {
namespace {

using testing::Keeper;

using testing::FakeLeg;
using testing::Timeline;

std::shared_ptr<ssh::Keyring> OneKeyAgent() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  auto s = ssh::NewSignerFromKey(k);
  EVP_PKEY_free(k);
  return ssh::NewSignerKeyring({{*s, "forwarded"}});
}

const std::string kListRequest("\x00\x00\x00\x01\x0b", 5);

// The number of keys in an identities answer at the start of data.
int KeysIn(const std::string& data) {
  ssh::Reader r(data);
  auto len = r.Uint32();
  auto type = r.Byte();
  auto n = r.Uint32();
  if (!len || !type || *type != ssh::kAgentIdentitiesAnswer || !n) return -1;
  return int(*n);
}

TEST(BridgeAgent, ServesTwoChannelsFromOneAgentAndRecordsThem) {
  auto kept = std::make_shared<std::vector<LogRequest>>();
  auto o = NewRequestObserver(ctx::Background(), std::make_unique<Keeper>(kept));
  auto agent = OneKeyAgent();
  auto tl = std::make_shared<Timeline>();
  auto a = std::make_shared<FakeLeg>("a", tl), b = std::make_shared<FakeLeg>("b", tl);
  auto run = [&](int64_t id, std::shared_ptr<FakeLeg> leg) {
    return std::async(std::launch::async, [&, id, leg] {
      return BridgeAgent(id, ctx::Background(), leg, agent, o).Run();
    });
  };
  auto ra = run(5, a), rb = run(6, b);
  a->PeerData(kListRequest);
  b->PeerData(kListRequest);
  EXPECT_EQ(KeysIn(a->Written(9)), 1);
  EXPECT_EQ(KeysIn(b->Written(9)), 1);

  // Requests on an agent channel are refused, and recorded.
  a->PeerRequest("exec", true);
  a->PeerRequest("env", false);
  ASSERT_TRUE(tl->Wait("a: reply fail"));

  // The target closing the channel is the plain end.
  a->PeerClose();
  b->PeerClose();
  auto sa = ra.get(), sb = rb.get();
  ASSERT_FALSE(sa);
  EXPECT_TRUE(errors::Is(sa.error(), stream::ErrEOF())) << sa.error().Message();
  EXPECT_TRUE(tl->Wait("a: close"));
  o->Close();
  o.reset();

  int requests = 0, replies = 0, in = 0, out = 0;
  for (const auto& r : *kept) {
    if (r.has_request()) ++requests;
    if (r.has_reply()) ++replies;
    if (r.has_io() && r.io().channelid() == 5) {
      (r.io().direction() == kIncoming ? in : out) += int(r.io().data().size());
    }
  }
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(in, 5);
  EXPECT_EQ(out, int(a->Written(0).size()));
  EXPECT_EQ(tl->Index("a: reply ok"), -1);
}

TEST(BridgeAgent, TheBridgeEndingClosesTheChannel) {
  auto tl = std::make_shared<Timeline>();
  auto leg = std::make_shared<FakeLeg>("t", tl);
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  auto r = std::async(std::launch::async, [&, c = c] {
    return BridgeAgent(1, c, leg, OneKeyAgent(), NullRequestObserver()).Run();
  });
  leg->PeerData(kListRequest);
  EXPECT_EQ(KeysIn(leg->Written(9)), 1);
  cancel();
  EXPECT_TRUE(tl->Wait("t: close"));
  (void)r.get();

  // A request beyond the protocol's size ends the service with its error.
  auto tl2 = std::make_shared<Timeline>();
  auto bad = std::make_shared<FakeLeg>("u", tl2);
  auto r2 = std::async(std::launch::async, [&] {
    return BridgeAgent(2, ctx::Background(), bad, OneKeyAgent(), NullRequestObserver()).Run();
  });
  bad->PeerData(std::string("\x7f\x00\x00\x00", 4));
  auto s = r2.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ssh::ErrMalformed())) << s.error().Message();
  EXPECT_TRUE(tl2->Wait("u: close"));
}

}  // namespace
}  // namespace local::proxycommand
