// RPC connections against independent peers: a python3-grpcio broker over
// TLS requiring client certificates, socat's TLS listener (no ALPN) in front
// of a plaintext one, a TLS 1.2 server with only an RSA key-exchange suite,
// a python3-grpcio TLS client of our server; and our server with our client
// offering no ALPN.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "conc/event.h"
#include "process/process.h"
#include "rpcstatus/rpcstatus.h"
#include "slog/capture.h"
#include "slog/slog.h"
#include "testing/broker_peer.h"
#include "testing/echo_server.h"
#include "testing/files.h"
#include "testing/other_user.h"
#include "testing/run_tool.h"
#include "testing/settle.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "text/hex.h"
#include "tunnel.grpc.pb.h"
#include "utils/ugrpc/client.h"
#include "utils/ugrpc/server.h"
#include "version/version.h"

namespace utils::ugrpc {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<X509> Cert(const std::string& pem) {
  auto c = UnmarshalX509Certificate(pem);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

Certificate Pair(const vdktest::CertAndKey& ck) {
  auto p = X509KeyPair(ck.cert_pem, ck.key_pem);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? *p : Certificate{};
}

// The sockets this process holds (connections, socket pairs, listeners).
int OpenSockets() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string().starts_with("socket:")) n++;
  }
  return n;
}

// CreateSession with payload over conn.
errors::Result<tunnel::CreateSessionResponse> CreateSession(ClientConn& conn,
                                                            const std::string& payload) {
  tunnel::CreateSessionRequest req;
  req.set_payload(payload);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30));
  auto r = Unary<tunnel::CreateSessionResponse>(
      conn, c, [&](auto& ch, grpc::ClientContext* rpc, tunnel::CreateSessionResponse* resp) {
        return tunnel::RDPTunnel::NewStub(ch)->CreateSession(rpc, req, resp);
      });
  cancel();
  return r;
}

// Brokers have self-signed certificates (OpenSSL would complete a
// CA-issued one with the CA from its store).
vdktest::CertAndKey SelfSigned(const fs::path& dir, const std::string& name,
                               const std::string& extra = "") {
  return vdktest::OpensslSelfSigned(
      dir, name, extra.empty() ? std::vector<std::string>{} : std::vector<std::string>{extra});
}

TEST(DialOptionsTest, KeepAliveAndUserAgent) {
  DialOptions o;
  DefaultKeepAliveParams()(o);
  UserAgent("proxy")(o);
  ASSERT_TRUE(o.KeepAliveParams);
  EXPECT_EQ(o.KeepAliveParams->Time, std::chrono::seconds(300));
  EXPECT_EQ(o.KeepAliveParams->Timeout, std::chrono::seconds(30));
  EXPECT_TRUE(o.KeepAliveParams->PermitWithoutStream);
  EXPECT_EQ(o.UserAgent, "vdk-proxy/" + version::Version());
}

TEST(DialTCPTest, RefusedAndCancelled) {
  vdktest::RefusingPort refusing;
  const std::string addr = "127.0.0.1:" + std::to_string(refusing.Port());
  auto r = DialTCP(ctx::Background(), addr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("connection refused"), std::string::npos)
      << r.error().Message();
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  auto gone = DialTCP(c, addr);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), ctx::Canceled()));
  ClientConn conn(addr, {});
  auto call = CreateSession(conn, "x");
  ASSERT_FALSE(call);
  EXPECT_EQ(rpcstatus::CodeOf(call.error()), rpcstatus::Code::kUnavailable);
}

