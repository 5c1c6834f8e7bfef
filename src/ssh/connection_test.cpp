// The connection protocol between our own two sides over a socket pair:
// channels with data beyond one window, requests with and without replies,
// EOF and close, refusals with their reasons, global requests, and a peer
// that sends what it should not: beyond its window, after its EOF or its
// CLOSE, answers to nothing.
#include "ssh/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "slog/capture.h"
#include "ssh/connection_msgs.h"
#include "ssh/transport_test_util.h"

// GCC names the address sanitizer with a macro, clang as a feature.
#if defined(__SANITIZE_ADDRESS__)
#define VDK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VDK_TEST_ASAN 1
#endif
#endif
#if defined(VDK_TEST_ASAN)
// The address sanitizer's runtime; GCC ships no header for it.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace ssh {
namespace {

using vdktest_ssh::HostKeys;
using vdktest_ssh::SocketPair;

// Two transports over a socket pair.
struct Transports {
  std::unique_ptr<Transport> client, server;
};
Transports Handshake(ServerConfig server_cfg = {}) {
  auto [a, b] = SocketPair();
  auto server = std::async(std::launch::async, [b = b, cfg = std::move(server_cfg)]() mutable {
    cfg.HostKeys = HostKeys();
    return Transport::NewServer(ctx::Background(), b, cfg);
  });
  ClientConfig cfg;
  cfg.HostKeyCallback = [](const PublicKey&) { return errors::Status(); };
  auto client = Transport::NewClient(ctx::Background(), a, cfg);
  auto s = server.get();
  if (!client || !s) std::abort();
  return {std::move(*client), std::move(*s)};
}

// A connection on each side, each pumped by its own thread.
class Connections : public ::testing::Test {
 protected:
  void Start(ConnectionConfig client_cfg, ConnectionConfig server_cfg) {
    t_ = Handshake();
    client_ = std::make_unique<Connection>(*t_.client, client_cfg);
    server_ = std::make_unique<Connection>(*t_.server, server_cfg);
    client_run_ = std::async(std::launch::async, [this] { return client_->Run(c_); });
    server_run_ = std::async(std::launch::async, [this] { return server_->Run(c_); });
  }
  void TearDown() override {
    if (!client_) return;
    client_->Close(c_);
    (void)client_run_.get();
    (void)server_run_.get();
  }
  static ConnectionConfig Accepting() {
    ConnectionConfig cfg;
    cfg.AcceptChannels = true;
    cfg.AcceptGlobalRequests = true;
    return cfg;
  }

  ctx::Context c_ = ctx::Background();
  Transports t_;
  std::unique_ptr<Connection> client_, server_;
  std::future<errors::Status> client_run_, server_run_;
};

std::string ReadAll(const ctx::Context& c, Channel& ch, bool extended = false) {
  std::string out;
  uint8_t buf[7000];
  while (true) {
    auto n = extended ? ch.ReadExtended(c, buf) : ch.Read(c, buf);
    EXPECT_TRUE(n) << n.error().Message();
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST_F(Connections, ChannelCarriesDataRequestsEOFAndCloseInOrder) {
  Start({}, Accepting());
  TCPIPData where{"example.internal", 22, "10.0.0.1", 5555};
  auto opened = std::async(std::launch::async, [&] {
    return client_->OpenChannel(c_, "direct-tcpip", where.Marshal(), ChannelRequests::kRead);
  });
  auto incoming = server_->AcceptChannel(c_);
  ASSERT_TRUE(incoming) << incoming.error().Message();
  EXPECT_EQ(incoming->Type(), "direct-tcpip");
  auto got_where = ParseTCPIPData(incoming->ExtraData());
  ASSERT_TRUE(got_where);
  EXPECT_EQ(got_where->Host, "example.internal");
  EXPECT_EQ(got_where->OriginPort, 5555u);
  auto srv = incoming->Accept(c_, {}, ChannelRequests::kRead);
  ASSERT_TRUE(srv);
  auto cli = opened.get();
  ASSERT_TRUE(cli) << cli.error().Message();

  // Requests by name, answered in order; one wants no answer.
  auto asked = std::async(std::launch::async, [&] {
    std::vector<errors::Result<bool>> out;
    out.push_back((*cli)->SendRequest(c_, "exec", true, StringPayload("ls")));
    out.push_back((*cli)->SendRequest(c_, "x-unknown@example.com", true));
    out.push_back((*cli)->SendRequest(c_, "keepalive@openssh.com", false));
    return out;
  });
  for (auto [type, want, ok] :
       {std::tuple{"exec", true, true}, std::tuple{"x-unknown@example.com", true, false},
        std::tuple{"keepalive@openssh.com", false, false}}) {
    auto req = (*srv)->NextRequest(c_);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->Type, type);
    EXPECT_EQ(req->WantReply, want);
    if (want) {
      ASSERT_TRUE((*srv)->Reply(c_, ok));
    }
  }
  auto answers = asked.get();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], true);
  EXPECT_EQ(answers[1], false);
  EXPECT_EQ(answers[2], false);

  // More than a window each way: writes wait for window adjustments.
  std::string up(3 * kDefaultWindowSize + 12345, 'u');
  for (size_t i = 0; i < up.size(); i += 1000) up[i] = char('a' + i % 26);
  auto sent = std::async(std::launch::async, [&] {
    auto s = (*cli)->Write(c_, AsBytes(up));
    return s ? (*cli)->CloseWrite(c_) : s;
  });
  EXPECT_EQ(ReadAll(c_, **srv), up);
  ASSERT_TRUE(sent.get());
  // The peer's EOF ends reads but leaves writing open.
  auto answered = std::async(std::launch::async, [&]() -> errors::Status {
    if (auto s = (*srv)->WriteExtended(c_, kExtendedDataStderr, AsBytes(std::string("warning\n")));
        !s)
      return s;
    if (auto s = (*srv)->Write(c_, AsBytes(up)); !s) return s;
    if (auto s = (*srv)->SendRequest(c_, "exit-status", false, Uint32Payload(3)); !s)
      return errors::Fail(s.error());
    if (auto s = (*srv)->CloseWrite(c_); !s) return s;
    return (*srv)->Close(c_);
  });
  EXPECT_EQ(ReadAll(c_, **cli), up);
  EXPECT_EQ(ReadAll(c_, **cli, true), "warning\n");
  ASSERT_TRUE(answered.get());
  auto status = (*cli)->NextRequest(c_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Type, "exit-status");
  EXPECT_EQ(ParseUint32Payload(status->Payload), 3u);
  // The client's close answers the server's; both then see the channel done.
  ASSERT_TRUE((*cli)->WaitClosed(c_));
  ASSERT_TRUE((*srv)->WaitClosed(c_));
  EXPECT_TRUE(
      errors::Is((*cli)->Write(c_, AsBytes(std::string("late"))).error(), ErrChannelClosed()));
}

// A relay answers its peer's CLOSE only once the other side has ended
// (PeerClose::kByOwner): the peer's CLOSE ends what the peer sends, while
// on a channel the peer opened the owner may still send its requests and
// EOF until its own CLOSE (a server's exit status after the client's
// CLOSE), and the peer, which has closed, still takes them until it has
// our answer. On a channel we opened nothing more goes out once the peer
// has closed it, and its CLOSE is answered at once, either way: a client
// sends a server that has ended its session no EOF and no request, as
// OpenSSH's does, and what the owner would send then is no error.
TEST_F(Connections, AnOwnerThatAnswersThePeersCloseSendsUntilItDoes) {
  Start({}, Accepting());
  enum Owner { kAcceptor, kOpener, kAtOnce };
  for (Owner owner : {kAcceptor, kOpener, kAtOnce}) {
    SCOPED_TRACE(owner == kAcceptor ? "the side that accepted answers"
                 : owner == kOpener ? "the side that opened answers"
                                    : "answered at once");
    auto opened = std::async(std::launch::async, [&] {
      return client_->OpenChannel(c_, "session", {}, ChannelRequests::kRead,
                                  owner == kOpener ? PeerClose::kByOwner : PeerClose::kAtOnce);
    });
    auto incoming = server_->AcceptChannel(c_);
    ASSERT_TRUE(incoming) << incoming.error().Message();
    auto srv = incoming->Accept(c_, {}, ChannelRequests::kRead,
                                owner == kAcceptor ? PeerClose::kByOwner : PeerClose::kAtOnce);
    ASSERT_TRUE(srv);
    auto cli = opened.get();
    ASSERT_TRUE(cli) << cli.error().Message();
    // The owner, and the peer that closes first.
    Channel& own = owner == kAcceptor ? **srv : **cli;
    Channel& peer = owner == kAcceptor ? **cli : **srv;

    ASSERT_TRUE(peer.CloseWrite(c_));
    ASSERT_TRUE(peer.Close(c_));
    EXPECT_EQ(ReadAll(c_, own), "");
    EXPECT_TRUE(errors::Is(own.NextRequest(c_).error(), ErrChannelClosed()));
    // The opener answered the CLOSE without its owner.
    if (owner != kAcceptor) {
      ASSERT_TRUE(peer.WaitClosed(ctx::WithTimeout(c_, std::chrono::seconds(20)).first));
    }
    // Data needs a window the closed peer no longer gives.
    EXPECT_TRUE(
        errors::Is(own.Write(c_, AsBytes(std::string("late"))).error(), ErrChannelClosed()));
    ASSERT_TRUE(own.CloseWrite(c_));
    ASSERT_TRUE(own.StartRequest(c_, "exit-status", false, Uint32Payload(3)));
    // No answer comes from a peer that has closed: none is waited for.
    auto asked = own.SendRequest(c_, "keepalive@openssh.com", true);
    EXPECT_TRUE(errors::Is(asked.error(), ErrChannelClosed()));
    if (owner == kAcceptor) {
      auto status = peer.NextRequest(c_);
      ASSERT_TRUE(status) << status.error().Message();
      EXPECT_EQ(status->Type, "exit-status");
      EXPECT_EQ(ParseUint32Payload(status->Payload), 3u);
      EXPECT_TRUE(status->AfterEOF);
      auto keepalive = peer.NextRequest(c_);
      ASSERT_TRUE(keepalive) << keepalive.error().Message();
      EXPECT_EQ(keepalive->Type, "keepalive@openssh.com");
      // An answer after our own CLOSE is not sent.
      EXPECT_TRUE(peer.Reply(c_, true));
    }
    ASSERT_TRUE(own.Close(c_));
    ASSERT_TRUE(peer.WaitClosed(c_));
    ASSERT_TRUE(own.WaitClosed(c_));
    // What the opener would have sent after the peer's CLOSE never went out.
    EXPECT_TRUE(errors::Is(peer.NextRequest(c_).error(), ErrChannelClosed()));
  }
}

