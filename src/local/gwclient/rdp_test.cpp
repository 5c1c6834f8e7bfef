// The gateway client's RDP stream against the test gateway on loopback:
// the handshake (credential questions through the process's Activities, the
// launch certificate, its failures and time limit), the data phase with the
// gateway's certificate questions answered inside Recv, and sends from two
// threads arriving as whole messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "conc/event.h"
#include "gateway.pb.h"
#include "keyutil/keyutil.h"
#include "local/gwclient/internal.h"
#include "local/uamutil/scripted_activities_test_util.h"
#include "ossl/ossl.h"
#include "slog/capture.h"
#include "testing/fake_gateway.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "vdk/interaction/noninteractive.h"

namespace local::gwclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using vdktest::RDPSession;
namespace ug = utils::ugrpc;
namespace ts = local::uamutil::testsupport;
using Req = gateway::RDPStreamRequest;

// Shortens the handshake's limit for one test.
class ScopedHandshakeLimit {
 public:
  // The initialiser reads the limit in force before the body replaces it, so old_ holds the
  // earlier value and not the new one.
  explicit ScopedHandshakeLimit(milliseconds limit) : old_(detail::RDPHandshakeLimit()) {
    detail::SetRDPHandshakeLimitForTest(limit);
  }
  // The limit lives outside this object and would carry over into later tests. The destructor also
  // runs when a failed ASSERT returns early from the test body.
  ~ScopedHandshakeLimit() { detail::SetRDPHandshakeLimitForTest(old_); }

 private:
  milliseconds old_;
};

// Runs a client against one scripted gateway at a time. Start must come before Client, Sent and
// RDPRequests, because they go through gw_, which is null until then.
class RDPTest : public ::testing::Test {
 protected:
  // Also called by hand between the cases of a table test, so that each case begins with no
  // recorded questions.
  void SetUp() override {
    activities_ = std::make_shared<ts::ScriptedActivities>();
    scoped_ = std::make_unique<ts::ScopedActivities>(activities_);
  }
  void TearDown() override {
    if (gw_) gw_->Stop();
  }

  void Start(vdktest::FakeGateway::RDPScript script, bool capabilities = true) {
    gw_ = std::make_unique<vdktest::FakeGateway>(
        vdktest::FakeGatewayOptions{.identity = gwid_, .capabilities = capabilities});
    // The script is in place before the gateway starts, so even the first stream finds it.
    gw_->ScriptRDP(std::move(script));
    ASSERT_NO_FATAL_FAILURE(gw_->Start());
  }