// The TLS client makes its hello before it dials, so that its first bytes
// follow the connection at once: settings that cannot make one fail the
// call without a connection, and a dial that fails still tells its own
// error.
TEST(ClientConnTest, TheHelloIsMadeBeforeTheDial) {
  vdktest::RefusingPort refusing;
  const std::string addr = "127.0.0.1:" + std::to_string(refusing.Port());
  struct Case {
    std::vector<uint16_t> suites;
    int dials;
    std::string want;
  };
  const Case cases[] = {
      {{0x5A5A}, 0, "tls: no supported cipher suite configured"},
      {{}, 1, "connection refused"},
  };
  for (const auto& tc : cases) {
    Config cfg;
    cfg.CipherSuites = tc.suites;
    std::atomic<int> dials{0};
    ClientConn conn("server.test:443",
                    {WithTransportCredentials(NewTLSWithALPNDisabled(&cfg)),
                     WithContextDialer([&](const ctx::Context& c, const std::string&) {
                       ++dials;
                       return DialTCP(c, addr);
                     })});
    auto call = CreateSession(conn, "x");
    ASSERT_FALSE(call);
    EXPECT_EQ(rpcstatus::CodeOf(call.error()), rpcstatus::Code::kUnavailable);
    EXPECT_NE(call.error().Message().find(tc.want), std::string::npos) << call.error().Message();
    EXPECT_EQ(dials, tc.dials) << tc.want;
  }
}

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vdktest::BrokerPeer::Available()) GTEST_SKIP() << "no python3-grpcio";
  }

  // A pinned connection to addr as the on-demand road makes it.
  std::unique_ptr<ClientConn> Pinned(const std::string& addr,
                                     std::vector<std::shared_ptr<X509>> pins) {
    auto creds = NewProxyTLSAuthenticator(std::move(pins), Pair(client_));
    return std::make_unique<ClientConn>(
        "broker.test:8443",
        std::vector<DialOption>{
            WithTransportCredentials(creds), UserAgent("on-demand-rpc"), DefaultKeepAliveParams(),
            WithContextDialer(
                [addr](const ctx::Context& c, const std::string&) { return DialTCP(c, addr); })});
  }

  // One CreateSession through a socat TLS listener with these options in
  // front of to, pinning pin. socat binds a port of the kernel's choosing
  // and logs it once it listens ("listening on AF=2 127.0.0.1:PORT").
  errors::Result<tunnel::CreateSessionResponse> ThroughSocat(const std::string& options,
                                                             const std::string& to,
                                                             const std::string& pin) {
    const std::filesystem::path log = dir_.Path() / ("socat-" + std::to_string(++socats_) + ".log");
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0) return errors::Fail(errors::New("opening " + log.string()));
    process::Command cmd;
    cmd.name = "/usr/bin/socat";
    cmd.args = {"-d", "-d", "OPENSSL-LISTEN:0,bind=127.0.0.1," + options, to};
    cmd.stderr_sink = process::Sink::Fd(log_fd);
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    auto socat = process::Start(c, cmd);
    ::close(log_fd);
    if (!socat) return errors::Fail(socat.error());
    constexpr std::string_view kListening = " listening on AF=2 127.0.0.1:";
    std::string said;
    int port = 0;
    // socat logs its exit too ("exit(N)"): a listener that failed ends the
    // wait at once.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         port == 0 && said.find("exit(") == std::string::npos &&
         std::chrono::steady_clock::now() < until;) {
      said = vdktest::ReadFile(log);
      if (const size_t at = said.find(kListening); at != std::string::npos)
        port = std::atoi(said.c_str() + at + kListening.size());
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    errors::Result<tunnel::CreateSessionResponse> resp =
        errors::Fail(errors::New("socat never listened: " + said));
    if (port != 0)
      resp = CreateSession(*Pinned("127.0.0.1:" + std::to_string(port), {Cert(pin)}), "{}");
    cancel();
    (void)socat->Wait();
    return resp;
  }

  vdktest::TempDir dir_;
  int socats_ = 0;
  vdktest::TestCA ca_;
  vdktest::CertAndKey client_ = ca_.IssueClient("vdk client");
  vdktest::CertAndKey broker_ = SelfSigned(dir_.Path(), "broker.test");
};

TEST_F(BrokerTest, PinnedBrokerGetsOneCallWithPayloadUserAgentAndClientCert) {
  vdktest::BrokerPeer peer(dir_.Path(), {broker_.cert_pem, broker_.key_pem, ca_.CertPEM(),
                                         std::string("\x08\x01", 2), std::nullopt});
  auto conn = Pinned(peer.Addr(), {Cert(broker_.cert_pem)});
  auto resp = CreateSession(*conn, R"({"k":"v"})");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->type(), tunnel::EMPTY);
  conn->Close();

  auto calls = peer.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "CreateSession");
  // Field 3 with the payload alone.
  EXPECT_EQ(calls[0]["request"], "1a09" + text::HexEncode(R"({"k":"v"})"));
  const std::string ua = calls[0]["user_agent"];
  EXPECT_TRUE(ua.starts_with("vdk-on-demand-rpc/" + version::Version() + " ")) << ua;
  EXPECT_EQ(DER(Cert(calls[0]["client_cert"]).get()), DER(Cert(client_.cert_pem).get()));
}

