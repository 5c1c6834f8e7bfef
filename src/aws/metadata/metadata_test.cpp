/*
 * Drives the metadata client against a loopback HTTP server, FakeIMDS, which records token
 * requests and the token each read carried. The client keeps process-wide state, so each fixture
 * sets AWS_METADATA_HOST and then calls Reset, and undoes both at its end. FakeClock replaces the
 * client's clock to step over the token expiry without waiting. The tests cover token reuse and
 * disabling, error texts, caching and the parsing of the documents.
 */
#include "aws/metadata/metadata.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "jsonw/jsonw.h"
#include "testing/http_test_server.h"
#include "testing/scoped_env.h"
#include "utils/metadata/metadata.h"

namespace aws::metadata {
namespace {

using namespace std::chrono_literals;
namespace md = utils::metadata;

// A namespace-scope initialiser, so the call is made at start-up and not inside a test.
const bool kHostsClosed = vdktest::SetClosedMetadataHosts();

// An instance metadata service on loopback: a token endpoint answering a
// settable status, and canned answers by path (404 for the rest). It keeps
// the token header each read carried.
class FakeIMDS {
 public:
  // Order matters: the handlers are in place before the server starts, the variable is set once
  // the port is known, and Reset comes last so that the next State reads the new address.
  FakeIMDS() {
    server_.Server().Put(
        "/latest/api/token", [this](const httplib::Request& r, httplib::Response& w) {
          std::lock_guard lock(mu_);
          // Recorded before the answer is made, so the count numbers the tokens from 1: the first
          // grant is "token-1".
          ttl_headers_.push_back(r.get_header_value("X-aws-ec2-metadata-token-ttl-seconds"));
          w.status = token_status_;
          if (token_status_ == 200)
            w.set_content("token-" + std::to_string(ttl_headers_.size()), "text/plain");
        });
    server_.Server().Get(".*", [this](const httplib::Request& r, httplib::Response& w) {
      // Sleeps before taking the lock, so a delayed answer does not block the fixture's accessors.
      std::this_thread::sleep_for(delay_);
      std::lock_guard lock(mu_);
      tokens_.push_back(r.has_header("X-aws-ec2-metadata-token")
                            ? r.get_header_value("X-aws-ec2-metadata-token")
                            : "<none>");
      auto it = answers_.find(r.path);
      if (it == answers_.end()) {
        w.status = 404;
        return;
      }
      w.status = it->second.first;
      w.set_content(it->second.second, "text/plain");
    });
    server_.Start();
    env_.emplace("AWS_METADATA_HOST", server_.HostPort());
    detail::Reset();
  }
  // Restores the variable before Reset, so that no later State is built with this server's
  // address. It also puts back the default settings, which is what removes a FakeClock.
  ~FakeIMDS() {
    env_.reset();
    detail::Reset();
    md::detail::SetSettings(md::Settings{});
  }

  // A second call for the same path replaces the first answer, so a test can change the service
  // between reads.
  void Answer(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    answers_[path] = {status, std::move(body)};
  }
  void TokenStatus(int status) {
    std::lock_guard lock(mu_);
    token_status_ = status;
  }
  std::vector<std::string> TTLHeaders() {
    std::lock_guard lock(mu_);
    return ttl_headers_;
  }
  std::vector<std::string> Tokens() {
    std::lock_guard lock(mu_);
    return tokens_;
  }
  vdktest::HttpTestServer& Server() { return server_; }
  // Read by the handler without the lock; set it before the first request.
  std::chrono::milliseconds delay_{0};