// After our CLOSE a peer's requests still come until it answers, but one
// that never answers holds the owner only kCloseAnswerWait: then the
// requests end as at its CLOSE, and later ones are dropped.
TEST_F(Connections, APeerThatNeverAnswersOurCloseIsGivenUpAfterTheWait) {
  Start({}, Accepting());
  auto opened = std::async(std::launch::async, [&] {
    return client_->OpenChannel(c_, "session", {}, ChannelRequests::kRead);
  });
  auto incoming = server_->AcceptChannel(c_);
  ASSERT_TRUE(incoming) << incoming.error().Message();
  auto srv = incoming->Accept(c_, {}, ChannelRequests::kRead, PeerClose::kByOwner);
  ASSERT_TRUE(srv);
  auto cli = opened.get();
  ASSERT_TRUE(cli) << cli.error().Message();

  const auto closed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE((*cli)->Close(c_));
  // The server owes its answer and may still send.
  ASSERT_TRUE((*srv)->StartRequest(c_, "exit-status", false, Uint32Payload(1)));
  auto first = (*cli)->NextRequest(c_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Type, "exit-status");
  auto given_up = (*cli)->NextRequest(c_);
  EXPECT_TRUE(errors::Is(given_up.error(), ErrChannelClosed()));
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, kCloseAnswerWait);
  ASSERT_TRUE((*srv)->StartRequest(c_, "exit-status", false, Uint32Payload(2)));
  ASSERT_TRUE((*srv)->Close(c_));
  ASSERT_TRUE((*cli)->WaitClosed(c_));
  EXPECT_TRUE(errors::Is((*cli)->NextRequest(c_).error(), ErrChannelClosed()));
}

TEST_F(Connections, RefusedOpensCarryTheirReasonAndMessage) {
  Start(Accepting(), Accepting());
  auto opened =
      std::async(std::launch::async, [&] { return client_->OpenChannel(c_, "direct-tcpip", {}); });
  auto incoming = server_->AcceptChannel(c_);
  ASSERT_TRUE(incoming);
  ASSERT_TRUE(incoming->Reject(c_, kOpenConnectFailed, "connect failed: Connection refused"));
  auto refused = opened.get();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrOpenFailed()));
  auto why = errors::As<OpenError>(refused.error());
  ASSERT_TRUE(why);
  EXPECT_EQ(why->Reason, kOpenConnectFailed);
  EXPECT_EQ(why->Message, "connect failed: Connection refused");

  // An open nobody answers is refused when dropped.
  opened = std::async(std::launch::async, [&] { return server_->OpenChannel(c_, "x11", {}); });
  { auto dropped = client_->AcceptChannel(c_); }
  auto dropped = opened.get();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(errors::As<OpenError>(dropped.error())->Reason, kOpenAdministrativelyProhibited);
}

TEST_F(Connections, GlobalRequestsCarryReplyPayloads) {
  Start({}, Accepting());
  ForwardRequest fwd{"127.0.0.1", 0};
  auto reply = std::async(std::launch::async, [&] {
    return client_->SendGlobalRequest(c_, "tcpip-forward", true, fwd.Marshal());
  });
  auto req = server_->NextGlobalRequest(c_);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Type, "tcpip-forward");
  EXPECT_EQ(ParseForwardRequest(req->Payload)->Address, "127.0.0.1");
  ASSERT_TRUE(server_->ReplyGlobal(c_, true, Uint32Payload(40001)));
  auto r = reply.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(ParseUint32Payload(r->Payload), 40001u);

  // A side that takes no global requests refuses them, and no channels
  // either.
  auto refused = server_->SendGlobalRequest(c_, "hostkeys-prove-00@openssh.com", true);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->OK);
  auto ch = server_->OpenChannel(c_, "session");
  ASSERT_FALSE(ch);
  EXPECT_EQ(errors::As<OpenError>(ch.error())->Reason, kOpenAdministrativelyProhibited);

  // A request whose context ended before it could be sent takes no place
  // among the replies: the next request still gets its own.
  auto [ended, cancel] = ctx::WithCancel(c_);
  cancel();
  EXPECT_FALSE(server_->SendGlobalRequest(ended, "keepalive@openssh.com", true));
  auto [bounded, release] = ctx::WithTimeout(c_, std::chrono::seconds(20));
  auto next = server_->SendGlobalRequest(bounded, "hostkeys-prove-00@openssh.com", true);
  release();
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_FALSE(next->OK);
}

// A relay's answers: each request goes on as it comes, without waiting for
// the reply, and the answers go back in the order the requests came, an
// answer known at once held behind one that still waits for a reply from
// elsewhere (here, from the asking side itself).
TEST_F(Connections, AnswersGivenLaterGoOutInTheOrderTheRequestsCame) {
  Start(Accepting(), Accepting());
  std::vector<PendingReply> asked;
  for (uint32_t i = 1; i <= 3; ++i) {
    auto p = client_->StartGlobalRequest(c_, "relayed@vdk.test", true, Uint32Payload(i));
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_FALSE(p->Known());
    asked.push_back(std::move(*p));
  }
  ReplyQueue answers(c_, server_->Budget());
  for (uint32_t i = 1; i <= 3; ++i) {
    auto r = server_->NextGlobalRequest(c_);
    ASSERT_TRUE(r);
    auto give = [this, i](const errors::Result<GlobalReply>& reply) {
      EXPECT_TRUE(reply) << reply.error().Message();
      (void)server_->ReplyGlobal(c_, true, Uint32Payload(i));
    };
    if (i == 1) {
      // Its answer waits for one of the client's own.
      auto onward = server_->StartGlobalRequest(c_, "onward@vdk.test", true);
      ASSERT_TRUE(onward);
      answers.Push(std::move(*onward), give);
    } else {
      answers.Push(PendingReply(GlobalReply{true, {}}), give);
    }
  }
  // The client answers the onward request while its own still wait.
  auto onward = client_->NextGlobalRequest(c_);
  ASSERT_TRUE(onward);
  EXPECT_EQ(onward->Type, "onward@vdk.test");
  ASSERT_TRUE(client_->ReplyGlobal(c_, true));
  for (uint32_t i = 1; i <= 3; ++i) {
    auto r = asked[i - 1].Wait(c_);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(ParseUint32Payload(r->Payload), i);
  }
  answers.Close();
}

// A relay's queue: a send stuck on a destination that does not read holds
// up neither the taking of requests nor the answers before it; sends and
// gives each keep the order they were pushed in.
TEST(ReplyQueueTest, AStuckSendHoldsUpNeitherPushNorTheAnswersBeforeIt) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  std::mutex mu;
  std::vector<std::string> log;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    log.push_back(std::move(what));
  };
  std::promise<void> unstick;
  std::shared_future<void> unstuck = unstick.get_future().share();
  ReplyQueue q(c, std::make_shared<ReplyBudget>());
  // 1: sent, its answer known.
  std::promise<void> first_sent;
  q.Push(
      [&]() -> errors::Result<PendingReply> {
        note("send 1");
        first_sent.set_value();
        return PendingReply(GlobalReply{true, {}});
      },
      [&](const errors::Result<GlobalReply>& r) { note(r ? "give 1" : "give 1 failed"); });
  first_sent.get_future().wait();
  // 2: its send is stuck until released; Push returns at once.
  q.Push(
      [&]() -> errors::Result<PendingReply> {
        unstuck.wait();
        note("send 2");
        return PendingReply(GlobalReply{false, {}});
      },
      [&](const errors::Result<GlobalReply>& r) { note(r && !r->OK ? "give 2" : "give 2 bad"); });
  // 3: pushed behind the stuck send, without an answer wanted.
  q.Push(
      [&]() -> errors::Result<PendingReply> {
        note("send 3");
        return errors::Fail(errors::New("refused"));
      },
      nullptr);
  // 4: a failed send gives its error.
  q.Push([&]() -> errors::Result<PendingReply> { return errors::Fail(errors::New("gone")); },
         [&](const errors::Result<GlobalReply>& r) { note(r ? "give 4 bad" : "give 4 failed"); });
  // Give 1 goes out while send 2 is stuck.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (log.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(log, (std::vector<std::string>{"send 1", "give 1"}));
  }
  unstick.set_value();
  q.Close();
  std::vector<std::string> sends, gives;
  for (const std::string& l : log) (l.starts_with("send") ? sends : gives).push_back(l);
  EXPECT_EQ(sends, (std::vector<std::string>{"send 1", "send 2", "send 3"}));
  EXPECT_EQ(gives, (std::vector<std::string>{"give 1", "give 2", "give 4 failed"}));
  cancel();
}

