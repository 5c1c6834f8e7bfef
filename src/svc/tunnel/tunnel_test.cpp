// The broker protocol's encodings, and the client against the fake broker on
// a loopback TLS server: a password sealed in the broker's layout opened with
// the client certificate's key, the script stream, the echoed transport, and
// the transport's early ends (the broker's status mid-stream, sends held back
// by a client that does not read, cancellation), and frames taken on the
// stream's own thread.
#include "svc/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "rpcstatus/rpcstatus.h"
#include "stream/stream.h"
#include "testing/fake_broker.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "text/hex.h"
#include "utils/ugrpc/client.h"

namespace svc::tunnel {
namespace {

std::string Hex(const google::protobuf::Message& m) {
  return text::HexEncode(m.SerializeAsString(), ' ');
}

TEST(TunnelWireTest, Goldens) {
  CreateSessionResponse empty;
  empty.set_type(::tunnel::EMPTY);
  EXPECT_EQ(Hex(empty), "08 01");
  CreateSessionRequest login;
  login.set_passwordlogin(true);
  EXPECT_EQ(Hex(login), "08 01");
  EXPECT_EQ(Hex(CreateSessionResponse()), "");

  ExecutionMsg m;
  m.mutable_executionbeginning();
  EXPECT_EQ(Hex(m), "a2 06 00");
  m.mutable_stdoutbytes();
  EXPECT_EQ(Hex(m), "f2 06 00");
  m.mutable_stderrbytes();
  EXPECT_EQ(Hex(m), "c2 07 00");
  m.mutable_executioncompleted();
  EXPECT_EQ(Hex(m), "92 08 00");
  EXPECT_FALSE(m.has_executionbeginning() || m.has_stdoutbytes() || m.has_stderrbytes());
  EXPECT_EQ(ExecutionMsg().Msg_case(), ExecutionMsg::MSG_NOT_SET);

  // An unknown enum number is kept and written back.
  CreateSessionResponse seven;
  ASSERT_TRUE(seven.ParseFromString(std::string("\x08\x07", 2)));
  EXPECT_EQ(int(seven.type()), 7);
  EXPECT_EQ(Hex(seven), "08 07");

  // The deprecated field still decodes like any other.
  CreateSessionRequest bundles;
  ASSERT_TRUE(bundles.ParseFromString(std::string("\x12\x02xy\x1a\x01p", 7)));
  EXPECT_EQ(bundles.GetReflection()->GetString(
                bundles, CreateSessionRequest::descriptor()->FindFieldByName("sudoCommandBundles")),
            "xy");
  EXPECT_EQ(bundles.payload(), "p");
  EXPECT_TRUE(CreateSessionRequest::descriptor()
                  ->FindFieldByName("sudoCommandBundles")
                  ->options()
                  .deprecated());
  EXPECT_EQ(ExecutionMsg::descriptor()->FindFieldByNumber(100)->json_name(), "ExecutionBeginning");
  EXPECT_EQ(::tunnel::PasswordEncryptType_Name(::tunnel::AEAD_AES_128_CBC_HMAC_SHA_256),
            "AEAD_AES_128_CBC_HMAC_SHA_256");
}

TEST(TunnelClientTest, SealedPasswordScriptStreamAndTransport) {
  vdktest::TempDir dir;
  vdktest::TestCA ca;
  auto server_cert = ca.IssueServer({"broker.test"});
  auto rsa = vdktest::OpensslSelfSigned(dir.Path(), "c", {}, true);
  auto client = utils::ugrpc::X509KeyPair(rsa.cert_pem, rsa.key_pem);
  ASSERT_TRUE(client) << client.error().Message();

  vdktest::FakeBroker broker({server_cert.cert_pem, server_cert.key_pem});
  const std::string addr = broker.Addr();

  auto pin = utils::ugrpc::UnmarshalX509Certificate(server_cert.cert_pem);
  utils::ugrpc::ClientConn conn(
      addr, {utils::ugrpc::WithTransportCredentials(
                 utils::ugrpc::NewProxyTLSAuthenticator({*pin}, *client)),
             utils::ugrpc::UserAgent("proxy"), utils::ugrpc::DefaultKeepAliveParams()});
  RDPTunnelClient tc(conn);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30));