  // Pins the gateway's own certificate unless another PEM is given, which is how a test gets a
  // client that refuses the gateway. If New fails, the failure is recorded and the result is null.
  std::unique_ptr<GatewayClient> Client(const std::string& pin_pem = "") {
    auto pin = ug::UnmarshalX509Certificate(pin_pem.empty() ? gwid_.cert_pem : pin_pem);
    EXPECT_TRUE(pin);
    auto c = New(slog::Logger(capture_), gw_->Addr(), {*pin}, client_.cert_pem, client_.key_pem,
                 "forward", {});
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // The requests of one kind the gateway read.
  std::vector<Req> Sent(Req::RespCase kind) const {
    // Keeps the order of RDPRequests, so tests can compare the result by index.
    std::vector<Req> out;
    for (auto& r : gw_->RDPRequests()) {
      if (r.resp_case() == kind) out.push_back(r);
    }
    return out;
  }

  bool Logged(const std::string& message) const {
    auto records = capture_->Records();
    return std::any_of(records.begin(), records.end(),
                       [&](const slog::Record& r) { return r.message == message; });
  }

  // The 60 seconds count from the fixture's construction and are shared by all connects of one
  // test. The cancel function is dropped, so only the deadline ends this context.
  ctx::Context c_ = ctx::WithTimeout(ctx::Background(), seconds(60)).first;
  // Members are initialised in the order of declaration: dir_ and ca_ must stay above the
  // certificates made from them.
  vdktest::TempDir dir_;
  vdktest::TestCA ca_;
  vdktest::CertAndKey gwid_ = vdktest::OpensslSelfSigned(dir_.Path(), "gateway.test");
  vdktest::CertAndKey client_ = ca_.IssueClient("vdk client");
  vdktest::CertAndKey launch_ = ca_.IssueServer({"viewer.test"});
  std::shared_ptr<slog::CaptureHandler> capture_ = std::make_shared<slog::CaptureHandler>();
  std::shared_ptr<ts::ScriptedActivities> activities_;
  std::unique_ptr<ts::ScopedActivities> scoped_;
  std::unique_ptr<vdktest::FakeGateway> gw_;
};

TEST_F(RDPTest, HandshakeWithoutQuestionsThenDataAndCertificateQuestions) {
  const vdktest::CertAndKey target = ca_.IssueServer({"rdp.example.test", "alt.test", "10.1.2.3"});
  Start([&](RDPSession& s) {
    Req init;
    // The script acts only once the client's first request has arrived. The messages that follow
    // are written without waiting for the client.
    if (!s.Read(&init)) return;
    // Before the launch message these are ignored and go unanswered.
    s.Write(vdktest::RDPData("early"));
    // Id 3 must never be answered. The check below finds a single answer, and it carries id 7 from
    // the question sent after the launch message.
    s.Write(vdktest::RDPVerify(target.cert_pem, 3));
    s.Write(vdktest::RDPLaunch(launch_.cert_pem));
    s.Write(vdktest::RDPVerify(target.cert_pem, 7));
    s.Write(gateway::RDPStreamResponse());  // no member: skipped
    s.Write(vdktest::RDPData("hello"));
    s.Echo();
  });
  auto gw = Client();
  // The length is given because the text holds a NUL byte: 3 + 1 + 4 = 8 bytes. Without it the
  // string would end after "hop", and the test could not show that the hops pass through as binary
  // data.
  auto r = gw->ConnectRDP(c_, std::string("hop\0list", 8), false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->PromptedCreds);
  EXPECT_EQ(r->Username, "");
  EXPECT_EQ(r->Password, "");
  // Compares the certificates' raw bytes, so differences in PEM layout would not matter.
  EXPECT_EQ(r->PublicCert.Raw(), keyutil::UnmarshalX509Certificate(launch_.cert_pem)->Raw());
  // A client carries one connection: a second connect is refused even when it asks for the other
  // kind of stream.
  EXPECT_EQ(gw->ConnectSSH(c_, "x", false).error(), ErrAlreadyConnected());
  EXPECT_TRUE(activities_->ADQuestions().empty());

  // This one call works through question 7 and the empty message before it returns the first
  // payload.
  auto got = gw->Recv();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "hello");
  // The echo also shows that the gateway has read the answer to question 7, which went out earlier
  // on the same stream. The checks of Sent below therefore need no wait.
  ASSERT_TRUE(gw->Send("ping"));
  got = gw->Recv();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "ping");

  auto inits = Sent(Req::kInit);
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].init().encryptedhops(), std::string("hop\0list", 8));
  auto answers = Sent(Req::kVerifyTargetX509Response);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].verify_target_x509_response().id(), 7);
  EXPECT_TRUE(answers[0].verify_target_x509_response().trusted());

  const std::string fingerprint =
      ossl::Sha256Hex(keyutil::UnmarshalX509Certificate(target.cert_pem)->Raw());
  std::string upper = fingerprint;
  // The log text carries the fingerprint in upper case, while the hex from Sha256Hex is brought to
  // that form here.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(
      Logged("RDP Server Certificate\n Issuer: vdktest CA\n DNS Names: [rdp.example.test "
             "alt.test]\n Fingerprint: sha256:" +
             upper + "\n"));
  for (const char* m :
       {"done receiving messages from rdp handshake", "Ignoring unknown message from gateway",
        "unknown RDPStreamResponse message received",
        "Received unknown message type. You may need to update your client"}) {
    EXPECT_TRUE(Logged(m)) << m;
  }
  EXPECT_TRUE(gw->Close());
}