// What a queue holds is bounded by its cost, answers owed counted as
// requests not sent are, those known at once too: once its budget is
// spent, Push waits until a give (or a send) has made room.
TEST(ReplyQueueTest, PushWaitsOnceTheQueueHoldsItsBound) {
  struct Case {
    const char* name;
    bool stuck_give;  // else the sends are stuck
    size_t bytes;
  } cases[] = {{"answers known at once, their gives stuck", true, 0},
               {"requests of a byte, their sends stuck", false, 1}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<void> unstick;
    std::shared_future<void> unstuck = unstick.get_future().share();
    ReplyQueue q(ctx::Background(), std::make_shared<ReplyBudget>());
    // As many as fit: the next one waits.
    const size_t fill = ReplyBudget::kMaxHeldBytes / (ReplyQueue::kEntryCost + tc.bytes);
    auto push = [&] {
      if (tc.stuck_give) {
        q.Push(PendingReply(), [&](const auto&) { unstuck.wait(); });
      } else {
        q.Push(
            [&]() -> errors::Result<PendingReply> {
              unstuck.wait();
              return PendingReply();
            },
            nullptr, tc.bytes);
      }
    };
    for (size_t i = 0; i < fill; ++i) push();
    std::promise<void> pushed;
    auto last = pushed.get_future();
    std::jthread pusher([&] {
      push();
      pushed.set_value();
    });
    EXPECT_EQ(last.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    unstick.set_value();
    EXPECT_EQ(last.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    pusher.join();
    q.Close();
  }
}

// One budget for all the queues of a connection's peer: its channels' and
// its global requests' queues together hold the one bound, so that a peer
// flooding many channels is held back as one flooding a single channel
// is; the other peer's queues, charged to their own connection, never wait
// on it; a request larger than the whole bound goes on alone; the end of
// the queue's context ends the wait.
TEST_F(Connections, TheQueuesOfAPeersRequestsShareOneBoundAcrossItsChannels) {
  Start(Accepting(), Accepting());
  auto opened = std::async(std::launch::async, [&] {
    return client_->OpenChannel(c_, "session", {}, ChannelRequests::kRead);
  });
  std::vector<std::shared_ptr<Channel>> channels;
  for (int i = 0; i < 2; ++i) {
    if (i == 1)
      opened = std::async(std::launch::async, [&] {
        return client_->OpenChannel(c_, "session", {}, ChannelRequests::kRead);
      });
    auto incoming = server_->AcceptChannel(c_);
    ASSERT_TRUE(incoming) << incoming.error().Message();
    auto ch = incoming->Accept(c_, {}, ChannelRequests::kRead);
    ASSERT_TRUE(ch) << ch.error().Message();
    ASSERT_TRUE(opened.get());
    channels.push_back(*ch);
  }
  EXPECT_EQ(channels[0]->Budget(), server_->Budget());
  EXPECT_EQ(channels[1]->Budget(), server_->Budget());
  EXPECT_NE(server_->Budget(), client_->Budget());

  std::promise<void> unstick;
  std::shared_future<void> unstuck = unstick.get_future().share();
  auto stuck = [&](const auto&) { unstuck.wait(); };
  auto [c, cancel] = ctx::WithCancel(c_);
  ReplyQueue first(c_, channels[0]->Budget()), second(c_, channels[1]->Budget()),
      globals(c, server_->Budget()), other_peers(c_, client_->Budget());
  // The first channel's peer does not read its answers: its queue alone
  // spends the budget.
  const size_t fill = ReplyBudget::kMaxHeldBytes / ReplyQueue::kEntryCost;
  for (size_t i = 0; i < fill; ++i) first.Push(PendingReply(), stuck);
  EXPECT_EQ(server_->Budget()->Held(), ReplyBudget::kMaxHeldBytes);
  // The other peer's requests go on meanwhile.
  std::promise<void> other_given;
  other_peers.Push(PendingReply(), [&](const auto&) { other_given.set_value(); });
  EXPECT_EQ(other_given.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The same peer's requests on another channel, and its global ones, wait.
  auto pushed = [](ReplyQueue& q, size_t bytes) {
    return std::async(std::launch::async, [&q, bytes] {
      q.Push([]() -> errors::Result<PendingReply> { return PendingReply(); }, nullptr, bytes);
    });
  };
  auto on_second = pushed(second, 0);
  auto on_globals = pushed(globals, 0);
  EXPECT_EQ(on_second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(on_globals.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The end of a queue's context ends its wait.
  cancel();
  EXPECT_EQ(on_globals.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Answers given make room on every queue of the peer.
  unstick.set_value();
  EXPECT_EQ(on_second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  first.Close();
  second.Close();
  globals.Close();
  EXPECT_EQ(server_->Budget()->Held(), 0u);
  // One request past the whole bound goes on once nothing else is held.
  auto big = pushed(second, 2 * ReplyBudget::kMaxHeldBytes);
  EXPECT_EQ(big.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  second.Close();
  other_peers.Close();
  EXPECT_EQ(server_->Budget()->Held(), 0u);
}

// Each request of a channel knows its place among what the peer sent:
// the data and global requests before it, whether the EOF came first; no
// read gives data from both sides of a request, each chunk knows the
// requests before it, an open the global requests before it.
TEST_F(Connections, RequestsAndDataKnowTheirPlaceAndNoReadCrossesARequest) {
  Start(Accepting(), Accepting());
  ASSERT_TRUE(client_->SendGlobalRequest(c_, "first@example.com", false));
  auto opened = std::async(std::launch::async, [&] {
    return client_->OpenChannel(c_, "session", {}, ChannelRequests::kRead);
  });
  auto incoming = server_->AcceptChannel(c_);
  ASSERT_TRUE(incoming) << incoming.error().Message();
  EXPECT_EQ(incoming->GlobalsBefore(), 1u);
  auto srv = incoming->Accept(c_, {}, ChannelRequests::kRead);
  ASSERT_TRUE(srv);
  auto cli = opened.get();
  ASSERT_TRUE(cli) << cli.error().Message();
  auto g = server_->NextGlobalRequest(c_);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Index, 1u);

  Channel& out = **cli;
  ASSERT_TRUE(out.Write(c_, AsBytes(std::string("ab"))));
  ASSERT_TRUE(out.SendRequest(c_, "one", false));
  ASSERT_TRUE(out.Write(c_, AsBytes(std::string("cd"))));
  ASSERT_TRUE(out.WriteExtended(c_, kExtendedDataStderr, AsBytes(std::string("E"))));
  ASSERT_TRUE(out.CloseWrite(c_));
  ASSERT_TRUE(out.SendRequest(c_, "two", false));

  Channel& in = **srv;
  auto one = in.NextRequest(c_);
  auto two = in.NextRequest(c_);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(std::tuple(one->Index, one->DataBefore, one->ExtendedBefore, one->AfterEOF,
                       one->GlobalsBefore),
            std::tuple(uint64_t(1), uint64_t(2), uint64_t(0), false, uint64_t(1)));
  EXPECT_EQ(std::tuple(two->Index, two->DataBefore, two->ExtendedBefore, two->AfterEOF),
            std::tuple(uint64_t(2), uint64_t(4), uint64_t(1), true));
  // Everything has come: a read stops at the request all the same.
  uint8_t buf[16];
  uint64_t before = 99;
  auto n = in.Read(c_, buf, &before);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "ab");
  EXPECT_EQ(before, 0u);
  auto chunks = in.ReadChunks(c_, 1 << 20);
  ASSERT_TRUE(chunks);
  std::string after;
  for (const Chunk& ch : *chunks) {
    EXPECT_EQ(ch.RequestsBefore, 1u);
    after += std::string(AsString(ch.Data())) + (ch.Extended ? "(err)" : "");
  }
  EXPECT_EQ(after, "cdE(err)");
  auto end = in.ReadChunks(c_, 1 << 20);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
  EXPECT_EQ(in.RequestsBeforeEnd(), 1u);
}

// The test, speaking for the peer over its raw transport, opens channel 7
// (a 1 MiB window, 32 KiB packets) to `server`; our side of it once the
// confirmation has arrived.
errors::Result<std::shared_ptr<Channel>> PeerOpens(
    const ctx::Context& c, Transport& peer, Connection& server,
    ChannelRequests requests = ChannelRequests::kRefuse) {
  auto accepted = std::async(std::launch::async, [&] {
    auto nc = server.AcceptChannel(c);
    return nc ? nc->Accept(c, {}, requests) : errors::Fail(nc.error());
  });
  if (auto s = peer.WritePacket(c, Writer(kMsgChannelOpen)
                                       .String("session")
                                       .Uint32(7)
                                       .Uint32(1 << 20)
                                       .Uint32(1 << 15)
                                       .Data());
      !s) {
    server.Close(c);
    (void)accepted.get();
    return errors::Fail(s.error());
  }
  auto confirm = peer.ReadPacket(c);
  auto channel = accepted.get();
  if (!confirm) return errors::Fail(confirm.error());
  if (confirm->empty() || (*confirm)[0] != kMsgChannelOpenConfirmation) {
    return errors::Fail(errors::New("the channel open was not confirmed"));
  }
  return channel;
}

// A peer with a long path back to it needs its room back well before half
// the window is read, or it stalls with half the window in flight.
TEST(ConnectionProtocol, RoomGoesBackOnceAnEighthOfTheWindowIsRead) {
  Transports t = Handshake();
  ConnectionConfig cfg;
  cfg.AcceptChannels = true;  // the default window, 2 MiB
  Connection server(*t.server, cfg);
  auto run = std::async(std::launch::async, [&] { return server.Run(ctx::Background()); });
  auto c = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(20)).first;
  auto channel = PeerOpens(c, *t.client, server);
  ASSERT_TRUE(channel) << channel.error().Message();
  const Bytes packet(kDefaultMaxPacket, 'x');
  const size_t eighth = kDefaultWindowSize / 8;
  for (size_t sent = 0; sent < eighth; sent += packet.size()) {
    ASSERT_TRUE(t.client->WritePacket(c, Writer(kMsgChannelData).Uint32(0).String(packet).Data()));
  }
  std::vector<uint8_t> buf(eighth);
  for (size_t got = 0; got < eighth;) {
    auto n = (*channel)->Read(c, std::span(buf).subspan(got));
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  auto adjust = t.client->ReadPacket(c);
  ASSERT_TRUE(adjust) << adjust.error().Message();
  Reader r(*adjust);
  EXPECT_EQ(r.Byte().value_or(0), kMsgChannelWindowAdjust);
  EXPECT_EQ(r.Uint32().value_or(0), 7u);
  EXPECT_EQ(r.Uint32().value_or(0), eighth);
  server.Close(ctx::Background());
  (void)run.get();
}

// Our side of a connection over a stand-in for the transport: the test
// speaks for the peer and sees our packets in the order they reach the
// transport. One send of a chosen message type can be held at the door, as
// a thread preempted on its way to the transport would be (or one waiting
// there for its turn: like the transport, the wire then sends nothing for a
// call whose context has ended by then).
class HeldWire {
 public:
  explicit HeldWire(uint8_t held) : held_(held) {}

  PacketIO IO() {
    PacketIO io;
    io.Write = [this](const ctx::Context& c, ByteView p) { return Write(c, p); };
    io.Read = [this](const ctx::Context&) -> errors::Result<Bytes> {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !in_.empty() || closed_; });
      if (in_.empty()) return errors::Fail(ErrConnectionClosed());
      Bytes p = std::move(in_.front());
      in_.pop_front();
      cv_.notify_all();
      return p;
    };
    io.Disconnect = [](const ctx::Context&, uint32_t, std::string_view) {};
    io.Close = [this] { Hangup(); };
    return io;
  }

  // The peer is gone: Run's read fails.
  void Hangup() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  void FromPeer(const Writer& w) {
    std::lock_guard lock(mu_);
    in_.push_back(w.Data());
    cv_.notify_all();
  }
  // Waits (bounded, as a hang guard) until pred holds of what we sent.
  bool WaitSent(const std::function<bool(const std::vector<Bytes>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(out_); });
  }
  // Waits (bounded) until n of the peer's packets are left unread, and a
  // little longer to see that Run reads no further.
  bool WaitUnread(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return in_.size() <= n; }))
      return false;
    cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return in_.size() < n; });
    return in_.size() == n;
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return holding_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<Bytes> Sent() {
    std::lock_guard lock(mu_);
    return out_;
  }
  size_t SentCount() {
    std::lock_guard lock(mu_);
    return out_.size();
  }

 private:
  errors::Status Write(const ctx::Context& c, ByteView p) {
    std::unique_lock lock(mu_);
    if (!p.empty() && p[0] == held_ && !holding_) {
      holding_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    if (c.Done()) return errors::Fail(c.Err());
    out_.emplace_back(p.begin(), p.end());
    cv_.notify_all();
    return {};
  }

  const uint8_t held_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> in_;
  std::vector<Bytes> out_;
  bool closed_ = false, holding_ = false, released_ = false;
};