TEST_F(BrokerTest, PinFailuresAndRefusalsEndTheCallWithTheirTexts) {
  vdktest::CertAndKey other = SelfSigned(dir_.Path(), "other.test");
  vdktest::CertAndKey issued = ca_.IssueServer({"broker.test"});
  struct Case {
    const char* name;
    vdktest::BrokerPeerOptions opts;
    std::vector<std::shared_ptr<X509>> pins;
    std::string want;
    size_t calls;
  } cases[] = {
      {"unpinned",
       {broker_.cert_pem, broker_.key_pem, ca_.CertPEM(), "", std::nullopt},
       {Cert(other.cert_pem)},
       "Host certificate mismatch: No match found",
       0},
      {"no pins",
       {broker_.cert_pem, broker_.key_pem, ca_.CertPEM(), "", std::nullopt},
       {},
       "Host certificate mismatch: No match found",
       0},
      {"with an intermediate",
       {issued.cert_pem + ca_.CertPEM(), issued.key_pem, ca_.CertPEM(), "", std::nullopt},
       {Cert(issued.cert_pem)},
       "Host certificate mismatch: expected 1 PeerCertificates",
       0},
      {"refused",
       {broker_.cert_pem, broker_.key_pem, ca_.CertPEM(), "",
        std::pair<std::string, std::string>{"PERMISSION_DENIED", "no session for you"}},
       {Cert(broker_.cert_pem)},
       "rpc error: code = PermissionDenied desc = no session for you",
       1},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    vdktest::TempDir d;
    vdktest::BrokerPeer peer(d.Path(), tc.opts);
    auto conn = Pinned(peer.Addr(), tc.pins);
    auto resp = CreateSession(*conn, "{}");
    ASSERT_FALSE(resp);
    EXPECT_NE(resp.error().Message().find(tc.want), std::string::npos) << resp.error().Message();
    if (tc.calls == 0) {
      EXPECT_EQ(rpcstatus::CodeOf(resp.error()), rpcstatus::Code::kUnavailable);
    }
    EXPECT_EQ(peer.Calls().size(), tc.calls);
  }
}

// socat's TLS listener selects no application protocol; the broker behind
// it speaks plaintext.
TEST_F(BrokerTest, ThroughSocatWithoutALPN) {
  if (!fs::exists("/usr/bin/socat")) GTEST_SKIP() << "no socat";
  vdktest::BrokerPeer peer(dir_.Path(), {"", "", "", std::string("\x08\x01", 2), std::nullopt});
  vdktest::WriteFile(dir_.Path() / "socat.pem", broker_.cert_pem + broker_.key_pem);
  vdktest::WriteFile(dir_.Path() / "ca.pem", ca_.CertPEM());
  auto resp = ThroughSocat("fork,cert=" + (dir_.Path() / "socat.pem").string() +
                               ",cafile=" + (dir_.Path() / "ca.pem").string() + ",verify=1",
                           "TCP:" + peer.Addr(), broker_.cert_pem);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->type(), tunnel::EMPTY);
  EXPECT_EQ(peer.Calls().size(), 1u);
}

// A TLS 1.2 server whose only suite is TLS_RSA_WITH_AES_128_GCM_SHA256, one
// HTTP/2 forbids: our defaults never offer it.
TEST_F(BrokerTest, RSAKeyExchangeOnlyServerFailsTheHandshake) {
  if (!fs::exists("/usr/bin/socat")) GTEST_SKIP() << "no socat";
  auto rsa = vdktest::OpensslSelfSigned(dir_.Path(), "rsa.test", {}, true);
  vdktest::WriteFile(dir_.Path() / "rsa.pem", rsa.cert_pem + rsa.key_pem);
  auto resp =
      ThroughSocat("cert=" + (dir_.Path() / "rsa.pem").string() +
                       ",verify=0,cipher=AES128-GCM-SHA256,openssl-max-proto-version=TLS1.2",
                   "SYSTEM:cat", rsa.cert_pem);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("tls: handshake failed"), std::string::npos)
      << resp.error().Message();
}

// A TLS peer that answers with bytes that are no HTTP/2: the call fails
// cleanly.
TEST_F(BrokerTest, GarbledFramesFailTheCall) {
  if (!fs::exists("/usr/bin/socat")) GTEST_SKIP() << "no socat";
  vdktest::WriteFile(dir_.Path() / "socat.pem", broker_.cert_pem + broker_.key_pem);
  auto resp = ThroughSocat("cert=" + (dir_.Path() / "socat.pem").string() + ",verify=0",
                           "SYSTEM:printf 'HTTP/1.1 400 Bad Request\\r\\n\\r\\n'; sleep 1",
                           broker_.cert_pem);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(rpcstatus::CodeOf(resp.error()).has_value()) << resp.error().Message();
}