 private:
  vdktest::HttpTestServer server_;
  std::optional<vdktest::ScopedEnv> env_;
  std::mutex mu_;
  int token_status_ = 200;
  std::vector<std::string> ttl_headers_;
  std::vector<std::string> tokens_;
  std::map<std::string, std::pair<int, std::string>> answers_;
};

// A clock the test moves.
struct FakeClock {
  // Shared with the installed clock function, which holds its own reference and so can outlive
  // this struct.
  std::shared_ptr<std::atomic<int64_t>> secs =
      std::make_shared<std::atomic<int64_t>>(1'700'000'000);
  // Starts from default settings and replaces only Now; the reset is left to the FakeIMDS
  // destructor.
  void Install() {
    md::Settings s;
    s.Now = [secs = secs] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(*secs));
    };
    md::detail::SetSettings(s);
  }
};

// With the first read at T, the expiry is T+180. The second read falls exactly on it and reuses
// token-1; the third, at T+181, asks again and carries token-2.
TEST(TokenTest, ATokenIsReusedFor180SecondsThenAskedForAgain) {
  FakeIMDS imds;
  FakeClock clock;
  clock.Install();
  imds.Answer("/a", "A");
  ASSERT_EQ(Get(ctx::Background(), "/a").value(), "A");
  *clock.secs += 180;  // not after the expiry yet
  // The path without its slash must reach the same answer as "/a".
  ASSERT_TRUE(Get(ctx::Background(), "a"));
  *clock.secs += 1;
  ASSERT_TRUE(Get(ctx::Background(), "/a"));
  EXPECT_EQ(imds.TTLHeaders(), (std::vector<std::string>{"185", "185"}));
  EXPECT_EQ(imds.Tokens(), (std::vector<std::string>{"token-1", "token-1", "token-2"}));
}

// Two reads per status: one token request means that the first answer turned tokens off, two mean
// that the client asked again. Both reads must succeed without a token in either case.
TEST(TokenTest, TokenAnswersDecideWhetherTheNextReadAsksAgain) {
  struct Case {
    int status;
    bool disables;
  } cases[] = {{400, false}, {403, true}, {404, true}, {405, true}, {500, false}, {302, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    FakeIMDS imds;
    imds.TokenStatus(tc.status);
    imds.Answer("/a", "A");
    ASSERT_EQ(Get(ctx::Background(), "/a").value(), "A");
    ASSERT_EQ(Get(ctx::Background(), "/a").value(), "A");
    EXPECT_EQ(imds.TTLHeaders().size(), tc.disables ? 1u : 2u);
    EXPECT_EQ(imds.Tokens(), (std::vector<std::string>{"<none>", "<none>"}));
  }
}

// The token exchange fails while the context is live, so the client goes on without a token. The
// read then fails by itself, and that is the error returned, not the bypass one.
TEST(TokenTest, AnUnreachableTokenServiceDisablesTokensAndReadsFailWithTheConnectionError) {
  vdktest::ScopedEnv env("AWS_METADATA_HOST", vdktest::ClosedLoopbackAddress());
  detail::Reset();
  auto r = Get(ctx::Background(), "/a");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(errors::Is(r.error(), ErrBypassTokenRetrieval()));
  EXPECT_FALSE(OnAWS(ctx::Background()));
  // Drops the State bound to the closed address. The slot stays empty until the next use, by which
  // time env has been undone.
  detail::Reset();
}

// The space makes the host unparsable. The message quotes the token URL, which shows that the
// failure came from refreshToken and was not bypassed.
TEST(GetTest, AHostThatFormsNoURLFailsWithTheURLErrorAndKeepsTokensOn) {
  vdktest::ScopedEnv env("AWS_METADATA_HOST", "bad host:x");
  detail::Reset();
  auto r = Get(ctx::Background(), "/a");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(errors::Is(r.error(), ErrBypassTokenRetrieval()));
  EXPECT_NE(r.error().Message().find("parse \"http://bad host:x/latest/api/token\""),
            std::string::npos)
      << r.error().Message();
  detail::Reset();
}

TEST(GetTest, StatusesGiveTheirErrors) {
  FakeIMDS imds;
  imds.Answer("/boom", "x", 500);
  // The fake has no answer for this path, so it replies 404.
  auto missing = Get(ctx::Background(), kPublicIPv4Path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "metadata: AWS metadata \"/2014-11-05/meta-data/public-ipv4\" not defined");
  ASSERT_NE(errors::As<NotDefinedError>(missing.error()), nullptr);
  EXPECT_EQ(errors::As<NotDefinedError>(missing.error())->Path, kPublicIPv4Path);
  auto boom = Get(ctx::Background(), "/boom");
  ASSERT_FALSE(boom.has_value());
  EXPECT_EQ(boom.error().Message(),
            "status code 500 trying to fetch http://" + imds.Server().HostPort() + "/boom");
}

// The client's path has no leading slash, while the server sees and counts it with one.
TEST(OnAWSTest, AskedOnceAndKept) {
  FakeIMDS imds;
  imds.Answer("/latest/meta-data/instance-id", "i-1");
  EXPECT_TRUE(OnAWS(ctx::Background()));
  EXPECT_TRUE(OnAWS(ctx::Background()));
  EXPECT_EQ(imds.Server().Count("/latest/meta-data/instance-id"), 1);
}

TEST(IdentityTest, ConcurrentFirstCallsShareOneReadAndKeepTheRawDocument) {
  FakeIMDS imds;
  // Holds the first read open long enough for the other threads to arrive and wait on the cached
  // value's lock.
  imds.delay_ = 100ms;
  // "InstanceType" is spelled with a capital on purpose: the key must match regardless of case.
  // "extra" has no field and must survive only in Raw.
  const std::string doc =
      R"({"instanceId":"i-9","accountId":"42","InstanceType":"t3.micro","availabilityZone":"eu-1a","region":"eu-1","extra":1})";
  imds.Answer(std::string(kIdentityDocumentPath), doc);
  // Each slot starts as a failure, so a thread that stored nothing would be noticed.
  std::vector<errors::Result<Identity>> got(4, errors::Fail(errors::New("unset")));
  {
    // The threads join when this block ends, before the results are read.
    std::vector<std::jthread> ts;
    for (auto& g : got) ts.emplace_back([&g] { g = IdentityDoc(ctx::Background()); });
  }
  for (const auto& g : got) {
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    EXPECT_EQ(g->InstanceID, "i-9");
    EXPECT_EQ(g->AccountID, "42");
    EXPECT_EQ(g->InstanceType, "t3.micro");
    EXPECT_EQ(g->AvailabilityZone, "eu-1a");
    EXPECT_EQ(g->Region, "eu-1");
    EXPECT_EQ(g->Raw, doc);
  }
  EXPECT_EQ(imds.Server().Count(std::string(kIdentityDocumentPath)), 1);
}

// The 404 case shows that a failed read surfaces as the decoder's error for empty input, not as
// NotDefinedError.
TEST(IdentityTest, UnreadableOrBadDocumentsFailWithTheDecoderError) {
  struct Case {
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"", 404, "unexpected end of JSON input"},
      {R"({"instanceId":7})", 200,
       "json: cannot unmarshal number into Go struct field Identity.instanceId of type string"},
      {"[1]", 200, "json: cannot unmarshal array into Go value of type metadata.Identity"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    FakeIMDS imds;
    imds.Answer(std::string(kIdentityDocumentPath), tc.body, tc.status);
    auto r = IdentityDoc(ctx::Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), tc.error);
  }
  // Cut off in mid-object; only the failure is checked, not its text.
  FakeIMDS imds;
  imds.Answer(std::string(kIdentityDocumentPath), "{\"instanceId\":");
  EXPECT_FALSE(IdentityDoc(ctx::Background()).has_value());
}

TEST(IdentityTest, AFailedSignatureReadIsNoneAndIsReadAgainNextTime) {
  FakeIMDS imds;
  imds.Answer(std::string(kIdentitySignaturePath), "x", 500);
  auto first = IdentitySignature(ctx::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  imds.Answer(std::string(kIdentitySignaturePath), "sig");
  EXPECT_EQ(IdentitySignature(ctx::Background()).value(), "sig");
  EXPECT_EQ(IdentitySignature(ctx::Background()).value(), "sig");
  // One failed read and one that succeeded; the third call was served from the cache.
  EXPECT_EQ(imds.Server().Count(std::string(kIdentitySignaturePath)), 2);
}

// The final newline must not produce a third interface. The second one has no vpc-id answer, so
// its 404 leaves "vpc_id" out of the JSON.
TEST(NetworksTest, MACsLoseTheirSlashAndAMissingVPCIsLeftOut) {
  FakeIMDS imds;
  std::string macs(kMACsPath);
  imds.Answer(macs, "0a:01/\n0a:02/\n");
  imds.Answer(macs + "0a:01/vpc-id", " vpc-1\n");
  imds.Answer(macs + "0a:01/local-ipv4s", "10.0.0.1\n10.0.0.2");
  imds.Answer(macs + "0a:02/local-ipv4s", "10.1.0.1");
  auto nets = Networks(ctx::Background());
  ASSERT_TRUE(nets.has_value()) << nets.error().Message();
  ASSERT_EQ(nets->size(), 2u);
  EXPECT_EQ(jsonw::Encode((*nets)[0].ToJSON(), jsonw::KeyOrder::kDeclared).value(),
            R"({"mac":"0a:01","vpc_id":"vpc-1","addresses":["10.0.0.1","10.0.0.2"]})");
  EXPECT_EQ(jsonw::Encode((*nets)[1].ToJSON(), jsonw::KeyOrder::kDeclared).value(),
            R"({"mac":"0a:02","addresses":["10.1.0.1"]})");

  // Interfaces are not cached, so the same State sees the changed answer. The first interface
  // still reads well, yet the whole call fails.
  imds.Answer(macs + "0a:02/local-ipv4s", "", 500);
  EXPECT_FALSE(Networks(ctx::Background()).has_value());
}

TEST(ExternalIPTest, TrimmedText) {
  FakeIMDS imds;
  imds.Answer(std::string(kPublicIPv4Path), " 203.0.113.9\n");
  EXPECT_EQ(ExternalIP(ctx::Background()).value(), "203.0.113.9");
}

}  // namespace
}  // namespace aws::metadata