// Hangs the wire up when it goes: Run, whose end a test waits for after it
// (its future), ends however the test leaves.
struct HangUpWhenDone {
  HeldWire& wire;
  ~HangUpWhenDone() { wire.Hangup(); }
};

// Whether p is a channel message (with a recipient) for the peer's channel.
bool ForChannel(const Bytes& p, uint32_t remote) {
  if (p.size() < 5 || p[0] < kMsgChannelOpenConfirmation || p[0] > kMsgChannelFailure) return false;
  return (uint32_t(p[1]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 8 | p[4]) == remote;
}

// The peer may give a channel's number to its next channel once both
// CLOSEs have passed, so a packet of ours that a thread had on its way
// while the channel closed must go out before our CLOSE, never after it.
TEST(ConnectionClose, NothingOfAChannelGoesOutAfterItsClose) {
  constexpr uint32_t kPeerID = 7;
  struct Case {
    const char* what;
    uint8_t held;
    // What the peer sends first, and our send that is held.
    std::function<void(HeldWire&)> before;
    std::function<void(Channel&)> send;
  };
  const auto c = ctx::Background();
  const std::vector<Case> cases = {
      {"data", kMsgChannelData, [](HeldWire&) {},
       [&](Channel& ch) { (void)ch.Write(c, AsBytes("x")); }},
      {"EOF", kMsgChannelEOF, [](HeldWire&) {}, [&](Channel& ch) { (void)ch.CloseWrite(c); }},
      {"request", kMsgChannelRequest, [](HeldWire&) {},
       [&](Channel& ch) { (void)ch.SendRequest(c, "keepalive@openssh.com", false); }},
      {"reply", kMsgChannelSuccess,
       [](HeldWire& w) {
         w.FromPeer(Writer(kMsgChannelRequest).Uint32(0).String("env").Bool(true));
       },
       [&](Channel& ch) {
         if (ch.NextRequest(c)) (void)ch.Reply(c, true);
       }},
      {"window adjust", kMsgChannelWindowAdjust,
       [](HeldWire& w) {
         w.FromPeer(Writer(kMsgChannelData).Uint32(0).String(std::string(600, 'd')));
       },
       [&](Channel& ch) {
         uint8_t buf[1000];
         (void)ch.Read(c, buf);
       }},
  };
  for (const bool peer_closes : {true, false}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(tc.what) + (peer_closes ? ", the peer closes" : ", we close"));
      HeldWire wire(tc.held);
      ConnectionConfig cfg;
      cfg.AcceptChannels = true;
      cfg.WindowSize = 1000;
      Connection conn(wire.IO(), cfg);
      auto run = std::async(std::launch::async, [&] { return conn.Run(c); });
      wire.FromPeer(Writer(kMsgChannelOpen)
                        .String("direct-tcpip")
                        .Uint32(kPeerID)
                        .Uint32(1 << 20)
                        .Uint32(1 << 15));
      auto nc = conn.AcceptChannel(c);
      ASSERT_TRUE(nc) << nc.error().Message();
      auto ch = nc->Accept(c, {}, ChannelRequests::kRead);
      ASSERT_TRUE(ch) << ch.error().Message();
      tc.before(wire);
      auto sender = std::async(std::launch::async, [&] { tc.send(**ch); });
      const bool held = wire.WaitHeld();
      if (held) {
        if (peer_closes) {
          wire.FromPeer(Writer(kMsgChannelClose).Uint32(0));
          // Answered after the CLOSE: the reading thread is past it.
          wire.FromPeer(Writer(kMsgGlobalRequest).String("probe@example.com").Bool(true));
          EXPECT_TRUE(wire.WaitSent([](const std::vector<Bytes>& out) {
            return !out.empty() && out.back()[0] == kMsgRequestFailure;
          }));
        } else {
          EXPECT_TRUE((*ch)->Close(c));
        }
      }
      wire.Release();
      sender.get();
      EXPECT_TRUE(held) << "the send was never made";
      EXPECT_TRUE(wire.WaitSent([&](const std::vector<Bytes>& out) {
        return std::any_of(out.begin(), out.end(), [&](const Bytes& p) {
          return p[0] == kMsgChannelClose && ForChannel(p, kPeerID);
        });
      })) << "no CLOSE";
      std::string order;
      for (const Bytes& p : wire.Sent()) {
        if (ForChannel(p, kPeerID)) order += std::to_string(p[0]) + " ";
      }
      EXPECT_TRUE(order.ends_with(std::to_string(tc.held) + " 97 ")) << order;
      wire.Hangup();
      (void)run.get();
    }
  }
}

// Once a channel is closed on our side nothing more of it goes out, so our
// CLOSE must, however the context of the call that closed it ends: without
// it the peer never answers, and the channel never ends on either side.
TEST(ConnectionClose, OurCloseGoesOutWhateverBecomesOfTheClosersContext) {
  constexpr uint32_t kPeerID = 7;
  struct Case {
    const char* what;
    bool held;  // the CLOSE waits at the door until the context has ended
  };
  for (const Case& tc :
       {Case{"ended before the close", false}, Case{"ends while the CLOSE waits its turn", true}}) {
    SCOPED_TRACE(tc.what);
    HeldWire wire(tc.held ? kMsgChannelClose : 0);
    ConnectionConfig cfg;
    cfg.AcceptChannels = true;
    Connection conn(wire.IO(), cfg);
    const auto c = ctx::Background();
    auto run = std::async(std::launch::async, [&] { return conn.Run(c); });
    wire.FromPeer(
        Writer(kMsgChannelOpen).String("session").Uint32(kPeerID).Uint32(1 << 20).Uint32(1 << 15));
    auto nc = conn.AcceptChannel(c);
    ASSERT_TRUE(nc) << nc.error().Message();
    auto ch = nc->Accept(c, {}, ChannelRequests::kRead, PeerClose::kByOwner);
    ASSERT_TRUE(ch) << ch.error().Message();
    auto [closer, cancel] = ctx::WithCancel(c);
    if (!tc.held) cancel();
    auto closed = std::async(std::launch::async, [&] { return (*ch)->Close(closer); });
    if (tc.held) {
      EXPECT_TRUE(wire.WaitHeld());
      cancel();
    }
    wire.Release();
    (void)closed.get();
    EXPECT_TRUE(wire.WaitSent([&](const std::vector<Bytes>& out) {
      return std::any_of(out.begin(), out.end(), [&](const Bytes& p) {
        return p[0] == kMsgChannelClose && ForChannel(p, kPeerID);
      });
    })) << "no CLOSE";
    // The peer's answer ends the channel.
    wire.FromPeer(Writer(kMsgChannelClose).Uint32(0));
    EXPECT_TRUE((*ch)->WaitClosed(c));
    wire.Hangup();
    (void)run.get();
  }
}

// Our side of a connection whose peer (the test, over a HeldWire) has opened
// two channels: A (its 7, our 0), which it closes and then sends on, and B
// (its 8, our 1), which stays open.
struct LateSender {
  static constexpr uint32_t kA = 7, kB = 8;
  // When the late message comes: the peer's CLOSE answered as it came
  // (PeerClose::kAtOnce), or by the owner, which has not answered yet or
  // has (PeerClose::kByOwner).
  enum When { kAnsweredAtOnce, kBeforeTheOwnersClose, kAfterTheOwnersClose };

  const ctx::Context c = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(20)).first;
  HeldWire wire{0};
  std::unique_ptr<Connection> conn;
  std::future<errors::Status> run;
  std::shared_ptr<Channel> a, b;

  explicit LateSender(When when, uint32_t window = 0) {
    ConnectionConfig cfg;
    cfg.AcceptChannels = true;
    cfg.AcceptGlobalRequests = true;
    cfg.WindowSize = window;
    conn = std::make_unique<Connection>(wire.IO(), cfg);
    run = std::async(std::launch::async, [this] { return conn->Run(c); });
    a = PeerOpens(kA, ChannelRequests::kRead,
                  when == kAnsweredAtOnce ? PeerClose::kAtOnce : PeerClose::kByOwner);
    b = PeerOpens(kB, ChannelRequests::kRead, PeerClose::kAtOnce);
  }
  ~LateSender() {
    wire.Hangup();
    (void)run.get();
  }
  std::shared_ptr<Channel> PeerOpens(uint32_t id, ChannelRequests requests, PeerClose close) {
    wire.FromPeer(
        Writer(kMsgChannelOpen).String("session").Uint32(id).Uint32(1 << 20).Uint32(1 << 15));
    auto nc = conn->AcceptChannel(c);
    if (!nc) return nullptr;
    auto ch = nc->Accept(c, {}, requests, close);
    return ch ? *ch : nullptr;
  }
  // The peer closes A; we have answered when `when` says.
  bool PeerCloses(When when) {
    wire.FromPeer(Writer(kMsgChannelClose).Uint32(0));
    uint8_t buf[16];
    if (a->Read(c, buf).value_or(1) != 0) return false;
    if (when == kAfterTheOwnersClose && !a->Close(c)) return false;
    if (when == kBeforeTheOwnersClose) return true;
    return wire.WaitSent([](const std::vector<Bytes>& out) {
      return std::any_of(out.begin(), out.end(), [](const Bytes& p) {
        return p[0] == kMsgChannelClose && ForChannel(p, kA);
      });
    });
  }
  // Whether the connection goes on after what the peer sent so far: data
  // that follows it reaches B, and a channel the peer opens next is ours.
  bool GoesOn() {
    wire.FromPeer(Writer(kMsgChannelData).Uint32(1).String("alive"));
    uint8_t buf[16];
    auto n = b->Read(c, buf);
    if (!n || std::string(reinterpret_cast<char*>(buf), *n) != "alive") return false;
    return PeerOpens(9, ChannelRequests::kRefuse, PeerClose::kAtOnce) != nullptr;
  }
  // Whether Run ended, and with a protocol error of the peer's.
  bool EndedForThePeersFault() {
    auto ended = run.get();
    run = std::async(std::launch::deferred, [] { return errors::Status(); });
    return !ended &&
           (errors::Is(ended.error(), ErrProtocol()) || errors::Is(ended.error(), ErrMalformed()));
  }
  // What we sent on A of the given type.
  std::string SentOnA() {
    std::string out;
    for (const Bytes& p : wire.Sent()) {
      if (!ForChannel(p, kA)) continue;
      if (p[0] == kMsgChannelSuccess) out += 'y';
      if (p[0] == kMsgChannelFailure) out += 'n';
    }
    return out;
  }
};