// Our broker-side service: answers with the leaf the call's connection
// showed, as its session id.
class EchoCertService : public tunnel::RDPTunnel::Service {
 public:
  Server* server = nullptr;
  grpc::Status CreateSession(grpc::ServerContext* sc, const tunnel::CreateSessionRequest* req,
                             tunnel::CreateSessionResponse* resp) override {
    auto info = server->AuthInfoOf(*sc);
    if (!info) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no connection info");
    if (!info->State.PeerCertificates.empty()) {
      resp->set_sessionid(DER(info->State.PeerCertificates[0].get()));
    }
    resp->set_domain(info->SPIFFEID.value_or("") + "|" + info->State.NegotiatedProtocol + "|" +
                     info->State.ServerName);
    resp->set_password(req->payload());
    return grpc::Status::OK;
  }
};

class OurServerTest : public ::testing::Test {
 protected:
  // With the options that change.
  void Start(Config cfg, const std::function<void(ServerOptions&)>& change = {}) {
    ServerOptions opts;
    if (change) change(opts);
    service_.server = nullptr;
    opts.Creds = NewTLSWithALPNDisabled(&cfg);
    auto s = Server::New({&service_}, std::move(opts));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    service_.server = server_.get();
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    addr_ = listener_->Addr();
    serving_ = std::thread([this] { (void)server_->Serve(ctx::Background(), *listener_); });
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
  }

  Config ServerConfig(ClientAuth auth) {
    Config cfg;
    cfg.Certificates.push_back(Pair(server_cert_));
    cfg.ClientAuthMode = auth;
    cfg.ClientCAs.push_back(Cert(ca_.CertPEM()));
    return cfg;
  }

  vdktest::TempDir dir_;
  vdktest::TestCA ca_;
  vdktest::CertAndKey server_cert_ = ca_.IssueServer({"server.test"});
  vdktest::CertAndKey client_ = ca_.IssueClient("vdk client");
  EchoCertService service_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Listener> listener_;
  std::string addr_;
  std::thread serving_;
};

TEST_F(OurServerTest, ServesAPythonTLSClientAndSeesItsCertificate) {
  if (!vdktest::BrokerPeer::Available()) GTEST_SKIP() << "no python3-grpcio";
  ASSERT_NO_FATAL_FAILURE(Start(ServerConfig(ClientAuth::kRequireAndVerify)));
  const std::string out =
      vdktest::BrokerPeer::Call(dir_.Path(), addr_, ca_.CertPEM(), client_.cert_pem,
                                client_.key_pem, "server.test", std::string("\x1a\x02hi", 4));
  tunnel::CreateSessionResponse resp;
  auto bytes = text::HexDecode(out);
  ASSERT_TRUE(bytes && resp.ParseFromString(*bytes)) << out;
  EXPECT_EQ(resp.sessionid(), DER(Cert(client_.cert_pem).get()));
  EXPECT_EQ(resp.password(), "hi");
  EXPECT_EQ(resp.domain(), "|h2|server.test");
}

// A client that offers no application protocol at all, and a client
// certificate naming a SPIFFE ID.
TEST_F(OurServerTest, ServesAClientOfferingNoALPN) {
  ASSERT_NO_FATAL_FAILURE(Start(ServerConfig(ClientAuth::kRequireAny)));
  auto workload =
      SelfSigned(dir_.Path(), "workload", "subjectAltName=URI:spiffe://example.org/ns/w");
  struct NoALPN : TransportCredentials {
    Config cfg;
    errors::Result<std::unique_ptr<Conn>> ClientHandshake(
        const ctx::Context& c, const std::string&, std::shared_ptr<ssh::Stream> raw) override {
      return utils::ugrpc::ClientHandshake(c, cfg, std::move(raw), "127.0.0.1");
    }
    errors::Result<std::unique_ptr<Conn>> ServerHandshake(const ctx::Context&,
                                                          std::shared_ptr<ssh::Stream>) override {
      return errors::Fail(errors::New("client only"));
    }
    ProtocolInfo Info() const override { return {}; }
    std::shared_ptr<TransportCredentials> Clone() const override { return nullptr; }
    void OverrideServerName(const std::string&) override {}
  };
  auto creds = std::make_shared<NoALPN>();
  auto pair = X509KeyPair(workload.cert_pem, workload.key_pem);
  ASSERT_TRUE(pair) << pair.error().Message();
  creds->cfg.Certificates.push_back(*pair);
  creds->cfg.InsecureSkipVerify = true;
  ClientConn conn(addr_, {WithTransportCredentials(creds)});
  auto resp = CreateSession(conn, "x");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->sessionid(), DER(pair->Chain[0].get()));
  // No protocol chosen, no SNI for an address.
  EXPECT_EQ(resp->domain(), "spiffe://example.org/ns/w||");
}