  auto resp = tc.CreateSession(c, CreateSessionRequest());
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->type(), ::tunnel::AEAD_AES_128_CBC_HMAC_SHA_256);
  EXPECT_EQ(resp->sessionid(), "sess-1");
  auto pw = crypto::DecryptWithSessionKey(keyutil::Key::Share(client->PrivateKey.get()),
                                          resp->key(), resp->password());
  ASSERT_TRUE(pw) << pw.error().Message();
  EXPECT_EQ(*pw, "s3cret pass");

  ExecutionRequest req;
  req.set_scriptname("s.ps1");
  req.add_args("a");
  req.add_args("b");
  auto exec = tc.RunPsScript(c, req);
  ASSERT_TRUE(exec);
  std::vector<ExecutionMsg::MsgCase> kinds;
  for (;;) {
    auto m = (*exec)->Recv();
    if (!m) {
      EXPECT_TRUE(errors::Is(m.error(), stream::ErrEOF())) << m.error().Message();
      break;
    }
    kinds.push_back(m->Msg_case());
    if (m->has_stdoutbytes()) {
      EXPECT_EQ(m->stdoutbytes().stdout(), "s.ps1:2");
    }
    if (m->has_executioncompleted()) {
      EXPECT_EQ(m->executioncompleted().exitcode(), 3);
    }
  }
  EXPECT_EQ(kinds, (std::vector<ExecutionMsg::MsgCase>{ExecutionMsg::kExecutionBeginning,
                                                       ExecutionMsg::kStdoutBytes,
                                                       ExecutionMsg::kExecutionCompleted}));

  auto t = tc.TransportRDP(c);
  ASSERT_TRUE(t);
  TransportData first, second;
  first.set_data("x");
  first.set_sessionid("sess-1");
  second.set_data("yz");
  ASSERT_TRUE((*t)->Send(first));
  ASSERT_TRUE((*t)->Send(second));
  ASSERT_TRUE((*t)->CloseSend());
  EXPECT_EQ((*t)->Recv()->data(), "x");
  EXPECT_EQ((*t)->Recv()->data(), "yz");
  auto end = (*t)->Recv();
  ASSERT_FALSE(end);
  EXPECT_TRUE(errors::Is(end.error(), stream::ErrEOF()));
  ASSERT_EQ(broker.Streams().size(), 1u);
  EXPECT_EQ(broker.Streams()[0][0].session_id, "sess-1");
  EXPECT_EQ(broker.Streams()[0][1].session_id, "");

  // Megabytes both ways at once through both relays.
  auto big = tc.TransportRDP(c);
  ASSERT_TRUE(big);
  constexpr int kFrames = 256;
  const std::string chunk(32 * 1024, 'z');
  std::thread sender([&] {
    for (int i = 0; i < kFrames; i++) {
      TransportData d;
      d.set_data(chunk);
      if (!(*big)->Send(d)) return;
    }
    (void)(*big)->CloseSend();
  });
  size_t received = 0;
  for (;;) {
    auto m = (*big)->Recv();
    if (!m) break;
    received += m->data().size();
  }
  sender.join();
  EXPECT_EQ(received, size_t(kFrames) * chunk.size());
  conn.Close();
}

// The stream keeps frames in flight without a thread per frame; these are
// the ways it can end early.
class TransportStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = utils::ugrpc::X509KeyPair(rsa_.cert_pem, rsa_.key_pem);
    ASSERT_TRUE(client) << client.error().Message();
    client_ = *client;
  }

  std::unique_ptr<vdktest::FakeBroker> Broker(vdktest::FakeBrokerOptions o) {
    o.cert_chain_pem = server_.cert_pem;
    o.key_pem = server_.key_pem;
    return std::make_unique<vdktest::FakeBroker>(std::move(o));
  }

  std::unique_ptr<utils::ugrpc::ClientConn> Conn(const vdktest::FakeBroker& b) {
    auto pin = utils::ugrpc::UnmarshalX509Certificate(server_.cert_pem);
    return std::make_unique<utils::ugrpc::ClientConn>(
        b.Addr(), std::vector<utils::ugrpc::DialOption>{utils::ugrpc::WithTransportCredentials(
                      utils::ugrpc::NewProxyTLSAuthenticator({*pin}, client_))});
  }

  static TransportData Frame(std::string data) {
    TransportData d;
    d.set_data(std::move(data));
    return d;
  }

  vdktest::TempDir dir_;
  vdktest::TestCA ca_;
  vdktest::CertAndKey server_ = ca_.IssueServer({"broker.test"});
  vdktest::CertAndKey rsa_ = vdktest::OpensslSelfSigned(dir_.Path(), "c", {}, true);
  utils::ugrpc::Certificate client_;
};