size_t DropRecords(const slog::CaptureHandler& log) {
  size_t n = 0;
  for (const auto& r : log.Records())
    n += r.message == "ssh: dropped a message for a channel that is not open" &&
         r.level == slog::Level::kDebug;
  return n;
}

// RFC 4254 asks a party to send nothing on a channel after its CLOSE, but
// not its peer to end the connection for it, and OpenSSH's client does
// not: whatever the peer sends on a channel after its CLOSE is dropped with
// one debug line, whether we have answered that CLOSE or not, and every
// other channel goes on and new ones open. A request that wants a reply is
// answered with failure while our CLOSE has not gone out, and not after
// it, when the peer may have given its number to another channel.
TEST(ConnectionClose, WhatThePeerSendsAfterItsCloseIsDroppedAndTheConnectionGoesOn) {
  struct Late {
    const char* what;
    Writer message;
    bool wants_reply = false;
  };
  const std::vector<Late> lates = {
      {"a request that wants a reply",
       Writer(kMsgChannelRequest).Uint32(0).String("exit-status").Bool(true).Uint32(3), true},
      {"a request", Writer(kMsgChannelRequest).Uint32(0).String("late@example.com").Bool(false)},
      {"data", Writer(kMsgChannelData).Uint32(0).String("late")},
      {"standard error", Writer(kMsgChannelExtendedData).Uint32(0).Uint32(1).String("late")},
      {"EOF", Writer(kMsgChannelEOF).Uint32(0)},
      {"a second CLOSE", Writer(kMsgChannelClose).Uint32(0)},
      {"a window adjust", Writer(kMsgChannelWindowAdjust).Uint32(0).Uint32(1000)},
      {"a success", Writer(kMsgChannelSuccess).Uint32(0)},
      {"a failure", Writer(kMsgChannelFailure).Uint32(0)},
  };
  using When = LateSender::When;
  for (When when :
       {When::kAnsweredAtOnce, When::kBeforeTheOwnersClose, When::kAfterTheOwnersClose}) {
    for (const Late& late : lates) {
      SCOPED_TRACE(std::string(late.what) + (when == When::kAnsweredAtOnce ? ", answered at once"
                                             : when == When::kBeforeTheOwnersClose
                                                 ? ", before the owner's close"
                                                 : ", after the owner's close"));
      slog::CapturedDefault log;
      LateSender peer(when);
      ASSERT_TRUE(peer.a && peer.b);
      ASSERT_TRUE(peer.PeerCloses(when));
      peer.wire.FromPeer(late.message);
      EXPECT_TRUE(peer.GoesOn());
      EXPECT_EQ(peer.SentOnA(), late.wants_reply && when == When::kBeforeTheOwnersClose ? "n" : "");
      EXPECT_EQ(DropRecords(*log.capture), 1u);
    }
  }
}

// A late request's failure takes its own place among the answers: behind
// the one the owner still owes for a request that came before the CLOSE.
TEST(ConnectionClose, ALateRequestIsAnsweredAfterTheAnswersOwedBeforeIt) {
  LateSender peer(LateSender::kBeforeTheOwnersClose);
  ASSERT_TRUE(peer.a && peer.b);
  peer.wire.FromPeer(Writer(kMsgChannelRequest).Uint32(0).String("env").Bool(true));
  ASSERT_TRUE(peer.PeerCloses(LateSender::kBeforeTheOwnersClose));
  peer.wire.FromPeer(Writer(kMsgChannelRequest).Uint32(0).String("late@example.com").Bool(true));
  ASSERT_TRUE(peer.GoesOn());
  EXPECT_EQ(peer.SentOnA(), "");
  auto r = peer.a->NextRequest(peer.c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Type, "env");
  ASSERT_TRUE(peer.a->Reply(peer.c, true));
  EXPECT_EQ(peer.SentOnA(), "yn");
  EXPECT_FALSE(peer.a->NextRequest(peer.c)) << "the late request reached the owner";
}

// For a number never given, the connection does what OpenSSH's client does:
// a request or a window adjust is dropped, while data, EOF or a CLOSE for
// it ends the connection; so does a late message that is malformed.
TEST(ConnectionClose, AMessageForANumberNeverGivenOrMalformedIsJudgedAsOpenSSHJudgesIt) {
  struct Case {
    const char* what;
    Writer message;
    bool ends;
  } cases[] = {
      {"a request, never given", Writer(kMsgChannelRequest).Uint32(99).String("x").Bool(true),
       false},
      {"a window adjust, never given", Writer(kMsgChannelWindowAdjust).Uint32(99).Uint32(5), false},
      {"a failure, never given", Writer(kMsgChannelFailure).Uint32(99), false},
      {"data, never given", Writer(kMsgChannelData).Uint32(99).String("x"), true},
      {"EOF, never given", Writer(kMsgChannelEOF).Uint32(99), true},
      {"CLOSE, never given", Writer(kMsgChannelClose).Uint32(99), true},
      {"an open confirmation, closed",
       Writer(kMsgChannelOpenConfirmation).Uint32(0).Uint32(5).Uint32(100).Uint32(100), true},
      {"a late request without its flag", Writer(kMsgChannelRequest).Uint32(0).String("x"), true},
      {"late data cut short", Writer(kMsgChannelData).Uint32(0).Uint32(10).Raw("abc"), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    slog::CapturedDefault log;
    LateSender peer(LateSender::kAnsweredAtOnce);
    ASSERT_TRUE(peer.a && peer.b);
    ASSERT_TRUE(peer.PeerCloses(LateSender::kAnsweredAtOnce));
    peer.wire.FromPeer(tc.message);
    if (tc.ends) {
      EXPECT_TRUE(peer.EndedForThePeersFault());
      EXPECT_EQ(DropRecords(*log.capture), 0u);
    } else {
      EXPECT_TRUE(peer.GoesOn());
      EXPECT_EQ(DropRecords(*log.capture), 1u);
    }
  }
}

// An open whose waiter gives up (its context ends) before the peer has
// answered stays the peer's to answer: a confirmation that comes later is
// answered with our CLOSE and nothing else (the peer is not left with a
// channel nobody reads, and what it sends before it has our CLOSE is
// dropped), a refusal that comes later is dropped, and an open given up
// before it went out is forgotten at once. Each lets go of its channel
// number, a confirmed one once the peer has answered our CLOSE: after as
// many opens given up as a connection holds channels, the next one opens.
TEST(ConnectionOpen, AnOpenGivenUpIsClosedWhenConfirmedLateAndLeavesNoChannelBehind) {
  enum Late { kNeverSent, kConfirmed, kRefused };
  for (const Late late : {kNeverSent, kConfirmed, kRefused}) {
    SCOPED_TRACE(late == kNeverSent   ? "given up before it went out"
                 : late == kConfirmed ? "confirmed late"
                                      : "refused late");
    HeldWire wire(0);
    Connection conn(wire.IO());
    const auto c = ctx::WithTimeout(ctx::Background(), std::chrono::minutes(2)).first;
    auto run = std::async(std::launch::async, [&] { return conn.Run(c); });
    const HangUpWhenDone hang_up{wire};
    // Our number for the peer's channel from the next open we sent, at or
    // after `from`, which it moves past that open.
    size_t from = 0;
    auto next_open = [&]() -> std::optional<uint32_t> {
      std::optional<uint32_t> id;
      wire.WaitSent([&](const std::vector<Bytes>& out) {
        for (; from < out.size(); ++from) {
          if (out[from][0] != kMsgChannelOpen) continue;
          Reader r(out[from++]);
          (void)r.Byte();
          (void)r.Text();
          id = r.Uint32().value_or(UINT32_MAX);
          return true;
        }
        return false;
      });
      return id;
    };
    // One opener makes the opens in turn, each given up by the test.
    std::vector<std::pair<ctx::Context, ctx::CancelFunc>> opens;
    std::vector<std::promise<errors::Error>> given(kMaxChannels);
    std::vector<std::future<errors::Error>> results;
    for (auto& g : given) {
      opens.push_back(ctx::WithCancel(c));
      if (late == kNeverSent) opens.back().second();
      results.push_back(g.get_future());
    }
    std::jthread opener([&] {
      for (size_t i = 0; i < kMaxChannels; ++i) {
        auto r = conn.OpenChannel(opens[i].first, "session", {}, ChannelRequests::kRead);
        given[i].set_value(r ? errors::New("opened") : r.error());
      }
    });
    struct GiveUpAll {
      std::vector<std::pair<ctx::Context, ctx::CancelFunc>>& opens;
      ~GiveUpAll() {
        for (auto& o : opens) o.second();
      }
    } give_up_all{opens};
    size_t closes = 0;
    for (uint32_t i = 0; i < kMaxChannels; ++i) {
      std::optional<uint32_t> ours;
      if (late != kNeverSent) {
        ours = next_open();
        ASSERT_TRUE(ours) << "open " << i << " never went out";
        opens[i].second();
      }
      const errors::Error err = results[i].get();
      ASSERT_TRUE(errors::Is(err, ctx::Canceled())) << err.Message();
      if (late == kNeverSent) continue;
      if (late == kRefused) {
        wire.FromPeer(Writer(kMsgChannelOpenFailure)
                          .Uint32(*ours)
                          .Uint32(kOpenConnectFailed)
                          .String("too late")
                          .String(""));
        continue;
      }
      const uint32_t theirs = 1000 + i;
      const size_t sent = from;
      wire.FromPeer(Writer(kMsgChannelOpenConfirmation)
                        .Uint32(*ours)
                        .Uint32(theirs)
                        .Uint32(1 << 20)
                        .Uint32(1 << 15));
      wire.FromPeer(Writer(kMsgChannelData).Uint32(*ours).String("unread"));
      wire.FromPeer(Writer(kMsgChannelRequest).Uint32(*ours).String("env").Bool(true));
      ASSERT_TRUE(wire.WaitSent([&](const std::vector<Bytes>& out) {
        return std::any_of(out.begin() + ptrdiff_t(sent), out.end(), [&](const Bytes& p) {
          return p[0] == kMsgChannelClose && ForChannel(p, theirs);
        });
      })) << "no CLOSE for open "
          << i;
      ++closes;
      wire.FromPeer(Writer(kMsgChannelClose).Uint32(*ours));
    }
    // Once the peer's last message has been read, the next open is ours.
    wire.FromPeer(Writer(kMsgGlobalRequest).String("probe@example.com").Bool(true));
    ASSERT_TRUE(wire.WaitSent([](const std::vector<Bytes>& out) {
      return !out.empty() && out.back()[0] == kMsgRequestFailure;
    }));
    size_t opened = 0, others = 0;
    for (const Bytes& p : wire.Sent()) {
      if (p[0] == kMsgChannelOpen) {
        ++opened;
      } else if (p[0] != kMsgChannelClose && p[0] != kMsgRequestFailure) {
        ++others;
      }
    }
    EXPECT_EQ(opened, late == kNeverSent ? 0u : kMaxChannels);
    EXPECT_EQ(others, 0u) << "sent on a channel given up";
    EXPECT_EQ(closes, late == kConfirmed ? kMaxChannels : 0u);
    auto next = std::async(std::launch::async, [&] { return conn.OpenChannel(c, "session"); });
    const std::optional<uint32_t> ours = next_open();
    ASSERT_TRUE(ours) << "the next open never went out";
    wire.FromPeer(Writer(kMsgChannelOpenConfirmation)
                      .Uint32(*ours)
                      .Uint32(7)
                      .Uint32(1 << 20)
                      .Uint32(1 << 15));
    auto last = next.get();
    EXPECT_TRUE(last) << last.error().Message();
  }
}

// The work a relay does elsewhere for a channel's peer (its open of the
// other side) ends with the peer: the context of UntilPeerCloses ends at
// the peer's CLOSE, not at its EOF, when the connection ends, and at once
// on a channel the peer has closed already.
TEST(ConnectionClose, WorkForAPeerEndsWithItsCloseOrTheConnection) {
  enum End { kClose, kConnection, kClosedBefore };
  for (const End end : {kClose, kConnection, kClosedBefore}) {
    SCOPED_TRACE(end == kClose ? "its CLOSE" : end == kConnection ? "the connection" : "before");
    HeldWire wire(0);
    ConnectionConfig cfg;
    cfg.AcceptChannels = true;
    Connection conn(wire.IO(), cfg);
    const auto c = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(20)).first;
    auto run = std::async(std::launch::async, [&] { return conn.Run(c); });
    const HangUpWhenDone hang_up{wire};
    wire.FromPeer(
        Writer(kMsgChannelOpen).String("session").Uint32(7).Uint32(1 << 20).Uint32(1 << 15));
    auto nc = conn.AcceptChannel(c);
    ASSERT_TRUE(nc) << nc.error().Message();
    auto ch = nc->Accept(c, {}, ChannelRequests::kRead, PeerClose::kByOwner);
    ASSERT_TRUE(ch) << ch.error().Message();
    // Once Run has read what the peer sent so far.
    auto read_so_far = [&] {
      const size_t sent = wire.SentCount();
      wire.FromPeer(Writer(kMsgGlobalRequest).String("probe@example.com").Bool(true));
      return wire.WaitSent([&](const std::vector<Bytes>& out) {
        return out.size() > sent && out.back()[0] == kMsgRequestFailure;
      });
    };
    if (end == kClosedBefore) {
      wire.FromPeer(Writer(kMsgChannelClose).Uint32(0));
      ASSERT_TRUE(read_so_far());
    }
    auto [work, release] = (*ch)->UntilPeerCloses(c);
    if (end != kClosedBefore) {
      wire.FromPeer(Writer(kMsgChannelEOF).Uint32(0));
      ASSERT_TRUE(read_so_far());
      EXPECT_FALSE(work.Done()) << "ended at the EOF";
      if (end == kClose) {
        wire.FromPeer(Writer(kMsgChannelClose).Uint32(0));
      } else {
        wire.Hangup();
      }
    }
    EXPECT_TRUE(work.WaitFor(std::chrono::seconds(20)));
    EXPECT_TRUE(errors::Is(work.Err(), ctx::Canceled()));
    EXPECT_FALSE(c.Done());
    release();
  }
}