// The per-client hook picks the certificate by the name the client sent.
TEST_F(OurServerTest, PerClientSettingsByServerName) {
  vdktest::CertAndKey other = ca_.IssueServer({"other.test"});
  Config cfg = ServerConfig(ClientAuth::kRequireAny);
  cfg.GetConfigForClient = [&](const ClientHello& hello) -> errors::Result<std::optional<Config>> {
    if (hello.ServerName != "other.test") return std::optional<Config>();
    Config c = ServerConfig(ClientAuth::kRequireAny);
    c.Certificates = {Pair(other)};
    return std::optional<Config>(c);
  };
  ASSERT_NO_FATAL_FAILURE(Start(cfg));
  for (auto [authority, pin, ok] : {std::tuple{"other.test:443", other.cert_pem, true},
                                    std::tuple{"server.test:443", other.cert_pem, false},
                                    std::tuple{"server.test:443", server_cert_.cert_pem, true}}) {
    SCOPED_TRACE(authority);
    const std::string addr = addr_;
    ClientConn conn(authority,
                    {WithTransportCredentials(NewProxyTLSAuthenticator({Cert(pin)}, Pair(client_))),
                     WithContextDialer([addr](const ctx::Context& c, const std::string&) {
                       return DialTCP(c, addr);
                     })});
    auto resp = CreateSession(conn, "x");
    EXPECT_EQ(bool(resp), ok) << (resp ? "" : resp.error().Message());
    if (resp) {
      EXPECT_TRUE(resp->domain().ends_with("|h2|" + AuthorityHost(authority)));
    }
  }
}

// Without a pin the peer's chain and name are checked: the authority's host
// (an address is checked as an address).
TEST_F(OurServerTest, VerifiedChainAndName) {
  ASSERT_NO_FATAL_FAILURE(Start(ServerConfig(ClientAuth::kRequireAndVerify)));
  Config cfg;
  cfg.RootCAs = {Cert(ca_.CertPEM())};
  cfg.Certificates = {Pair(client_)};
  auto creds = NewTLSWithALPNDisabled(&cfg);
  vdktest::TestCA stranger;
  Config strange = cfg;
  strange.RootCAs = {Cert(stranger.CertPEM())};
  struct Case {
    std::string authority;
    std::shared_ptr<TransportCredentials> creds;
    std::string want;  // empty: success
  } cases[] = {
      {"server.test:443", creds, ""},
      {"wrong.test:443", creds, "tls: failed to verify certificate"},
      {"127.0.0.1:443", creds, "tls: failed to verify certificate"},
      {"server.test:443", NewTLSWithALPNDisabled(&strange), "tls: failed to verify certificate"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.authority);
    const std::string addr = addr_;
    ClientConn conn(tc.authority,
                    {WithTransportCredentials(tc.creds),
                     WithContextDialer([addr](const ctx::Context& c, const std::string&) {
                       return DialTCP(c, addr);
                     })});
    auto resp = CreateSession(conn, "x");
    if (tc.want.empty()) {
      EXPECT_TRUE(resp) << resp.error().Message();
    } else {
      ASSERT_FALSE(resp);
      EXPECT_NE(resp.error().Message().find(tc.want), std::string::npos) << resp.error().Message();
    }
  }
}

// A client that never finishes its handshake is dropped at the limit.
TEST_F(OurServerTest, UnfinishedServerHandshakeClosesTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Start(ServerConfig(ClientAuth::kRequireAny), [](ServerOptions& o) {
    o.HandshakeTimeout = std::chrono::milliseconds(200);
  }));
  auto raw = DialTCP(ctx::Background(), addr_);
  ASSERT_TRUE(raw);
  const auto start = std::chrono::steady_clock::now();
  uint8_t b[16];
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(20));
  auto n = (*raw)->Read(c, b);
  EXPECT_TRUE(!n || *n == 0);
  EXPECT_FALSE(c.Done()) << "the server kept the connection";
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

// Whether the peer has closed raw (it reads the end) within limit.
bool ClosedByServer(ssh::Stream& raw, std::chrono::milliseconds limit) {
  uint8_t b[16];
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), limit);
  auto n = raw.Read(c, b);
  return !c.Done() && (!n || *n == 0);
}