// A broker that ends the call mid-stream: the frames it echoed first are
// read, then its status; sends after the end fail with the same status.
TEST_F(TransportStreamTest, ABrokerEndingMidStreamGivesItsStatusBothWays) {
  auto broker = Broker({.drop_after_frames = 3});
  auto conn = Conn(*broker);
  auto t = RDPTunnelClient(*conn).TransportRDP(ctx::Background());
  ASSERT_TRUE(t);
  for (int i = 0; i < 3; i++) ASSERT_TRUE((*t)->Send(Frame("f" + std::to_string(i))));
  for (int i = 0; i < 3; i++) {
    auto m = (*t)->Recv();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->data(), "f" + std::to_string(i));
  }
  auto end = (*t)->Recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(rpcstatus::CodeOf(end.error()), rpcstatus::Code::kUnknown);
  EXPECT_NE(end.error().Message().find("broker dropped the stream"), std::string::npos)
      << end.error().Message();
  auto sent = (*t)->Send(Frame("late"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), end.error().Message());
  EXPECT_FALSE((*t)->CloseSend());
}

// A client that sends without reading: the echo backs up to the broker and
// from there to the client's sends, which then wait instead of queueing
// without bound; cancelling the call ends the waiting send and the reader.
TEST_F(TransportStreamTest, SendsWithoutReadingAreHeldBackAndCancellationEndsThem) {
  auto broker = Broker({.record_frames = false});
  auto conn = Conn(*broker);
  auto t = RDPTunnelClient(*conn).TransportRDP(ctx::Background());
  ASSERT_TRUE(t);
  constexpr size_t kFrame = 4096;
  constexpr size_t kAll = 256u << 20;  // far beyond every buffer on the way
  std::atomic<size_t> sent{0};
  errors::Status last;
  std::thread sender([&] {
    const std::string block(kFrame, 'b');
    while (sent < kAll) {
      last = (*t)->Send(Frame(block));
      if (!last) return;
      sent += kFrame;
    }
  });
  // Held back: the count stops moving well short of everything.
  size_t before = 0;
  for (int i = 0; i < 200; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t now = sent;
    if (now == before && now > 0) break;
    before = now;
  }
  EXPECT_LT(sent.load(), size_t(64) << 20);
  EXPECT_GT(sent.load(), size_t(0));
  (*t)->Context()->TryCancel();
  sender.join();
  ASSERT_FALSE(last);
  EXPECT_EQ(rpcstatus::CodeOf(last.error()), rpcstatus::Code::kCanceled);
  // What was read ahead before the cancel may still be taken; then the end.
  for (;;) {
    auto m = (*t)->Recv();
    if (m) continue;
    EXPECT_EQ(rpcstatus::CodeOf(m.error()), rpcstatus::Code::kCanceled) << m.error().Message();
    break;
  }
}

// TryRecv gives what has come without waiting and nothing otherwise; mixed
// with Recv the frames keep their order, and the end is Recv's to tell.
TEST_F(TransportStreamTest, TryRecvTakesWhatHasComeWithoutWaiting) {
  auto broker = Broker({.record_frames = false});
  auto conn = Conn(*broker);
  auto t = RDPTunnelClient(*conn).TransportRDP(ctx::Background());
  ASSERT_TRUE(t);
  EXPECT_FALSE((*t)->TryRecv());
  constexpr int kFrames = 200;
  for (int i = 0; i < kFrames; i++) ASSERT_TRUE((*t)->Send(Frame("f" + std::to_string(i))));
  ASSERT_TRUE((*t)->CloseSend());
  int next = 0;
  while (next < kFrames) {
    auto m = (*t)->Recv();
    ASSERT_TRUE(m) << m.error().Message();
    ASSERT_EQ(m->data(), "f" + std::to_string(next++));
    while (auto more = (*t)->TryRecv()) {
      ASSERT_EQ(more->data(), "f" + std::to_string(next++));
    }
  }
  EXPECT_EQ(next, kFrames);
  EXPECT_FALSE((*t)->TryRecv());
  auto end = (*t)->Recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), stream::ErrEOF());
  EXPECT_FALSE((*t)->TryRecv());
}