size_t StrayRecords(const slog::CaptureHandler& log) {
  size_t n = 0;
  for (const auto& r : log.Records())
    n += r.message == "ssh: dropped a message the peer should not have sent" &&
         r.level == slog::Level::kDebug;
  return n;
}

// The room we have given the peer on A since it opened.
uint64_t GrantedOnA(HeldWire& wire) {
  uint64_t n = 0;
  for (const Bytes& p : wire.Sent()) {
    if (p[0] != kMsgChannelWindowAdjust || !ForChannel(p, LateSender::kA)) continue;
    Reader r(p);
    (void)r.Byte();
    (void)r.Uint32();
    n += r.Uint32().value_or(0);
  }
  return n;
}

// What a peer should not send on a channel that is still open, but that
// parses, costs that message alone, as OpenSSH's client has it: data after
// the peer's EOF (standard error too), data beyond the window we gave (what
// lies beyond is dropped, what fits is kept, and the window's count stays
// right), an answer on a channel or for the connection to no request of
// ours. Each is dropped with one debug line, the channel beside it goes on
// and the next one opens. A message that does not parse still ends the
// connection.
TEST(ConnectionProtocol, AStrayMessageCostsItselfAloneAndOneThatDoesNotParseEndsTheConnection) {
  constexpr uint32_t kWindow = 1000;
  const std::string fill(600, 'a'), over(600, 'b');
  struct Case {
    const char* what;
    std::vector<Writer> messages;
    bool ends;
    // What A's reader gets before the end (A's EOF ends each case that
    // goes on).
    std::string read;
  } cases[] = {
      {"data after the EOF",
       {Writer(kMsgChannelData).Uint32(0).String("x"), Writer(kMsgChannelEOF).Uint32(0),
        Writer(kMsgChannelData).Uint32(0).String("late")},
       false,
       "x"},
      {"standard error after the EOF",
       {Writer(kMsgChannelEOF).Uint32(0),
        Writer(kMsgChannelExtendedData).Uint32(0).Uint32(kExtendedDataStderr).String("late")},
       false,
       ""},
      {"data beyond the window",
       {Writer(kMsgChannelData).Uint32(0).String(fill),
        Writer(kMsgChannelData).Uint32(0).String(over)},
       false,
       fill + over.substr(0, kWindow - fill.size())},
      {"a channel success for no request", {Writer(kMsgChannelSuccess).Uint32(0)}, false, ""},
      {"a channel failure for no request", {Writer(kMsgChannelFailure).Uint32(0)}, false, ""},
      {"a global success for no request", {Writer(kMsgRequestSuccess).Raw("extra")}, false, ""},
      {"a global failure for no request", {Writer(kMsgRequestFailure)}, false, ""},
      {"data cut short", {Writer(kMsgChannelData).Uint32(0).Uint32(10).Raw("abc")}, true, ""},
      {"standard error without its data",
       {Writer(kMsgChannelExtendedData).Uint32(0).Uint32(kExtendedDataStderr)},
       true,
       ""},
      {"a window adjust cut short",
       {Writer(kMsgChannelWindowAdjust).Uint32(0).Raw("ab")},
       true,
       ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    slog::CapturedDefault log;
    LateSender peer(LateSender::kAnsweredAtOnce, kWindow);
    ASSERT_TRUE(peer.a && peer.b);
    for (const Writer& m : tc.messages) peer.wire.FromPeer(m);
    if (tc.ends) {
      EXPECT_TRUE(peer.EndedForThePeersFault());
      EXPECT_EQ(StrayRecords(*log.capture), 0u);
      continue;
    }
    EXPECT_TRUE(peer.GoesOn());
    EXPECT_EQ(StrayRecords(*log.capture), 1u);
    // A still has what came in its place, and nothing of what was dropped.
    peer.wire.FromPeer(Writer(kMsgChannelEOF).Uint32(0));
    EXPECT_EQ(ReadAll(peer.c, *peer.a), tc.read);
    EXPECT_EQ(ReadAll(peer.c, *peer.a, true), "");
  }
}

// After data beyond the window, the room we give back is what the peer
// may send again, counted without what was dropped: a peer that keeps to
// the window from then on is never cut short.
TEST(ConnectionProtocol, AfterDataBeyondTheWindowTheWindowsCountIsRight) {
  constexpr uint32_t kWindow = 1000;
  slog::CapturedDefault log;
  LateSender peer(LateSender::kAnsweredAtOnce, kWindow);
  ASSERT_TRUE(peer.a && peer.b);
  peer.wire.FromPeer(Writer(kMsgChannelData).Uint32(0).String(std::string(kWindow + 4096, 'a')));
  std::vector<uint8_t> buf(kWindow);
  auto n = peer.a->Read(peer.c, buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, kWindow);
  // The whole window comes back once read, no more and no less.
  EXPECT_EQ(GrantedOnA(peer.wire), kWindow);
  peer.wire.FromPeer(Writer(kMsgChannelData).Uint32(0).String(std::string(kWindow, 'b')));
  peer.wire.FromPeer(Writer(kMsgChannelEOF).Uint32(0));
  EXPECT_EQ(ReadAll(peer.c, *peer.a), std::string(kWindow, 'b'));
  EXPECT_EQ(StrayRecords(*log.capture), 1u);
  EXPECT_TRUE(peer.GoesOn());
}

// The process's resident size in KiB, with what the address sanitizer keeps
// of freed memory given back first (it holds freed blocks for a while).
long ResidentKiB() {
#if defined(VDK_TEST_ASAN)
  __sanitizer_purge_allocator();
#endif
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

TEST_F(Connections, AReaderThatLagsBehindHoldsNoMoreThanTheWindow) {
  Start({}, Accepting());
  auto c = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(120)).first;
  auto accepted = std::async(std::launch::async, [&] {
    auto nc = server_->AcceptChannel(c);
    return nc ? nc->Accept(c) : errors::Fail(nc.error());
  });
  auto ch = client_->OpenChannel(c, "session");
  ASSERT_TRUE(ch) << ch.error().Message();
  auto in = accepted.get();
  ASSERT_TRUE(in);

  constexpr size_t kTotal = 256u << 20, kBlock = 1 << 20;
  Bytes block(kBlock);
  for (size_t i = 0; i < kBlock; ++i) block[i] = uint8_t(i * 131 >> 7);
  const long before = ResidentKiB();
  auto sender = std::async(std::launch::async, [&]() -> errors::Status {
    for (size_t sent = 0; sent < kTotal; sent += kBlock) {
      if (auto s = (*ch)->Write(c, block); !s) return s;
    }
    return (*ch)->CloseWrite(c);
  });
  // Small reads, and a pause now and then: the sender always keeps some
  // data waiting.
  long peak = before;
  size_t got = 0, wrong = 0;
  uint8_t buf[5000];
  while (true) {
    auto n = (*in)->Read(c, buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    for (size_t i = 0; i < *n; ++i) wrong += buf[i] != block[(got + i) % kBlock];
    if ((got + *n) / kBlock != got / kBlock) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if ((got / kBlock) % 16 == 0) peak = std::max(peak, ResidentKiB());
    }
    got += *n;
  }
  ASSERT_TRUE(sender.get());
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(wrong, 0u);
  // The window is 2 MiB; memory that grew with the bytes would pass 256.
  EXPECT_LT(peak - before, 64 * 1024) << "resident size grew by " << (peak - before) << " KiB";
}

TEST(ConnectionRekey, AReplyTheReaderOwesDuringItsOwnKeyExchangeGoesOutAfterNewKeys) {
  // The server re-exchanges keys every 200 ms: its reading thread starts
  // the exchange as it reads our close, and must answer that close too.
  ServerConfig scfg;
  scfg.RekeyInterval = std::chrono::milliseconds(200);
  Transports t = Handshake(std::move(scfg));
  ConnectionConfig cfg;
  cfg.AcceptChannels = true;
  Connection server(*t.server, cfg);
  auto c = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(10)).first;
  auto run = std::async(std::launch::async, [&] { return server.Run(c); });
  auto accepted = std::async(std::launch::async, [&] {
    auto nc = server.AcceptChannel(c);
    return nc ? nc->Accept(c) : errors::Fail(nc.error());
  });
  ASSERT_TRUE(t.client->WritePacket(
      c,
      Writer(kMsgChannelOpen).String("session").Uint32(7).Uint32(1 << 20).Uint32(1 << 15).Data()));
  auto confirm = t.client->ReadPacket(c);
  ASSERT_TRUE(confirm) << confirm.error().Message();
  ASSERT_EQ((*confirm)[0], kMsgChannelOpenConfirmation);
  auto channel = accepted.get();
  ASSERT_TRUE(channel);
  const uint64_t exchanges = t.client->KeyExchanges();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(t.client->WritePacket(c, Writer(kMsgChannelClose).Uint32(0).Data()));
  auto answer = t.client->ReadPacket(c);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ((*answer)[0], kMsgChannelClose);
  EXPECT_GT(t.client->KeyExchanges(), exchanges);
  t.client->Close();
  (void)run.get();
}