// Connections in their handshake have a pool of their own. When it is
// full, a new connection takes the place of the oldest silent one, else of
// the oldest; a client that goes through its handshake is served. The
// line about them is written at most once a second, with the number since
// the line before (the rest at Shutdown).
TEST_F(OurServerTest, UnfinishedHandshakesGiveWayOldestSilentFirst) {
  slog::CapturedDefault log(slog::Level::kWarn);
  ASSERT_NO_FATAL_FAILURE(Start(ServerConfig(ClientAuth::kRequireAndVerify),
                                [](ServerOptions& o) { o.MaxHandshakes = 2; }));
  auto holding = [&](size_t served, size_t handshakes, size_t silent) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const Server::Held h = server_->Holding();
      if (h.Served == served && h.Handshakes == handshakes && h.Silent == silent) return true;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "holding " << h.Served << " " << h.Handshakes << " " << h.Silent;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  // Started: the first byte of a handshake record, and nothing more.
  auto dial = [&](bool started) {
    auto raw = DialTCP(ctx::Background(), addr_);
    EXPECT_TRUE(raw);
    if (raw && started) {
      const uint8_t rec = 0x16;
      EXPECT_TRUE((*raw)->Write(ctx::Background(), ssh::ByteView(&rec, 1)));
    }
    return raw ? *raw : nullptr;
  };
  auto started = dial(true);
  auto silent = dial(false);
  ASSERT_TRUE(started && silent);
  ASSERT_TRUE(holding(0, 2, 1));

  Config cfg;
  cfg.RootCAs = {Cert(ca_.CertPEM())};
  cfg.Certificates = {Pair(client_)};
  const std::string addr = addr_;
  ClientConn conn("server.test:443",
                  {WithTransportCredentials(NewTLSWithALPNDisabled(&cfg)),
                   WithContextDialer([addr](const ctx::Context& c, const std::string&) {
                     return DialTCP(c, addr);
                   })});
  auto resp = CreateSession(conn, "x");
  EXPECT_TRUE(resp) << resp.error().Message();
  EXPECT_TRUE(ClosedByServer(*silent, std::chrono::seconds(10)));
  ASSERT_TRUE(holding(1, 1, 0));

  // With none silent, the oldest goes.
  auto later = dial(true);
  ASSERT_TRUE(later);
  ASSERT_TRUE(holding(1, 2, 0));
  auto last = dial(false);
  ASSERT_TRUE(last);
  EXPECT_TRUE(ClosedByServer(*started, std::chrono::seconds(10)));
  ASSERT_TRUE(holding(1, 2, 1));
  EXPECT_FALSE(ClosedByServer(*later, std::chrono::milliseconds(50)));
  EXPECT_TRUE(CreateSession(conn, "still served"));

  auto lines = [&] {
    std::vector<uint64_t> dropped;
    for (const auto& r : log.capture->Records()) {
      if (r.message != kRefusedAtLimit) continue;
      const slog::Attr* a = r.Find("handshakesDropped");
      dropped.push_back(a ? a->value.AsUint64() : 0);
    }
    return dropped;
  };
  // One line for the first at once; the second (within a second of it
  // unless the machine is slow) is told by the next line, at Shutdown.
  const std::vector<uint64_t> early = lines();
  EXPECT_TRUE(early == std::vector<uint64_t>{1} || early == (std::vector<uint64_t>{1, 1}));
  server_->Shutdown();
  EXPECT_EQ(lines(), (std::vector<uint64_t>{1, 1}));
}