TEST_F(RDPTest, CredentialQuestionsAndHandshakeFailures) {
  // Each case: the gateway's questions (a request per list) before the
  // launch text, the user's answers, and what ConnectRDP gives.
  using vdk::interaction::ADCredentials;
  // The trailing members have defaults, so a case that expects an error and no credentials can
  // stop after want_err.
  struct Case {
    const char* name;
    // The outer list has one entry per request and the inner one holds the identities offered. An
    // empty inner list is still sent, but it ends the script.
    std::vector<std::vector<std::string>> questions;
    std::vector<ADCredentials> answers;
    std::string launch;  // empty: the test's launch certificate
    std::string want_err;
    std::string want_user{};
    // Counts the answers the gateway must have read, not those accepted: the case with the empty
    // user name expects 1, because the answer goes out before ConnectRDP refuses it.
    size_t want_creds = 0;
    bool end_early = false;  // the gateway ends the stream after its questions
  } cases[] = {
      {"two questions keep the second answer",
       {{"alice", "bob"}, {"carol"}},
       {{{}, "bob", "pw1"}, {{}, "carol", "pw2"}},
       "",
       "",
       "carol",
       2},
      {"an empty user name is sent, then refused",
       {{"alice"}},
       {{{}, "", "pw"}},
       "",
       "no username provided for rdp target",
       "",
       1},
      {"no identities",
       {{}},
       {},
       "",
       "RDP handshake failed: Your user is not assigned any valid Active Directory identities "
       "for this server in YBX"},
      {"the user cannot be asked",
       {{"alice"}},
       {{vdk::interaction::ErrNonInteractiveMode(), "", ""}},
       "",
       "RDP handshake failed: non-interactive mode"},
      {"a launch text without a certificate",
       {},
       {},
       "not a certificate",
       "RDP handshake failed: could not digest public certificate given by gateway: "},
      {"the gateway ends the stream", {}, {}, "", "RDP handshake failed: EOF", "", 0, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    activities_->ad_answers = tc.answers;
    const std::string launch = tc.launch.empty() ? launch_.cert_pem : tc.launch;
    Start([&](RDPSession& s) {
      Req req;
      if (!s.Read(&req)) return;
      for (const auto& q : tc.questions) {
        s.Write(vdktest::RDPCredentialRequest(q));
        // No answer follows an empty list, so the script does not wait for one.
        if (q.empty() || !s.Read(&req)) return;
      }
      if (tc.end_early) return;
      s.Write(vdktest::RDPLaunch(launch));
      s.Echo();
    });
    auto gw = Client();
    auto r = gw->ConnectRDP(c_, "hops", false);
    if (tc.want_err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(r->PromptedCreds);
      EXPECT_EQ(r->Username, tc.want_user);
    } else {
      ASSERT_FALSE(r);
      // Only the start is compared, since a message may go on with the text of an inner error, as
      // for the launch text that is no certificate.
      EXPECT_TRUE(r.error().Message().starts_with(tc.want_err)) << r.error().Message();
      // After a failed handshake the client does not count as connected, so Send is refused.
      EXPECT_EQ(gw->Send("x").error().Message(), "Gateway client: Send called but not connected!");
    }
    auto creds = Sent(Req::kCreds);
    ASSERT_EQ(creds.size(), tc.want_creds);
    // Each answer must reach the gateway unchanged and in order. With two questions, bob's goes
    // out first, although ConnectRDP returns only carol's.
    for (size_t i = 0; i < creds.size(); ++i) {
      EXPECT_EQ(creds[i].creds().adidentity(), tc.answers[i].Username);
      EXPECT_EQ(creds[i].creds().password(), tc.answers[i].Password);
    }
    // The bool counts as 1 when the last list is empty, because the user is not asked then. "no
    // identities" gives 1 - 1 = 0 and "two questions" gives 2 - 0 = 2. The first empty() keeps
    // back() from being called on a case without questions. The user who cannot be asked still
    // counts as 1, though no credentials are sent.
    EXPECT_EQ(activities_->ADQuestions().size(),
              tc.questions.size() - (!tc.questions.empty() && tc.questions.back().empty()));
    (void)gw->Close();
    // The script refers to tc and launch, so the gateway stops before this round's variables go
    // away.
    gw_->Stop();
    // The old scope has to end before SetUp makes the next. Otherwise the assignment there would
    // build the new one first and destroy the old one after it.
    scoped_.reset();
    SetUp();
  }
  // The sentinels stay reachable through the wrapping.
  activities_->ad_answers = {{{}, "", "pw"}};
  Start([&](RDPSession& s) {
    Req req;
    s.Read(&req);
    s.Write(vdktest::RDPCredentialRequest({}));
    // Keeps the session open while the client deals with the empty list, so the stream's end
    // cannot be what fails the handshake.
    s.Read(&req);
  });
  auto r = Client()->ConnectRDP(c_, "hops", false);
  ASSERT_FALSE(r);
  // The message begins with "RDP handshake failed", so comparing with == would not do here; Is
  // looks through the wrapping.
  EXPECT_TRUE(errors::Is(r.error(), ErrUserHasNoADIdentities()));
}

TEST_F(RDPTest, TheHandshakeLimitCoversTheUsersAnswerAndASilentGateway) {
  // Stays in force for both rounds and is undone when the test returns.
  ScopedHandshakeLimit limit(milliseconds(300));
  for (bool ask : {true, false}) {
    SCOPED_TRACE(ask ? "the user does not answer" : "the gateway says nothing");
    activities_->never_answer_ad = true;
    Start([&](RDPSession& s) {
      Req req;
      s.Read(&req);
      if (ask) s.Write(vdktest::RDPCredentialRequest({"alice", "bob"}));
      // No launch message is ever sent. The script only reads until the client gives up the
      // stream, so the limit is what ends the handshake.
      while (s.Read(&req)) {
      }
    });
    auto gw = Client();
    auto r = gw->ConnectRDP(c_, "hops", false);
    ASSERT_FALSE(r);
    // Both rounds give the same text, even the one in which no credentials were asked for.
    EXPECT_EQ(r.error().Message(), "Request for user credentials timed out");
    EXPECT_TRUE(Sent(Req::kCreds).empty());
    (void)gw->Close();
    gw_->Stop();
  }
}

TEST_F(RDPTest, ConnectionRefusals) {
  // The gateway goes on presenting gwid_, so a client that pins this certificate finds no match.
  vdktest::CertAndKey other = vdktest::OpensslSelfSigned(dir_.Path(), "other.test");
  ASSERT_NO_FATAL_FAILURE(Start({}));
  auto r = Client(other.cert_pem)->ConnectRDP(c_, "hops", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("gateway client connection error: "))
      << r.error().Message();
  EXPECT_NE(r.error().Message().find("No matching HostCertificate found"), std::string::npos);

  const std::string vaulted_text = ErrNoGatewayVaultedRDPPasswordSupport().Message();
  r = Client()->ConnectRDP(c_, "hops", true);
  // Compared directly: this refusal comes back as the sentinel itself, without a handshake prefix.
  EXPECT_EQ(r.error(), ErrNoGatewayVaultedRDPPasswordSupport());
  // Switches the running gateway. The same call from a new client now succeeds, which ties the
  // refusal above to this setting alone.
  gw_->VaultedRDP(true);
  r = Client()->ConnectRDP(c_, "hops", true);
  EXPECT_TRUE(r) << r.error().Message();
  gw_->Stop();
  ASSERT_NO_FATAL_FAILURE(Start({}, false));
  r = Client()->ConnectRDP(c_, "hops", true);
  EXPECT_EQ(r.error(), ErrNoGatewayVaultedRDPPasswordSupport());
  // The refusal comes before the stream's first message, so this gateway has read no RDP request.
  EXPECT_TRUE(gw_->RDPRequests().empty());
}

TEST_F(RDPTest, AnUnreadableTargetCertificateEndsRecvUnanswered) {
  Start([&](RDPSession& s) {
    Req req;
    s.Read(&req);
    s.Write(vdktest::RDPLaunch(launch_.cert_pem));
    // The PEM markers are present, but what they enclose does not parse as a certificate.
    s.Write(
        vdktest::RDPVerify("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 9));
    while (s.Read(&req)) {
    }
  });
  auto gw = Client();
  ASSERT_TRUE(gw->ConnectRDP(c_, "hops", false));
  // The script sends no data, so this call can return only through the failed question.
  auto got = gw->Recv();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("error parsing certificate from gateway: "))
      << got.error().Message();
  auto records = capture_->Records();
  auto it = std::find_if(records.begin(), records.end(), [](const slog::Record& r) {
    return r.message == "Error parsing certificate from gateway";
  });
  ASSERT_NE(it, records.end());
  EXPECT_NE(it->Find("pem"), nullptr);
  // The gateway gets no answer at all, not even one that says the certificate is untrusted.
  EXPECT_TRUE(Sent(Req::kVerifyTargetX509Response).empty());
  EXPECT_TRUE(gw->Close());
}

TEST_F(RDPTest, AQuestionAfterOurHalfCloseFailsRecvWhileTheGatewayGoesOn) {
  const vdktest::CertAndKey target = ca_.IssueServer({"rdp.example.test"});
  Start([&](RDPSession& s) {
    Req req;
    s.Read(&req);
    s.Write(vdktest::RDPLaunch(launch_.cert_pem));
    // Read returns false once the client has half-closed, and only then is the question sent. That
    // order makes sure the client's sending side is already shut when the question arrives.
    while (s.Read(&req)) {
    }
    // Our side still sends after the client's half-close, and keeps the
    // call open until the client ends it.
    s.Write(vdktest::RDPVerify(target.cert_pem, 5));
    // Never reaches the caller: Recv fails at the question before it.
    s.Write(vdktest::RDPData("late"));
    while (!s.Context()->IsCancelled()) std::this_thread::sleep_for(milliseconds(10));
  });
  auto gw = Client();
  ASSERT_TRUE(gw->ConnectRDP(c_, "hops", false));
  ASSERT_TRUE(gw->CloseSend());
  auto got = gw->Recv();
  ASSERT_FALSE(got);
  // Answering needs the sending side, which CloseSend has shut. The failed answer becomes Recv's
  // error instead of being skipped.
  EXPECT_EQ(got.error().Message(),
            "error sending certificate verification response to gateway: io: read/write on "
            "closed pipe");
  EXPECT_TRUE(gw->Close());
}

TEST_F(RDPTest, DataSentWhileCertificateQuestionsAreAnsweredArrivesWhole) {
  // 40 sends of 200000 bytes make 8,000,000 bytes, which run alongside 40 answers on the same
  // stream.
  constexpr int kRounds = 40;
  constexpr size_t kSize = 200000;
  const vdktest::CertAndKey target = ca_.IssueServer({"rdp.example.test"});
  Start([&](RDPSession& s) {
    Req req;
    s.Read(&req);
    s.Write(vdktest::RDPLaunch(launch_.cert_pem));
    // The questions are all written before anything more is read, with ids from 1 to 40.
    for (int i = 1; i <= kRounds; ++i) s.Write(vdktest::RDPVerify(target.cert_pem, i));
    int data = 0, answers = 0;
    // Each has_ call adds 0 or 1. Both counts must reach 40, in whatever order the two threads'
    // messages arrive.
    while ((data < kRounds || answers < kRounds) && s.Read(&req)) {
      data += req.has_data();
      answers += req.has_verify_target_x509_response();
    }
    // Sent only after the last answer was read, so the single Recv below has to work through all
    // the questions before it returns.
    s.Write(vdktest::RDPData("end"));
    while (s.Read(&req)) {
    }
  });
  auto gw = Client();
  ASSERT_TRUE(gw->ConnectRDP(c_, "hops", false));
  std::thread sender([&] {
    // Each block repeats one letter: round 0 sends 'a', round 25 'z' and round 26 'a' again. Bytes
    // from a neighbouring send would show up in the comparison.
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(gw->Send(std::string(kSize, char('a' + i % 26))));
  });
  auto got = gw->Recv();
  // Joined before the ASSERTs: one that returned with the thread still joinable would end the
  // whole process through std::terminate.
  sender.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "end");
  auto data = Sent(Req::kData);
  ASSERT_EQ(data.size(), size_t(kRounds));
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(data[i].data().data(), std::string(kSize, char('a' + i % 26)));
  }
  auto answers = Sent(Req::kVerifyTargetX509Response);
  ASSERT_EQ(answers.size(), size_t(kRounds));
  // One Recv answers the questions in the order they came, so answer 0 carries id 1 and answer 39
  // carries id 40.
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(answers[i].verify_target_x509_response().id(), i + 1);
  EXPECT_TRUE(gw->Close());
}

