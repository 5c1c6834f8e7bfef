/*
 * Exercises the client over real Unix sockets, against an in-process gRPC peer and a Python one,
 * and checks the expiry and socket name helpers without a peer. An RPC test makes a client for a
 * socket path, sends calls through it, and checks the value or the rpcstatus code that comes back.
 * Making a client does not need a listening peer, so a missing or refused one shows up only at the
 * first call. The tracer provider and VDK_AUTH_SOCK belong to the whole process, so tests that
 * change them use a saved copy or a scoped guard.
 */
#include "clienttrustforwarding/client/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <regex>
#include <set>

#include "clienttrustforwarding/client/python_peer.h"
#include "clienttrustforwarding/client/test_peer.h"
#include "rpcstatus/rpcstatus.h"
#include "testing/other_user.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "trace/trace.h"

namespace clienttrustforwarding::client {
namespace {

using namespace std::chrono_literals;

// Keeps the names of ended spans.
class SpanNames : public trace::SpanProcessor {
 public:
  void OnEnd(const trace::SpanData& span) override {
    // Names are kept in the order the spans ended; a reader has to take mu as well.
    std::lock_guard lock(mu);
    names.push_back(span.name);
  }
  errors::Status Shutdown(const ctx::Context&) override { return {}; }
  std::mutex mu;
  std::vector<std::string> names;
};

TEST(TrustForwardingClientTest, TheThreeCallsOnTheUnixSocket) {
  vdktest::TempDir tmp;
  const std::string sock = (tmp.Path() / "peer.sock").string();
  TestPeer peer(sock);
  TeamInfoResponse info;
  info.set_id("peer-id");
  info.set_name("acme");
  info.set_user("ann");
  info.set_url("https://acme.example/v1");
  peer.SetTeamInfo(info);
  TrustForwardResponse token;
  token.set_token("fwd-token");
  token.mutable_expires_at()->set_seconds(2000000000);
  peer.SetToken(token);

  auto spans = std::make_shared<SpanNames>();
  // The provider is process-wide. The saved one goes back before the token is checked, because a
  // failing ASSERT returns from the test at once.
  auto saved = trace::GetTracerProvider();
  trace::SetTracerProvider(trace::NewTracerProvider({.sampler = {}, .processors = {spans}}));

  vdktest::ScopedEnv env("VDK_AUTH_SOCK", sock);
  // With an empty path the client takes its socket from VDK_AUTH_SOCK, which the line above points
  // at the peer.
  auto client = MakeClient(ctx::Background(), "");
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30s);
  auto got_info = (*client)->TeamInfoRequest(c);
  ASSERT_TRUE(got_info.has_value()) << got_info.error().Message();
  // Comparing the serialized bytes covers all fields at once, including ones left unset.
  EXPECT_EQ(got_info->SerializeAsString(), info.SerializeAsString());
  ASSERT_TRUE((*client)->PingRequest(c).has_value());
  TrustForwardRequest req;
  req.add_via("hop.example");
  auto got_token = (*client)->ForwardTrustTokenRequest(c, req);
  cancel();
  trace::SetTracerProvider(saved);
  ASSERT_TRUE(got_token.has_value()) << got_token.error().Message();
  EXPECT_EQ(got_token->token(), "fwd-token");
  EXPECT_EQ(got_token->expires_at().seconds(), 2000000000);
  ASSERT_EQ(peer.TokenRequests().size(), 1u);
  EXPECT_EQ(peer.TokenRequests()[0].via(0), "hop.example");
  EXPECT_EQ(peer.PingCalls(), 1);
  std::lock_guard lock(spans->mu);
  // TeamInfoRequest was called first but leaves no name here: only the ping and the token request
  // end a span.
  EXPECT_EQ(spans->names,
            (std::vector<std::string>{"ctf.client.Ping", "ctf.client.ForwardTrustToken"}));
}

TEST(TrustForwardingClientTest, FailuresComeBackAsStatuses) {
  // nullopt removes the variable, so an empty path has nothing to fall back on and MakeClient
  // itself fails.
  vdktest::ScopedEnv unset("VDK_AUTH_SOCK", std::nullopt);
  EXPECT_EQ(GetSocketFile(), "");
  auto none = MakeClient(ctx::Background(), "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "invalid socket file");

  vdktest::TempDir tmp;
  // Nobody listens at this path, yet the client is made; the call then fails with kUnavailable.
  auto client = MakeClient(ctx::Background(), (tmp.Path() / "nobody.sock").string());
  ASSERT_TRUE(client.has_value());
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30s);
  auto info = (*client)->TeamInfoRequest(c);
  cancel();
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(rpcstatus::CodeOf(info.error()), rpcstatus::Code::kUnavailable);

  // A peer without an account says so; a silent one is left at the
  // caller's deadline.
  const std::string sock = (tmp.Path() / "peer.sock").string();
  TestPeer peer(sock);
  // The peer starts out silent anyway; this spells it out. No team info is set either, which gives
  // the kUnknown answer below.
  peer.SetToken(std::nullopt);
  auto to_peer = MakeClient(ctx::Background(), sock);
  ASSERT_TRUE(to_peer.has_value());
  info = (*to_peer)->TeamInfoRequest(ctx::Background());
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(rpcstatus::CodeOf(info.error()), rpcstatus::Code::kUnknown);
  EXPECT_NE(
      info.error().Message().find("error: no valid team info defined for client trust forwarding"),
      std::string::npos);
  // The silent peer holds the call until it is cancelled, so the client's own 200 ms limit ends it
  // and the code is kDeadlineExceeded, not the peer's CANCELLED.
  auto [short_c, short_cancel] = ctx::WithTimeout(ctx::Background(), 200ms);
  auto token = (*to_peer)->ForwardTrustTokenRequest(short_c, {});
  short_cancel();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(rpcstatus::CodeOf(token.error()), rpcstatus::Code::kDeadlineExceeded);
}

// The same calls against a peer that shares no code with ours.
TEST(TrustForwardingClientTest, AnIndependentPeerUnderstandsUs) {
  if (!PythonPeer::Available()) GTEST_SKIP() << "python3-grpcio is not installed";
  vdktest::TempDir tmp;
  const auto sock = tmp.Path() / "py.sock";
  PythonPeer peer(
      sock,
      {{"team",
        {{"id", "peer-id"}, {"name", "acme"}, {"user", "ann"}, {"url", "https://acme.example/v1"}}},
       {"token", "py-token"},
       {"expires_at", 2000000000}});
  // PythonPeer's constructor reports trouble with ADD_FAILURE and still returns, so the test has
  // to stop here by itself.
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto client = MakeClient(ctx::Background(), sock.string());
  ASSERT_TRUE(client.has_value());
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30s);
  auto info = (*client)->TeamInfoRequest(c);
  auto ping = (*client)->PingRequest(c);
  TrustForwardRequest req;
  req.add_via("hop");
  auto token = (*client)->ForwardTrustTokenRequest(c, req);
  auto empty = (*client)->ForwardTrustTokenRequest(c, {});
  cancel();
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->id(), "peer-id");
  EXPECT_EQ(info->name(), "acme");
  EXPECT_EQ(info->user(), "ann");
  EXPECT_EQ(info->url(), "https://acme.example/v1");
  EXPECT_TRUE(ping.has_value());
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(token->token(), "py-token");
  EXPECT_EQ(token->url(), "https://ignored.example.com/v1");
  EXPECT_EQ(token->expires_at().seconds(), 2000000000);
  ASSERT_TRUE(empty.has_value());
  // The requests as they went over the wire: via as field 1.
  EXPECT_EQ(peer.Calls(), (std::vector<std::string>{"RequestTeamInfo ", "Ping ",
                                                    "RequestTrustForwardToken 0a03686f70",
                                                    "RequestTrustForwardToken "}));
}