// Garbage instead of a handshake, a peer closing mid-handshake, a server
// that never answers: clear errors, nothing left open.
TEST_F(OurServerTest, BadPeersLeaveNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(Start(ServerConfig(ClientAuth::kRequireAndVerify)));
  const int before = OpenSockets();
  for (int i = 0; i < 3; i++) {
    auto raw = DialTCP(ctx::Background(), addr_);
    ASSERT_TRUE(raw);
    const std::string junk = "GET / HTTP/1.1\r\n\r\n" + std::string(300, '\x16');
    (void)(*raw)->Write(ctx::Background(),
                        ssh::ByteView(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()));
    uint8_t b[64];
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(10));
    while (true) {
      auto n = (*raw)->Read(c, b);
      if (!n || *n == 0) break;
    }
    (*raw)->Close();
  }
  // A client whose server closes the connection in the middle.
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::thread closer([&] {
    auto s = (*l)->Accept(ctx::Background());
    if (!s) return;
    uint8_t b[16];
    (void)(*s)->Read(ctx::Background(), b);
    (*s)->Close();
  });
  ClientConn conn((*l)->Addr(), {WithTransportCredentials(NewProxyTLSAuthenticator(
                                    {Cert(server_cert_.cert_pem)}, Pair(client_)))});
  auto resp = CreateSession(conn, "x");
  closer.join();
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("tls: handshake failed"), std::string::npos)
      << resp.error().Message();
  EXPECT_EQ(rpcstatus::CodeOf(resp.error()), rpcstatus::Code::kUnavailable);

  // A server that never answers: the call's context ends the handshake.
  std::thread silent([&] {
    auto s = (*l)->Accept(ctx::Background());
    if (!s) return;
    uint8_t b[4096];
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(20));
    while (true) {
      auto n = (*s)->Read(c, b);
      if (!n || *n == 0) break;
    }
  });
  {
    ClientConn hang((*l)->Addr(), {WithTransportCredentials(NewProxyTLSAuthenticator(
                                      {Cert(server_cert_.cert_pem)}, Pair(client_)))});
    tunnel::CreateSessionRequest req;
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(300));
    auto r = Unary<tunnel::CreateSessionResponse>(
        hang, c, [&](auto& ch, grpc::ClientContext* rpc, tunnel::CreateSessionResponse* out) {
          return tunnel::RDPTunnel::NewStub(ch)->CreateSession(rpc, req, out);
        });
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("context deadline exceeded"), std::string::npos)
        << r.error().Message();
  }
  silent.join();
  (*l)->Close();
  l->reset();
  // The server's connection threads end with their peers.
  EXPECT_TRUE(vdktest::SettlesAtMost("sockets", OpenSockets, before));
}

// Holds every call until released, counting the calls it holds.
class HoldingService : public tunnel::RDPTunnel::Service {
 public:
  grpc::Status CreateSession(grpc::ServerContext* call, const tunnel::CreateSessionRequest*,
                             tunnel::CreateSessionResponse*) override {
    Server::CallSlot slot = server ? server->AdmitCall(*call) : std::make_shared<int>(0);
    if (!slot)
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(kTooManyCalls));
    {
      std::lock_guard lk(mu_);
      ++held_;
      cv_.notify_all();
    }
    (void)release.Wait(ctx::Background());
    std::lock_guard lk(mu_);
    --held_;
    return grpc::Status::OK;
  }
  // Waits until n calls are held; false after 30 s.
  bool Holding(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return held_ == n; });
  }
  conc::Event release;
  Server* server = nullptr;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
};