TEST_F(RDPTest, ACertificateAnswerDoesNotWaitBehindADataSendFlowControlHolds) {
  const vdktest::CertAndKey target = ca_.IssueServer({"rdp.example.test"});
  conc::Event resume;
  Start([&](RDPSession& s) {
    Req req;
    s.Read(&req);
    s.Write(vdktest::RDPLaunch(launch_.cert_pem));
    // A question and more data, then no reading until the client has
    // read them: its data sends pile up behind flow control meanwhile.
    s.Write(vdktest::RDPVerify(target.cert_pem, 1));
    s.Write(vdktest::RDPData("after the question"));
    (void)resume.Wait(ctx::Background());
    // The data sent before the answer is read and passed over here, which also frees the sender
    // that was held.
    bool answered = false;
    while (!answered && s.Read(&req)) answered = req.has_verify_target_x509_response();
    s.Write(vdktest::RDPData("answered"));
    while (s.Read(&req)) {
    }
  });
  auto gw = Client();
  ASSERT_TRUE(gw->ConnectRDP(c_, "hops", false));
  // Both are atomic because the sender and the test's thread use them at the same time.
  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::string block(1 << 20, 'x');
    while (!stop && gw->Send(block)) ++sent;
  });
  // Until the sender is held: no send has got through for a while.
  for (int last = -1, i = 0; i < 200 && sent != last; ++i) {
    // A round that ends with the same count means that nothing got through for 100 ms. Starting
    // last at -1 forces at least one pause, and 200 rounds bound the wait to about 20 seconds.
    last = sent;
    std::this_thread::sleep_for(milliseconds(100));
  }
  // Runs on its own thread so that the wait can be bounded. Called directly, a Recv stuck behind
  // the data send would hang the test.
  auto got = std::async(std::launch::async, [&] { return gw->Recv(); });
  const bool read_on = got.wait_for(seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(read_on) << "Recv waits behind the blocked data send";
  if (read_on) {
    auto first = got.get();
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(*first, "after the question");
    // Fired only after Recv has returned: until then the gateway reads nothing, so the answer
    // cannot have relied on the held data moving on.
    resume.Fire();
    auto second = gw->Recv();
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(*second, "answered");
  }
  // Set before the gateway resumes, so the sender stops after its current block. The second Fire
  // matters when Recv did not return in time, since the script is still waiting then.
  stop = true;
  resume.Fire();
  EXPECT_TRUE(gw->Close());  // ends a send still held, and Recv with it
  sender.join();
  // A future gives up its result only once, and the branch above has already taken it when read_on
  // is true.
  if (!read_on) (void)got.get();
  auto answers = Sent(Req::kVerifyTargetX509Response);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].verify_target_x509_response().id(), 1);
}

// Protobuf leaves out scalar fields at their default, so an answer with trusted false and id 0 is
// an empty message. In the full one, 08 01 is field 1 with the value true and 10 07 is field 2
// with the value 7.
TEST(RDPWire, ZeroAnswersCarryNothing) {
  gateway::TargetX509VerificationResponse none;
  none.set_trusted(false);
  none.set_id(0);
  EXPECT_EQ(none.SerializeAsString(), "");
  gateway::TargetX509VerificationResponse full;
  full.set_trusted(true);
  full.set_id(7);
  EXPECT_EQ(full.SerializeAsString(), std::string("\x08\x01\x10\x07", 4));
}

}  // namespace
}  // namespace local::gwclient