TEST(TrustForwardingClientTest, ExpiryKeepsFifteenSeconds) {
  // A fixed now makes the limits below exact, whatever the real clock says.
  const auto now = std::chrono::system_clock::from_time_t(1700000000);
  // Splits now + left into whole seconds and the rest: 14900 ms left gives seconds 1700000014 and
  // nanos 900000000.
  auto at = [&](std::chrono::milliseconds left) {
    TrustForwardResponse r;
    const auto t = now + left;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    r.mutable_expires_at()->set_seconds(ns.count() / 1000000000);
    r.mutable_expires_at()->set_nanos(static_cast<int32_t>(ns.count() % 1000000000));
    return r;
  };
  // Exactly 15 s left still counts as usable; 14.9 s left does not.
  EXPECT_FALSE(IsTrustForwardResponseExpired(at(15000ms), now));
  EXPECT_FALSE(IsTrustForwardResponseExpired(at(60s), now));
  EXPECT_TRUE(IsTrustForwardResponseExpired(at(14900ms), now));
  EXPECT_TRUE(IsTrustForwardResponseExpired(at(-1s), now));
  // A response without expires_at is not treated as expired.
  EXPECT_FALSE(IsTrustForwardResponseExpired(TrustForwardResponse(), now));
  // Expiries far from now, as a server may send them, saturate.
  TrustForwardResponse far;
  // This many seconds does not fit a 64-bit count of nanoseconds. A wrapped conversion could turn
  // a far future into the past, so the largest value must stay unexpired and the smallest expired.
  far.mutable_expires_at()->set_seconds(std::numeric_limits<int64_t>::max());
  far.mutable_expires_at()->set_nanos(999999999);
  EXPECT_FALSE(IsTrustForwardResponseExpired(far, now));
  far.mutable_expires_at()->set_seconds(std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(IsTrustForwardResponseExpired(far, now));
}

TEST(TrustForwardingClientTest, SocketFilesAreNewEachTime) {
  const std::regex shape("/var/run/vdkd/client_trust_forwarding/alice/[a-zA-Z]{36}\\.sock");
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    const std::string p = SetSocketFile("alice");
    EXPECT_TRUE(std::regex_match(p, shape)) << p;
    seen.insert(p);
  }
  // The set drops duplicates, so three entries mean three different names.
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace clienttrustforwarding::client

namespace clienttrustforwarding::client {
namespace {

using namespace std::chrono_literals;

// A socket another user serves could be anybody's: nothing is sent to it.
TEST(TrustForwardingClientTest, APeerOfAnotherUserGetsNoRequest) {
  if (!PythonPeer::Available()) GTEST_SKIP() << "python3-grpcio is not installed";
  if (std::string why = vdktest::CannotRunAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  vdktest::TempDir tmp;
  // The execute bit lets the other user pass through the temporary directory to reach "shared";
  // add keeps the bits already there.
  std::filesystem::permissions(tmp.Path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  const auto dir = tmp.Path() / "shared";
  std::filesystem::create_directory(dir);
  // The other user has to create the socket in here, so the folder must be writable to that user.
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  const auto sock = dir / "other.sock";
  PythonPeer peer(sock, {{"token", "theirs"}}, /*as_other_user=*/true);
  ASSERT_FALSE(::testing::Test::HasFailure());
  // The peer's socket is open to us; only its credentials tell.
  std::filesystem::permissions(sock, std::filesystem::perms::all);
  auto client = MakeClient(ctx::Background(), sock.string());
  ASSERT_TRUE(client.has_value());
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 30s);
  auto token = (*client)->ForwardTrustTokenRequest(c, {});
  cancel();
  ASSERT_FALSE(token.has_value());
  // A refused peer has the same code as a missing one, so the message is checked too; it names the
  // uid that serves the socket and the one wanted.
  EXPECT_EQ(rpcstatus::CodeOf(token.error()), rpcstatus::Code::kUnavailable);
  EXPECT_NE(token.error().Message().find("trust forwarding socket " + sock.string() +
                                         " is served by uid " + std::to_string(vdktest::kOtherUid) +
                                         ", not 0"),
            std::string::npos)
      << token.error().Message();
  // The peer logs each call it receives, so an empty log shows that the refusal came before any
  // request was sent.
  EXPECT_TRUE(peer.Calls().empty());
}

}  // namespace
}  // namespace clienttrustforwarding::client