// Our side of a channel the peer (the test, over a HeldWire) opened as its
// channel 7 with a window of `window`; the test then speaks for the peer.
struct PeerChannel {
  HeldWire wire{0};
  std::unique_ptr<Connection> conn;
  std::future<errors::Status> run;
  std::shared_ptr<Channel> ch;
  static constexpr uint32_t kPeerID = 7;

  explicit PeerChannel(uint32_t window = 0, ChannelRequests requests = ChannelRequests::kRead) {
    ConnectionConfig cfg;
    cfg.AcceptChannels = true;
    cfg.AcceptGlobalRequests = true;
    cfg.WindowSize = window;
    conn = std::make_unique<Connection>(wire.IO(), cfg);
    run = std::async(std::launch::async, [this] { return conn->Run(ctx::Background()); });
    wire.FromPeer(Writer(kMsgChannelOpen)
                      .String("direct-tcpip")
                      .Uint32(kPeerID)
                      .Uint32(1 << 20)
                      .Uint32(1 << 15));
    auto nc = conn->AcceptChannel(ctx::Background());
    if (nc) {
      auto accepted = nc->Accept(ctx::Background(), {}, requests);
      if (accepted) ch = *accepted;
    }
  }
  ~PeerChannel() {
    // Also ends a Run that waits for us to take a request.
    conn->Close(ctx::Background());
    wire.Hangup();
    (void)run.get();
  }
  // The channel's packets of type `type` that we sent.
  size_t SentOfType(uint8_t type) {
    size_t n = 0;
    for (const Bytes& p : wire.Sent()) n += ForChannel(p, kPeerID) && p[0] == type;
    return n;
  }
  // Waits until the dispatcher has handled everything sent before: a
  // request is queued after all of it (for tests that send no other).
  void Sync() {
    wire.FromPeer(Writer(kMsgChannelRequest).Uint32(0).String("sync").Bool(false));
    auto r = ch->NextRequest(ctx::WithTimeout(ctx::Background(), std::chrono::seconds(20)).first);
    EXPECT_TRUE(r && r->Type == "sync");
  }
};

// A channel whose owner did not say it reads requests (a forwarded
// connection, a hop's stream, the session that asks for agent forwarding)
// has every request refused as it comes: a server's keep-alive on it
// (OpenSSH's ClientAliveInterval, dropbear's -K) is answered, and nothing
// is kept for an owner who never takes it.
TEST(ChannelRequests, ChannelsRefuseRequestsUnlessTheirOwnerReadsThem) {
  constexpr uint32_t kPeerID = 7;
  const auto c = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(20)).first;
  for (const bool ours : {false, true}) {
    SCOPED_TRACE(ours ? "a channel we opened" : "a channel the peer opened");
    HeldWire wire(0);
    ConnectionConfig cfg;
    cfg.AcceptChannels = true;
    Connection conn(wire.IO(), cfg);
    auto run = std::async(std::launch::async, [&] { return conn.Run(c); });
    // Ends Run however the case ends.
    struct HangUp {
      HeldWire& w;
      ~HangUp() { w.Hangup(); }
    } hang_up{wire};
    std::shared_ptr<Channel> ch;
    if (ours) {
      auto opened = std::async(std::launch::async, [&] { return conn.OpenChannel(c, "session"); });
      ASSERT_TRUE(wire.WaitSent([](const std::vector<Bytes>& out) { return !out.empty(); }));
      wire.FromPeer(Writer(kMsgChannelOpenConfirmation)
                        .Uint32(0)
                        .Uint32(kPeerID)
                        .Uint32(1 << 20)
                        .Uint32(1 << 15));
      auto got = opened.get();
      ASSERT_TRUE(got) << got.error().Message();
      ch = *got;
    } else {
      wire.FromPeer(Writer(kMsgChannelOpen)
                        .String("session")
                        .Uint32(kPeerID)
                        .Uint32(1 << 20)
                        .Uint32(1 << 15));
      auto nc = conn.AcceptChannel(c);
      ASSERT_TRUE(nc);
      auto got = nc->Accept(c);
      ASSERT_TRUE(got);
      ch = *got;
    }
    auto request = [&](bool want) {
      wire.FromPeer(
          Writer(kMsgChannelRequest).Uint32(0).String("keepalive@openssh.com").Bool(want));
    };
    request(true);
    request(false);
    wire.FromPeer(Writer(kMsgChannelData).Uint32(0).String("s"));
    request(true);
    auto failures = [&](const std::vector<Bytes>& sent) {
      size_t n = 0;
      for (const Bytes& b : sent) n += ForChannel(b, kPeerID) && b[0] == kMsgChannelFailure;
      return n;
    };
    EXPECT_TRUE(wire.WaitSent([&](const std::vector<Bytes>& sent) { return failures(sent) == 2; }));
    uint8_t b;
    EXPECT_EQ(ch->Read(c, std::span(&b, 1)).value_or(0), 1u);
    // Nothing waits for the owner, who owes nothing and is told it reads
    // nothing here.
    auto next = ch->NextRequest(c);
    ASSERT_FALSE(next);
    EXPECT_FALSE(errors::Is(next.error(), ErrChannelClosed())) << next.error().Message();
    EXPECT_FALSE(ch->Reply(c, true));
    EXPECT_EQ(failures(wire.Sent()), 2u);
  }
}

// A peer that sends many requests before reading any answer: past the 256
// the owner has not taken, the connection stops reading until the owner
// takes one, so that every answer is the owner's, in order, and no request
// is lost, with or without want-reply.
TEST(ChannelRequests, AFloodOfRequestsIsAnsweredInOrderAndNoneIsLost) {
  constexpr size_t kFlood = 600;
  const auto c = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30)).first;
  for (const bool global : {false, true}) {
    SCOPED_TRACE(global ? "global requests" : "channel requests");
    PeerChannel p;
    ASSERT_TRUE(p.ch);
    const uint8_t ok_type = global ? kMsgRequestSuccess : kMsgChannelSuccess;
    const uint8_t fail_type = global ? kMsgRequestFailure : kMsgChannelFailure;
    auto want = [](size_t i) { return i % 3 != 2; };
    for (size_t i = 0; i < kFlood; ++i) {
      const std::string name = "r" + std::to_string(i);
      if (global) {
        p.wire.FromPeer(Writer(kMsgGlobalRequest).String(name).Bool(want(i)));
      } else {
        p.wire.FromPeer(Writer(kMsgChannelRequest).Uint32(0).String(name).Bool(want(i)));
      }
    }
    auto answers = [&](const std::vector<Bytes>& sent) {
      std::string out;
      for (const Bytes& b : sent) {
        if (global ? b.size() == 1 : ForChannel(b, PeerChannel::kPeerID)) {
          if (b[0] == ok_type) out += 'y';
          if (b[0] == fail_type) out += 'n';
        }
      }
      return out;
    };
    // Run holds back once 256 wait: what the peer sent after them stays
    // unread, and nothing is answered for the owner.
    EXPECT_TRUE(p.wire.WaitUnread(kFlood - kMaxPendingRequests));
    EXPECT_EQ(answers(p.wire.Sent()), "");
    std::string expected;
    for (size_t i = 0; i < kFlood; ++i) {
      auto r = global ? p.conn->NextGlobalRequest(c) : p.ch->NextRequest(c);
      ASSERT_TRUE(r) << i << ": " << r.error().Message();
      ASSERT_EQ(r->Type, "r" + std::to_string(i));
      ASSERT_EQ(r->WantReply, want(i));
      if (!r->WantReply) continue;
      const bool ok = i % 2 == 0;
      expected += ok ? 'y' : 'n';
      ASSERT_TRUE(global ? p.conn->ReplyGlobal(c, ok) : p.ch->Reply(c, ok));
    }
    EXPECT_TRUE(p.wire.WaitSent(
        [&](const std::vector<Bytes>& sent) { return answers(sent).size() >= expected.size(); }));
    EXPECT_EQ(answers(p.wire.Sent()), expected);
  }
}

