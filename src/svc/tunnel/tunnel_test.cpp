// The broker protocol's encodings, and the client against the fake broker on
// a loopback TLS server: a password sealed in the broker's layout opened with
// the client certificate's key, the script stream, the echoed transport.
#include "svc/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <thread>

#include "crypto/crypto.h"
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

}  // namespace
}  // namespace svc::tunnel
