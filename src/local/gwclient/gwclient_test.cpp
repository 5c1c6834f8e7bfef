// The gateway client and its SSH transport against a gateway of the test's
// own on loopback (TLS 1.3, client certificates required): scripted
// answers, pins, modes, the capability query, and a relay to a real sshd.
#include "local/gwclient/gwclient.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "gateway.grpc.pb.h"
#include "local/gwclient/pipe.h"
#include "local/sshclient/run_test_util.h"
#include "ssh/client.h"
#include "ssh/keys.h"
#include "testing/fake_gateway.h"
#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "utils/ugrpc/client.h"

namespace local::gwclient {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
namespace ug = utils::ugrpc;

// Checks the gateway client, its in-memory pipe and its SSH transport against a gateway on
// loopback. GatewayTest holds the identities, the scripted answers and the relay flag; a test sets
// script_ and relay_ first and then starts the gateway, because Start passes both to a new
// instance and records the address that Client later uses. Client pins the gateway's own
// certificate unless given others, and collects banners in banners_. The pipe tests need no
// gateway: they run the two ends against each other, with a thread wherever one side has to wait.
std::shared_ptr<X509> Cert(const std::string& pem) {
  auto c = ug::UnmarshalX509Certificate(pem);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

// Even an empty d sets the data field, so the result is a data message without payload and not an
// unset response.
std::string Data(const std::string& d) {
  gateway::SSHStreamResponse r;
  r.mutable_data()->set_data(d);
  return r.SerializeAsString();
}

std::string Banner(const std::string& text) {
  gateway::SSHStreamResponse r;
  r.mutable_bannertext()->set_banner(text);
  return r.SerializeAsString();
}

class GatewayTest : public ::testing::Test {
 protected:
  // Runs after a test that left early through a failed ASSERT as well, so the gateway is stopped
  // in that case too.
  void TearDown() override { Stop(); }

  // A gateway presenting identity (its defaults: TLS 1.3, any client
  // certificate required, the capability service).
  void Start(vdktest::FakeGatewayOptions opts) {
    // The previous gateway is destroyed before the next is built, so the two do not exist side by
    // side.
    gw_.reset();
    gw_ = std::make_unique<vdktest::FakeGateway>(std::move(opts));
    gw_->Relay(relay_);
    gw_->Script(script_);
    ASSERT_NO_FATAL_FAILURE(gw_->Start());
    addr_ = gw_->Addr();
  }
  void Stop() {
    // Null until the first Start. Tests that call Stop themselves reach it again through TearDown.
    if (gw_) gw_->Stop();
  }
  void StartDefault() { ASSERT_NO_FATAL_FAILURE(Start({.identity = gwid_})); }

  std::unique_ptr<GatewayClient> Client(const std::string& mode,
                                        std::vector<std::shared_ptr<X509>> pins = {}) {
    // An empty list selects the default pin, so a test cannot use it to ask for a client without
    // pins.
    if (pins.empty()) pins = {Cert(gwid_.cert_pem)};
    Callbacks cb;
    // The callback holds the fixture's address, so a client must not outlive the test that made
    // it.
    cb.Banner = [this](const std::string& b) -> errors::Status {
      banners_.push_back(b);
      return {};
    };
    auto c =
        New(slog::Default(), addr_, std::move(pins), client_.cert_pem, client_.key_pem, mode, cb);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // One limit of 60 seconds, counted from the fixture's construction, covers every wait on c_ in a
  // test, so a stream end that never comes fails the test instead of hanging it.
  ctx::Context c_ = ctx::WithTimeout(ctx::Background(), seconds(60)).first;
  vdktest::TempDir dir_;
  vdktest::TestCA ca_;
  // Declaration order matters for the identities: gwid_ needs dir_ and client_ needs ca_, so both
  // sources must be constructed first.
  vdktest::CertAndKey gwid_ = vdktest::OpensslSelfSigned(dir_.Path(), "gateway.test");
  vdktest::CertAndKey client_ = ca_.IssueClient("vdk client");
  // The gateway's answers, from their wire forms (Data, Banner).
  void ScriptWires(const std::vector<std::string>& wires) {
    // Replaces the script instead of adding to it; a gateway already running keeps the one it was
    // given until the next Start.
    script_.clear();
    for (const std::string& wire : wires) script_.emplace_back().ParseFromString(wire);
  }

  // Set before Start: the gateway's answers and whether it relays.
  std::vector<gateway::SSHStreamResponse> script_;
  bool relay_ = false;
  std::unique_ptr<vdktest::FakeGateway> gw_;
  std::vector<std::string> banners_;
  std::string addr_;
};

TEST_F(GatewayTest, ReadHandsOutOneMessageAtATimeAndBannersGoAside) {
  ScriptWires({Data(std::string(25, 'a')), Data(""), Banner("welcome\n"), Data("xyz")});
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  auto gw = Client("tcp");
  ASSERT_TRUE(gw->ConnectSSH(c_, "hops-text", false));
  // The client refuses this by its own state. The first stream goes on, and the single opening
  // message checked below shows that "again" was not sent.
  EXPECT_EQ(gw->ConnectSSH(c_, "again", false).error(), ErrAlreadyConnected());
  uint8_t buf[10];
  std::vector<size_t> got;
  for (int i = 0; i < 4; ++i) {
    auto n = gw->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    got.push_back(*n);
  }
  // The 25 bytes arrive as 10, 10 and 5, and "xyz" is not joined to the 5 although the buffer has
  // room for it. Neither the empty message nor the banner adds an entry.
  EXPECT_EQ(got, (std::vector<size_t>{10, 10, 5, 3}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "xyz");
  EXPECT_EQ(banners_, std::vector<std::string>{"welcome\n"});
  const auto inits = gw_->Inits();
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].init().req(), "hops-text");
  EXPECT_EQ(inits[0].init().connectiontype(), gateway::SSHStreamInit::TCP);
  EXPECT_EQ(inits[0].init().version(), 1);

  auto w = gw->Write("hello");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 5u);
  // The gateway counts on a thread of its own, so its total is waited for and not read straight
  // after Write.
  EXPECT_TRUE(gw_->WaitTotal(5));
  EXPECT_TRUE(gw->Close());
  // Closing twice is allowed, and the second call has nothing left to do.
  EXPECT_TRUE(gw->Close());
  // After Close the message operations see no stream and say "not connected", while a new connect
  // names the closed state.
  EXPECT_EQ(gw->Send("x").error().Message(), "Gateway client: Send called but not connected!");
  EXPECT_EQ(gw->ConnectSSH(c_, "x", false).error(), ErrAlreadyClosed());
  // All 3 bytes of "xyz" were taken above, so this Read has to call Recv and returns its error
  // behind the reading prefix.
  auto r = gw->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "Error reading from gateway client: Gateway client: Recv called but not connected!");
}