// Clients cannot make the server hold threads without end: one
// connection's calls beyond its share end at once, calls beyond the
// library's threads end at once with RESOURCE_EXHAUSTED, connections
// beyond the limit are closed at once, and the server serves again as soon
// as what it holds is let go. A share that would let one connection take
// every thread is refused.
TEST(ServerLimitsTest, CallsAndConnectionsBeyondTheLimitsAreRefusedAndServingGoesOn) {
  HoldingService service;
  for (auto [threads, streams] : {std::pair{4, 3}, std::pair{4, 0}, std::pair{64, 64}}) {
    ServerOptions opts;
    opts.MaxCallThreads = threads;
    opts.MaxStreamsPerConnection = streams;
    auto refused = Server::New({&service}, std::move(opts));
    EXPECT_FALSE(refused) << threads << " threads, " << streams << " calls per connection";
  }
  ServerOptions opts;
  opts.MaxConnections = 3;
  opts.MaxCallThreads = 6;
  opts.MaxStreamsPerConnection = 2;
  auto server = Server::New({&service}, std::move(opts));
  ASSERT_TRUE(server) << server.error().Message();
  service.server = server->get();
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string addr = (*l)->Addr();
  std::thread serving([&] { (void)(*server)->Serve(ctx::Background(), **l); });

  // With six threads, five calls are held and a sixth has none; a
  // connection holding two has its third refused while threads are free.
  ClientConn conn(addr, {});
  ClientConn second(addr, {});
  ClientConn third(addr, {});
  ClientConn* on[] = {&conn, &conn, &second, &second, &third};
  std::vector<std::thread> held;
  std::vector<errors::Result<tunnel::CreateSessionResponse>> results(
      5, errors::Fail(errors::New("not run")));
  for (int i = 0; i < 5; i++) {
    held.emplace_back([&, i] { results[i] = CreateSession(*on[i], "held"); });
    ASSERT_TRUE(service.Holding(i + 1)) << "call " << i << " never reached the handler";
    if (i == 1) {
      auto refused = CreateSession(conn, "beyond the connection's share");
      ASSERT_FALSE(refused);
      EXPECT_EQ(rpcstatus::CodeOf(refused.error()), rpcstatus::Code::kResourceExhausted);
      EXPECT_NE(refused.error().Message().find(kTooManyCalls), std::string::npos)
          << refused.error().Message();
    }
  }
  auto refused = CreateSession(third, "one too many");
  ASSERT_FALSE(refused);
  EXPECT_EQ(rpcstatus::CodeOf(refused.error()), rpcstatus::Code::kResourceExhausted)
      << refused.error().Message();

  // Three connections are served, a fourth is closed unread.
  const int fourth = vdktest::ConnectTCP(addr);
  ASSERT_GE(fourth, 0);
  pollfd p{fourth, POLLIN, 0};
  char b;
  EXPECT_EQ(::poll(&p, 1, 30'000), 1);
  EXPECT_EQ(::read(fourth, &b, 1), 0) << "the connection beyond the limit is closed unread";
  ::close(fourth);

  service.release.Fire();
  for (auto& t : held) t.join();
  for (auto& r : results) EXPECT_TRUE(r) << r.error().Message();
  second.Close();
  // Once the server has seen the second connection go (its relay ends
  // when the library gets round to it, later on a loaded machine), a new
  // one is served again.
  bool served = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!served && std::chrono::steady_clock::now() < until) {
    ClientConn again(addr, {});
    served = CreateSession(again, "after").has_value();
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(CreateSession(conn, "still served"));
  (*server)->Shutdown();
  serving.join();
  service.server = nullptr;
}

// The message library's report of a message it cannot decode is a debug
// record of ours, not a line on standard error per message.
TEST(ServerLogTest, AMessageTheLibraryRefusesIsADebugRecordNotAStandardErrorLine) {
  struct Recorder final : slog::Handler {
    bool Enabled(slog::Level) const override { return true; }
    errors::Status Handle(const slog::Record& r) override {
      std::lock_guard lk(mu);
      records.emplace_back(r.level, r.message);
      return {};
    }
    std::shared_ptr<slog::Handler> WithAttrs(std::vector<slog::Attr>) override {
      return shared_from_this();
    }
    std::mutex mu;
    std::vector<std::pair<slog::Level, std::string>> records;
  };
  auto recorder = std::make_shared<Recorder>();
  const slog::Logger before = slog::Default();
  slog::SetDefault(slog::Logger(recorder));
  vdktest::TempDir dir;
  const fs::path err_file = dir.Path() / "stderr";
  const int saved = ::dup(STDERR_FILENO);
  const int to = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(to, STDERR_FILENO);
  tunnel::ExecutionRequest m;
  const bool parsed = m.ParseFromString(std::string("\x12\x01\xff", 3));  // text not UTF-8
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(to);
  slog::SetDefault(before);
  EXPECT_FALSE(parsed);
  EXPECT_EQ(vdktest::ReadFile(err_file), "");
  std::lock_guard lk(recorder->mu);
  ASSERT_EQ(recorder->records.size(), 1u);
  EXPECT_EQ(recorder->records[0].first, slog::Level::kDebug);
  EXPECT_NE(recorder->records[0].second.find("invalid UTF-8"), std::string::npos)
      << recorder->records[0].second;
}

// A listener of the user's own services skips other users' connections:
// they are closed before any byte is read, and the next of the user's own
// is what Accept returns.
TEST(ListenTCPTest, SameUserOnlyClosesOtherUsersConnections) {
  if (std::string why = vdktest::CannotRunAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  auto l = ListenTCP("127.0.0.1:0", {.SameUserOnly = true});
  ASSERT_TRUE(l) << l.error().Message();
  const std::string addr = (*l)->Addr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  std::string other_got = "unset";
  std::thread other([&] { other_got = vdktest::OtherUserExchange(port, "hello"); });
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30));
  // The user's own connection comes once the other has been turned away.
  std::thread dial_mine([&] {
    other.join();
    int fd = vdktest::ConnectTCP(addr);
    if (fd >= 0) {
      (void)!::write(fd, "m", 1);
      ::shutdown(fd, SHUT_WR);
      char b;
      (void)!::read(fd, &b, 1);
      ::close(fd);
    }
  });
  auto s = (*l)->Accept(c);
  ASSERT_TRUE(s) << s.error().Message();
  uint8_t b[1];
  auto n = (*s)->Read(c, b);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(b[0], 'm');
  (*s)->Close();
  dial_mine.join();
  EXPECT_EQ(other_got, "");
}

}  // namespace
}  // namespace utils::ugrpc