// A taker sees a frame only while none waits and the reader holds none:
// what it leaves, as it left it, comes through Recv, and the order is the
// received one across both ways; an empty taker ends the offers.
TEST_F(TransportStreamTest, FramesTakenOnTheStreamsThreadKeepTheirOrder) {
  auto broker = Broker({.record_frames = false});
  auto conn = Conn(*broker);
  auto t = RDPTunnelClient(*conn).TransportRDP(ctx::Background());
  ASSERT_TRUE(t);
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> log;  // every frame as it was dealt with, in order
  size_t taken = 0;
  // "t..." is taken; anything else is left without its first letter.
  (*t)->SetTaker([&](TransportData& frame) {
    std::lock_guard lk(mu);
    if (frame.data().starts_with("t")) {
      log.push_back(frame.data());
      taken++;
      changed.notify_all();
      return true;
    }
    frame.set_data(frame.data().substr(1));
    return false;
  });
  auto recv = [&]() -> std::string {
    auto m = (*t)->Recv();
    EXPECT_TRUE(m) << m.error().Message();
    return m ? m->data() : "";
  };
  ASSERT_TRUE((*t)->Send(Frame("t1")));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(changed.wait_for(lk, std::chrono::seconds(30), [&] { return taken == 1; }));
  }
  ASSERT_TRUE((*t)->Send(Frame("k2")));
  EXPECT_EQ(recv(), "2");

  // Many frames both ways at once; the reader logs what Recv gives, after
  // the Recv and before the next: a frame taken while the reader held one
  // would be logged out of order. Every so often the sender lets the reader
  // catch up and wait in Recv, so that the frame it sends next is offered
  // and taken after others came through Recv, however slow the reader is.
  bool reader_waits = false;
  (*t)->SetReaderWaitsForTest([&] {
    std::lock_guard lk(mu);
    reader_waits = true;
    changed.notify_all();
  });
  constexpr int kFrames = 3000;
  constexpr int kCatchUpEvery = 300;  // a multiple of 3: the frame after is a "t" one
  std::vector<std::string> want = {"t1"};
  std::vector<std::string> sent;
  for (int i = 0; i < kFrames; i++) {
    const std::string data =
        std::string(i % 3 == 0 ? "k" : "t") + std::to_string(i) + std::string(i % 700, 'p');
    sent.push_back(data);
    want.push_back(data[0] == 'k' ? data.substr(1) : data);
  }
  // Left by the taker (or never offered), so it ends the reading.
  sent.push_back("kend");
  std::thread sender([&] {
    for (size_t i = 0; i < sent.size(); i++) {
      if (i % kCatchUpEvery == 1) {
        std::unique_lock lk(mu);
        // Each frame before this one is in the log once, taken or read.
        EXPECT_TRUE(changed.wait_for(lk, std::chrono::seconds(30),
                                     [&] { return log.size() == 1 + i && reader_waits; }))
            << "before frame " << i << ", " << log.size() - 1 << " were dealt with";
      }
      ASSERT_TRUE((*t)->Send(Frame(sent[i])));
    }
  });
  size_t via_recv = 0;
  for (;;) {
    auto m = (*t)->Recv();
    ASSERT_TRUE(m) << m.error().Message();
    if (m->data() == "end" || m->data() == "kend") break;
    std::lock_guard lk(mu);
    reader_waits = false;
    // A "k" frame queued while the reader held one was never offered.
    log.push_back(m->data().starts_with("k") ? m->data().substr(1) : m->data());
    via_recv++;
  }
  sender.join();
  size_t first_diff = 0;
  while (first_diff < std::min(log.size(), want.size()) && log[first_diff] == want[first_diff]) {
    first_diff++;
  }
  EXPECT_TRUE(log == want) << "the log of " << log.size() << " frames (" << want.size()
                           << " sent) differs first at " << first_diff << ": "
                           << (first_diff < log.size() ? log[first_diff].substr(0, 8) : "")
                           << " for "
                           << (first_diff < want.size() ? want[first_diff].substr(0, 8) : "");
  EXPECT_GE(via_recv, size_t(kFrames / 3));
  // At least the frame after each catching up was taken.
  EXPECT_GE(taken, 1u + kFrames / kCatchUpEvery);

  (*t)->SetTaker({});
  ASSERT_TRUE((*t)->Send(Frame("t-after")));
  EXPECT_EQ(recv(), "t-after");
  ASSERT_TRUE((*t)->CloseSend());
  auto end = (*t)->Recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), stream::ErrEOF());
}

}  // namespace
}  // namespace svc::tunnel