// What the peer's requests waiting for their owners hold in memory is
// bounded for the connection as a whole: requests with large payloads,
// spread over two channels (and the global requests) so that no queue
// nears its 256, hold Run back once they hold the bound together; an
// owner that takes one, or closes its channel, lets it read on.
TEST(ChannelRequests, LargeRequestsOnManyChannelsHoldRunBackTogether) {
  const auto c = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30)).first;
  PeerChannel p;
  ASSERT_TRUE(p.ch);
  constexpr uint32_t kSecondPeerID = 8;
  p.wire.FromPeer(Writer(kMsgChannelOpen)
                      .String("direct-tcpip")
                      .Uint32(kSecondPeerID)
                      .Uint32(1 << 20)
                      .Uint32(1 << 15));
  auto offer = p.conn->AcceptChannel(c);
  ASSERT_TRUE(offer);
  auto second = offer->Accept(c, {}, ChannelRequests::kRead);
  ASSERT_TRUE(second);
  const Bytes payload(64 * 1024, 'x');
  const size_t cost = kPendingRequestCost + 1 + payload.size();
  const size_t held = (kMaxPendingRequestBytes + cost - 1) / cost;  // the one that reaches it
  constexpr size_t kSent = 40;
  for (size_t i = 0; i < kSent; ++i) {
    switch (i % 3) {
      case 0:
        p.wire.FromPeer(Writer(kMsgChannelRequest).Uint32(0).String("r").Bool(false).Raw(payload));
        break;
      case 1:
        p.wire.FromPeer(Writer(kMsgChannelRequest).Uint32(1).String("r").Bool(false).Raw(payload));
        break;
      default:
        p.wire.FromPeer(Writer(kMsgGlobalRequest).String("r").Bool(false).Raw(payload));
    }
  }
  ASSERT_TRUE(p.wire.WaitUnread(kSent - held));
  // One taken: one more read.
  ASSERT_TRUE(p.ch->NextRequest(c));
  ASSERT_TRUE(p.wire.WaitUnread(kSent - held - 1));
  // The second channel closed: what waits there counts no more, and what
  // comes for it now is dropped; Run reads on until the others hold the
  // bound again.
  size_t room = 0;
  for (size_t i = 0; i <= held; ++i) room += i % 3 == 1;
  size_t read = held + 1;
  for (; room > 0 && read < kSent; ++read) room -= read % 3 != 1;
  ASSERT_TRUE((*second)->Close(c));
  ASSERT_TRUE(p.wire.WaitUnread(kSent - read));
}

// The owner answers while Run holds back and a key exchange of ours is
// under way: the answers must not wait for the exchange, which needs Run to
// read past the requests to the peer's KEXINIT.
TEST(ChannelRequests, AFloodIsAnsweredWhileAKeyExchangeOfOursWaitsBehindIt) {
  constexpr size_t kFlood = 600;
  Transports t = Handshake();
  ConnectionConfig cfg;
  cfg.AcceptChannels = true;
  Connection server(*t.server, cfg);
  auto c = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(20)).first;
  auto run = std::async(std::launch::async, [&] { return server.Run(c); });
  auto channel = PeerOpens(c, *t.client, server, ChannelRequests::kRead);
  ASSERT_TRUE(channel) << channel.error().Message();
  // Written while the server holds back: more than the socket takes.
  auto flood = std::async(std::launch::async, [&]() -> errors::Status {
    for (size_t i = 0; i < kFlood; ++i) {
      if (auto s = t.client->WritePacket(
              c, Writer(kMsgChannelRequest).Uint32(0).String("r").Bool(true).Data());
          !s)
        return s;
    }
    return {};
  });
  // The peer's side reads (and so takes part in the exchange) all along.
  auto replies = std::async(std::launch::async, [&] {
    std::string out;
    while (out.size() < kFlood) {
      auto p = t.client->ReadPacket(c);
      if (!p) break;
      out += (*p)[0] == kMsgChannelSuccess ? 'y' : 'n';
    }
    return out;
  });
  // Run holds back with 256 waiting and the rest on the way when our
  // KEXINIT goes out, and that is out before the owner answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t exchanges = t.server->KeyExchanges();
  auto kex = std::async(std::launch::async, [&] { return t.server->RequestKeyExchange(c); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string expected;
  for (size_t i = 0; i < kFlood; ++i) {
    auto r = (*channel)->NextRequest(c);
    ASSERT_TRUE(r) << i << ": " << r.error().Message();
    expected += i % 2 == 0 ? 'y' : 'n';
    ASSERT_TRUE((*channel)->Reply(c, i % 2 == 0)) << i;
  }
  EXPECT_TRUE(flood.get());
  EXPECT_EQ(replies.get(), expected);
  EXPECT_TRUE(kex.get());
  EXPECT_GT(t.server->KeyExchanges(), exchanges);
  t.client->Close();
  (void)run.get();
}

// A server that sends its window one byte per packet must not make the
// channel hold sixty times the window, whatever the mix of packets: small
// packets join the piece before them, also when the peer switches kinds or
// extended data types at every packet, and extended data of types other
// than standard error is dropped, its window given back.
TEST(ChannelBuffer, SmallPacketsCostNoMoreThanTheWindow) {
  constexpr uint32_t kWindow = 128 * 1024;
  constexpr size_t kSlack = 64 * 1024;
  constexpr uint32_t kData = UINT32_MAX;  // standard data, not extended
  struct Case {
    const char* what;
    size_t packet;
    std::vector<uint32_t> kinds;  // taken in turn: kData or a type code
  };
  for (const Case& tc : {
           Case{"1-byte packets", 1, {kData}},
           Case{"1-byte standard error", 1, {kExtendedDataStderr}},
           Case{"1-byte, alternating codes", 1, {kExtendedDataStderr, 2}},
           Case{"1-byte, unknown codes", 1, {0, 2, 7, 0xFFFFFFFE}},
           Case{"1-byte, both kinds", 1, {kData, kExtendedDataStderr}},
           Case{"1-byte, kinds and codes", 1, {kData, kExtendedDataStderr, 2, kData, 3}},
           Case{"just too large to join", 4097, {kData}},
           Case{"largest that joins", 4096, {kData, kExtendedDataStderr}},
       }) {
    SCOPED_TRACE(tc.what);
    PeerChannel p(kWindow);
    ASSERT_TRUE(p.ch);
    // Bytes sent of standard data, of standard error and of other types;
    // each kind kept counts up, byte by byte.
    size_t sent[3] = {0, 0, 0};
    uint8_t next[2] = {0, 0};
    size_t total = 0;
    for (size_t i = 0; total + tc.packet <= kWindow; total += tc.packet, ++i) {
      const uint32_t kind = tc.kinds[i % tc.kinds.size()];
      const int k = kind == kData ? 0 : kind == kExtendedDataStderr ? 1 : 2;
      Bytes data(tc.packet, 0xEE);
      if (k < 2) {
        for (auto& b : data) b = next[k]++;
      }
      Writer w(kind == kData ? kMsgChannelData : kMsgChannelExtendedData);
      w.Uint32(0);
      if (kind != kData) w.Uint32(kind);
      p.wire.FromPeer(w.String(data));
      sent[k] += tc.packet;
    }
    p.Sync();
    const size_t held = p.ch->BufferedBytes();
    EXPECT_LE(held, kWindow + kSlack) << "held " << held;
    EXPECT_GE(held, sent[0] + sent[1]);
    // Every byte kept is there, in order within its kind.
    for (int kind = 0; kind < 2; ++kind) {
      std::vector<uint8_t> buf(sent[kind]);
      size_t got = 0;
      while (got < buf.size()) {
        auto span = std::span(buf).subspan(got);
        auto n = kind ? p.ch->ReadExtended(ctx::Background(), span)
                      : p.ch->Read(ctx::Background(), span);
        ASSERT_TRUE(n && *n > 0);
        got += *n;
      }
      size_t wrong = 0;
      for (size_t i = 0; i < buf.size(); ++i) wrong += buf[i] != uint8_t(i);
      EXPECT_EQ(wrong, 0u) << "kind " << kind;
    }
    EXPECT_EQ(p.ch->BufferedBytes(), 0u);
    // The peer has its window back, short of less than the eighth that
    // makes an adjustment worth sending, dropped bytes included.
    size_t adjusted = 0;
    for (const Bytes& b : p.wire.Sent()) {
      if (!ForChannel(b, PeerChannel::kPeerID) || b[0] != kMsgChannelWindowAdjust) continue;
      Reader r(b);
      (void)r.Byte();
      (void)r.Uint32();
      adjusted += r.Uint32().value_or(0);
    }
    EXPECT_LE(adjusted, total);
    EXPECT_GT(adjusted + kWindow / 8, total) << "given back " << adjusted << " of " << total;
  }
}

// Joining small packets keeps the order in which standard and extended
// data came, for a relay that takes both as they came.
TEST(ChannelBuffer, JoinedPacketsKeepTheOrderOfBothKinds) {
  PeerChannel p;
  ASSERT_TRUE(p.ch);
  const std::vector<std::pair<int, std::string>> sent = {{0, "a"}, {0, "b"}, {1, "X"}, {0, "c"},
                                                         {1, "Y"}, {1, "Z"}, {0, "d"}};
  for (const auto& [kind, text] : sent) {
    Writer w(kind ? kMsgChannelExtendedData : kMsgChannelData);
    w.Uint32(0);
    if (kind) w.Uint32(kExtendedDataStderr);
    p.wire.FromPeer(w.String(text));
  }
  p.Sync();
  auto chunks = p.ch->ReadChunks(ctx::Background(), 1 << 20);
  ASSERT_TRUE(chunks);
  std::vector<std::pair<int, std::string>> got;
  for (const Chunk& c : *chunks) {
    got.emplace_back(c.Extended ? 1 : 0,
                     std::string(reinterpret_cast<const char*>(c.Data().data()), c.Size()));
  }
  const std::vector<std::pair<int, std::string>> want = {
      {0, "ab"}, {1, "X"}, {0, "c"}, {1, "YZ"}, {0, "d"}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace ssh