// The copy loop's way: the rest of a message Read began, then whole
// messages, handed over in place and in order, those that have come
// already together (up to kGatherBytes beyond the first); write's failure
// is its own.
TEST_F(GatewayTest, WriteNextToHandsOnTheRestThenWholeMessages) {
  ScriptWires({Data(std::string(25, 'a')), Data(""), Data("xyz"), Data("q")});
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  std::vector<std::vector<std::string>> calls;
  // Counts pieces and not calls, since one call may carry several messages.
  size_t pieces_seen = 0;
  auto keep = [&](std::span<const ssh::ByteView> pieces) -> errors::Status {
    calls.emplace_back();
    for (ssh::ByteView b : pieces) {
      // The bytes are copied because the views hold only during the call: WriteNextTo clears the
      // gathered messages once write returns.
      calls.back().emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    }
    pieces_seen += pieces.size();
    return {};
  };
  auto gw = Client("tcp");
  ASSERT_TRUE(gw->ConnectSSH(c_, "hops-text", false));
  uint8_t buf[10];
  // Takes 10 of the first 25 bytes, which leaves 15 for the first piece handed to keep.
  ASSERT_EQ(gw->Read(buf).value_or(0), 10u);
  while (pieces_seen < 3) ASSERT_TRUE(gw->WriteNextTo(keep));
  // How the messages spread over the calls depends on what has arrived by then, so the calls are
  // flattened and only the order and the piece boundaries are compared. The empty message gives no
  // piece.
  std::vector<std::string> got;
  for (const auto& call : calls) got.insert(got.end(), call.begin(), call.end());
  EXPECT_EQ(got, (std::vector<std::string>{std::string(15, 'a'), "xyz", "q"}));

  auto other = Client("tcp");
  ASSERT_TRUE(other->ConnectSSH(c_, "hops-text", false));
  // A failing write comes back with its own text, without the prefix that receive failures get, so
  // the two can be told apart.
  auto refused = other->WriteNextTo([](std::span<const ssh::ByteView>) -> errors::Status {
    return errors::Fail(errors::New("pipe closed"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "pipe closed");
  EXPECT_TRUE(other->Close());

  EXPECT_TRUE(gw->Close());
  // Every piece has been handed on by now, so this call must receive again and meets the closed
  // client; keep is not called.
  auto r = gw->WriteNextTo(keep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "Error reading from gateway client: Gateway client: Recv called but not connected!");

  // Large messages: a write never holds more than one beyond the limit.
  Stop();
  // Two halves add up to exactly kGatherBytes, at which the gathering stops. A call thus carries
  // one or two of the four messages, depending on arrival, but not three.
  const size_t half = kGatherBytes / 2;
  ScriptWires({Data(std::string(half, '0')), Data(std::string(half, '1')),
               Data(std::string(half, '2')), Data(std::string(half, '3'))});
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  auto big = Client("tcp");
  ASSERT_TRUE(big->ConnectSSH(c_, "hops-text", false));
  calls.clear();
  pieces_seen = 0;
  while (pieces_seen < 4) ASSERT_TRUE(big->WriteNextTo(keep));
  std::string joined;
  for (const auto& call : calls) {
    EXPECT_LE(call.size(), 2u);
    for (const auto& piece : call) joined += piece;
  }
  EXPECT_EQ(joined, std::string(half, '0') + std::string(half, '1') + std::string(half, '2') +
                        std::string(half, '3'));
  EXPECT_TRUE(big->Close());
}

// A banner behind data that has come is shown only once that data is
// handed on, and the data behind it follows.
TEST_F(GatewayTest, WriteNextToKeepsABannerBehindTheDataBeforeIt) {
  ScriptWires({Data("before"), Banner("notice\n"), Data("after")});
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  auto gw = Client("tcp");
  ASSERT_TRUE(gw->ConnectSSH(c_, "hops-text", false));
  std::vector<std::pair<std::string, size_t>> writes;  // bytes, banners shown by then
  auto keep = [&](std::span<const ssh::ByteView> pieces) -> errors::Status {
    std::string bytes;
    for (ssh::ByteView b : pieces) bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    // Recording the banner count at the moment of each write ties the banner's place to the data
    // around it.
    writes.emplace_back(bytes, banners_.size());
    return {};
  };
  // Ends on the content and not on a number of writes, so a wrong split is reported by the size
  // check below instead of ending the loop early.
  while (writes.empty() || writes.back().first.find("after") == std::string::npos) {
    ASSERT_TRUE(gw->WriteNextTo(keep));
  }
  // The banner must end the gathering even when "after" has already come. If it were skipped over,
  // a single write could carry "beforeafter" and show the two joined.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], (std::pair<std::string, size_t>{"before", 0}));
  EXPECT_EQ(writes[1], (std::pair<std::string, size_t>{"after", 1}));
  EXPECT_EQ(banners_, std::vector<std::string>{"notice\n"});
  EXPECT_TRUE(gw->Close());
}

TEST_F(GatewayTest, ModesPinsAndCapabilities) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  // A well-formed certificate that the running gateway does not present, for the case where the
  // pin must fail.
  vdktest::CertAndKey other = vdktest::OpensslSelfSigned(dir_.Path(), "other.test");
  // Empty pins mean the gateway's own certificate. A non-empty want is looked for within the error
  // text, and type is compared only when the connect is to succeed.
  struct Case {
    const char* name;
    std::string mode;
    bool vaulted;
    bool vaulted_ok;
    std::vector<std::shared_ptr<X509>> pins;
    std::string want;  // "" connects
    int type = 0;
  } cases[] = {
      {"ssh", "ssh", false, false, {}, "", gateway::SSHStreamInit::SSH},
      {"forward", "forward", false, false, {}, "", gateway::SSHStreamInit::Forward},
      {"command",
       "command",
       false,
       false,
       {},
       "Gateway client is in command mode, but is attempting to make an SSH connection"},
      {"empty mode",
       "",
       false,
       false,
       {},
       "unrecognized gateway connection type ''. you may have to upgrade your client."},
      {"unpinned",
       "ssh",
       false,
       false,
       {Cert(other.cert_pem)},
       "No matching HostCertificate found"},
      {"vaulted, flag false",
       "ssh",
       true,
       false,
       {},
       ErrNoGatewayVaultedSSHPasswordSupport().Message()},
      {"vaulted, flag true", "ssh", true, true, {}, ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Switched on the running gateway, which serves all the cases. Only the vaulted cases query
    // it, since connectCommon returns earlier for the others.
    gw_->VaultedSSH(tc.vaulted_ok);
    // The opening messages add up over the cases, so the count from before the connect is needed
    // to wait for this case's own stream; without that wait, back() could still be the previous
    // one.
    const size_t before = gw_->Inits().size();
    auto gw = Client(tc.mode, tc.pins);
    auto s = gw->ConnectSSH(c_, "h", tc.vaulted);
    if (tc.want.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      ASSERT_TRUE(gw->Write("x"));
      ASSERT_TRUE(gw_->WaitTotal(gw_->Total()));
      ASSERT_TRUE(gw_->WaitStreams(before + 1));
      EXPECT_EQ(gw_->Inits().back().init().connectiontype(), tc.type);
    } else {
      ASSERT_FALSE(s);
      // Searched for and not compared whole, because an error from inside the handshake can carry
      // text from the layers above the pin check.
      EXPECT_NE(s.error().Message().find(tc.want), std::string::npos) << s.error().Message();
    }
    EXPECT_TRUE(gw->Close());
  }
}

TEST_F(GatewayTest, RefusedGateways) {
  // Issued by the test CA, unlike the self-signed gwid_, so there is an issuer certificate to send
  // along as the second entry.
  vdktest::CertAndKey issued = ca_.IssueServer({"gateway.test"});
  struct Case {
    const char* name;
    vdktest::CertAndKey presented;
    uint16_t max_version;
    std::string pin, want;
    bool vaulted;
    bool capabilities = true;
  } cases[] = {
      {"an intermediate added",
       {issued.cert_pem + ca_.CertPEM(), issued.key_pem},
       0,
       issued.cert_pem,
       "expected a single host certificate, received 2",
       false},
      {"TLS 1.2 only", gwid_, ug::kVersionTLS12, gwid_.cert_pem,
       "Gateway client connect error: ", false},
      {"no capability service", gwid_, 0, gwid_.cert_pem,
       ErrNoGatewayVaultedSSHPasswordSupport().Message(), true, false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    vdktest::FakeGatewayOptions opts{.identity = tc.presented, .capabilities = tc.capabilities};
    // Zero keeps the gateway's default versions. A maximum of TLS 1.2 needs the minimum lowered as
    // well, since the default minimum of 1.3 would leave no version to offer.
    if (tc.max_version != 0) {
      opts.min_version = 0;
      opts.max_version = tc.max_version;
    }
    ASSERT_NO_FATAL_FAILURE(Start(opts));
    // In each case the pin equals the leaf certificate presented, so the refusal must come from
    // the reason the case names and not from a mismatch.
    auto gw = Client("ssh", {Cert(tc.pin)});
    auto s = gw->ConnectSSH(c_, "h", tc.vaulted);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Message().find(tc.want), std::string::npos) << s.error().Message();
    if (tc.vaulted) {
      // The Unimplemented answer must turn into the sentinel itself, which callers can test for,
      // and not merely into an error with similar text.
      EXPECT_TRUE(errors::Is(s.error(), ErrNoGatewayVaultedSSHPasswordSupport()));
    }
    EXPECT_TRUE(gw->Close());
    Stop();
  }
}

// A gathered write: reads take across its pieces, in order, and the write
// returns only once everything is taken.
TEST(PipeTest, GatheredWriteIsReadAcrossItsPieces) {
  auto [a, b] = NewPipe();
  auto c = ctx::Background();
  // p2 is empty on purpose: a piece without bytes must neither end a read nor stall the write. The
  // pieces hold 3 + 0 + 10 + 2 = 15 bytes, the bound of the loop below.
  const std::string p1 = "abc", p2, p3(10, 'x'), p4 = "yz";
  std::atomic<bool> returned{false};
  // The thread gets its own copy of the pipe end; the payload strings are captured by reference
  // and stay valid because the thread is joined before they go.
  std::thread writer([&, a = a] {
    auto v = [](const std::string& s) {
      return ssh::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    const ssh::ByteView pieces[] = {v(p1), v(p2), v(p3), v(p4)};
    EXPECT_TRUE(a->WriteV(c, pieces));
    returned = true;
  });
  std::string got;
  uint8_t buf[6];
  while (got.size() < 15) {
    // Fewer than 15 bytes have been taken whenever this runs, so the writer must still be inside
    // WriteV.
    EXPECT_FALSE(returned);
    auto n = b->Read(c, buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  writer.join();
  EXPECT_EQ(got, "abc" + std::string(10, 'x') + "yz");
}

TEST(PipeTest, UnbufferedBothWaysAndClosingEndsBoth) {
  auto [a, b] = NewPipe();
  auto c = ctx::Background();
  std::thread writer([&, a = a] {
    const std::string msg(100, 'p');
    EXPECT_TRUE(a->Write(c, ssh::ByteView(reinterpret_cast<const uint8_t*>(msg.data()), 100)));
  });
  uint8_t buf[64];
  size_t total = 0;
  // One read takes at most 64 bytes, so the write of 100 needs at least two of them before it can
  // return.
  while (total < 100) {
    auto n = b->Read(c, buf);
    ASSERT_TRUE(n && *n > 0);
    total += *n;
  }
  writer.join();
  // Closing one end shows differently on each side: the other end reads zero bytes, the normal
  // end, and fails to write, while a read on the closed end itself is an error.
  b->Close();
  auto n = a->Read(c, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(a->Write(c, ssh::ByteView(buf, 1)));
  EXPECT_FALSE(b->Read(c, buf));
  auto [ended, cancel] = ctx::WithCancel(c);
  cancel();
  // A fresh pipe, because the first is closed and would end the read by itself. Nothing is written
  // here, so the ended context is what must return it.
  auto [x, y] = NewPipe();
  EXPECT_EQ(x->Read(ended, buf).error(), ended.Err());
}

// The second end's writes into a buffer: they return before anything is
// read while they fit, a read takes across them, a write larger than the
// room left waits for reads, and what is buffered is still read after the
// writer's close, before the end. A reader's close fails a waiting writer.
TEST(PipeTest, BufferedWritesReturnAtOnceAndReadsRunAcrossThem) {
  // Three packets of 32820 bytes take 98460 of the 100000 and so return at once. The 1540 bytes
  // left are too few for the 40000 that follow.
  constexpr size_t kBuffer = 100000;
  auto c = ctx::Background();
  auto v = [](const std::string& s) {
    return ssh::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  {
    auto [a, b] = NewPipe(kBuffer);
    // A packet of 32 KiB of data with its header and MAC, three times.
    std::string sent;
    for (char fill : {'x', 'y', 'z'}) {
      const std::string packet(32820, fill);
      ASSERT_TRUE(b->Write(c, v(packet)));
      sent += packet;
    }
    // Nothing read yet; the next write does not fit and waits.
    const std::string more(40000, 'm');
    sent += more;
    std::atomic<bool> returned{false};
    std::thread writer([&, b = b] {
      EXPECT_TRUE(b->Write(c, v(more)));
      returned = true;
      // Closes as soon as the last write returns, when its tail can still be buffered. The reader
      // must nevertheless get all 138460 bytes before it sees the end.
      b->Close();
    });
    // Gives a write that wrongly returns early the time to do so. A correct one waits however long
    // this takes, since nothing has been read yet, so a slow machine cannot fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned);
    std::vector<size_t> sizes;
    std::string got;
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto n = a->Read(c, buf);
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      sizes.push_back(*n);
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    writer.join();
    // Compared inside EXPECT_TRUE so that a mismatch prints the two lengths and not both strings
    // in full.
    EXPECT_TRUE(got == sent) << got.size() << " bytes read of " << sent.size();
    ASSERT_GE(sizes.size(), 3u);
    // The first three reads ask for 98304 bytes and 98460 were buffered beforehand, so each must
    // be full whatever the writer does meanwhile. Each packet is 52 bytes longer than the read
    // buffer, so full reads have to run across packets.
    EXPECT_EQ(sizes[0], 32768u);
    EXPECT_EQ(sizes[1], 32768u);
    EXPECT_EQ(sizes[2], 32768u);
  }
  {
    auto [a, b] = NewPipe(10);
    std::thread closer([a = a] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      a->Close();
    });
    // At most 10 of the 100 bytes fit and nobody reads, so the close is what ends this write, and
    // it must end in failure.
    EXPECT_FALSE(b->Write(c, v(std::string(100, 'w'))));
    closer.join();
  }
}

// The transport: messages of at most the connector's buffer; each end of
// the stream (the SSH side, the gateway, the context) fires done.
TEST_F(GatewayTest, TransportChunksAndEveryEndFiresDone) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  {
    auto t = NewGatewayTransport(Client("ssh"), "h", nullptr, std::nullopt);
    EXPECT_TRUE(t->HostVerified());
    ASSERT_TRUE(t->Connect(c_));
    const std::string big(100000, 'b');
    ASSERT_TRUE(
        t->Conn()->Write(c_, ssh::ByteView(reinterpret_cast<const uint8_t*>(big.data()), 100000)));
    ASSERT_TRUE(gw_->WaitTotal(100000));
    // With at most 32768 bytes to a message, 100000 bytes need at least four. Only the upper bound
    // is checked, since the exact split depends on timing.
    for (size_t s : gw_->Sizes()) EXPECT_LE(s, kConnectorBuffer);
    // The SSH side ends first.
    t->Conn()->Close();
    // Done has to fire from the close of the SSH side alone, as the transport's own Close comes
    // only afterwards.
    EXPECT_TRUE(t->Done()->Wait(c_));
    EXPECT_TRUE(t->Close());
  }
  {
    // The gateway ends the stream: the error stays in Err.
    script_.clear();
    auto t = NewGatewayTransport(Client("ssh"), "h", nullptr, std::nullopt);
    ASSERT_TRUE(t->Connect(c_));
    // Stopping the gateway ends the stream from the far side, which has to fire Done and leave an
    // error; the next block therefore needs a gateway started anew.
    Stop();
    EXPECT_TRUE(t->Done()->Wait(c_));
    EXPECT_FALSE(t->Err().IsNil());
    (void)t->Close();
  }
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  {
    // A child of c_ is cancelled, so that c_ itself can still bound the wait for Done.
    auto [c, cancel] = ctx::WithCancel(c_);
    auto t = NewGatewayTransport(Client("ssh"), "h", nullptr, std::nullopt);
    ASSERT_TRUE(t->Connect(c));
    cancel();
    EXPECT_TRUE(t->Done()->Wait(c_));
    // The caller's own cancellation counts as an ordinary end, so Err stays nil here, unlike when
    // the gateway goes away.
    EXPECT_TRUE(t->Err().IsNil()) << t->Err().Message();
    EXPECT_TRUE(t->Close());
  }
  {
    // A failed connect leaves done open; Close still closes.
    auto t = NewGatewayTransport(Client("command"), "h", nullptr, std::nullopt);
    // The gateway is running; the connect fails because the client's command mode does not allow
    // an SSH stream. The transport puts its own prefix before that error.
    auto s = t->Connect(c_);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Message().starts_with("gateway transport: Error connecting to gateway: "))
        << s.error().Message();
    EXPECT_FALSE(t->Done()->Fired());
    EXPECT_TRUE(t->Close());
  }
}

// SSH through the gateway to a real sshd: a command's output and status.
TEST_F(GatewayTest, SSHOverTheTransportToARealServer) {
  if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
  vdktest::SshdServer sshd;
  ASSERT_NO_FATAL_FAILURE(sshd.Start());
  relay_ = true;
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  // A relaying test gateway takes the hops text as the address to dial, so the sshd's host and
  // port stand where the hops would be.
  auto t = NewGatewayTransport(Client("ssh"), "127.0.0.1:" + std::to_string(sshd.Port()), nullptr,
                               std::nullopt);
  ASSERT_TRUE(t->Connect(c_));
  auto key = ssh::ParsePrivateKey(vdktest::ReadFile(sshd.ClientKeyPath()));
  ASSERT_TRUE(key);
  ssh::ClientConfig cfg;
  cfg.HostKeyCallback = [](const ssh::PublicKey&) -> errors::Status { return {}; };
  ssh::ClientAuthConfig auth;
  auth.User = sshd.User();
  auth.Signers = {*key};
  auto client = ssh::Client::Dial(c_, t->Conn(), cfg, auth, {});
  ASSERT_TRUE(client) << client.error().Message();
  // The 3000000 bytes are produced and counted on the server, so only the short count travels back
  // through the gateway.
  EXPECT_EQ(sshclient::testutil::RunOverSession(c_, **client, "head -c 3000000 /dev/zero | wc -c"),
            "3000000\n");
  (*client)->Close();
  // Closing the SSH client must end the transport's stream as well, so Done fires before the
  // transport is closed.
  EXPECT_TRUE(t->Done()->Wait(c_));
  EXPECT_TRUE(t->Close());
}

}  // namespace
}  // namespace local::gwclient
