#include "management/management.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "slog/capture.h"
#include "svcrpc.pb.h"
#include "testing/framed_agent.h"
#include "testing/temp_dir.h"

namespace management {
namespace {

using namespace std::chrono_literals;

struct CapturedLog {
  CapturedLog() : saved(slog::Default()) { slog::SetDefault(slog::Logger(capture)); }
  ~CapturedLog() { slog::SetDefault(saved); }
  std::shared_ptr<slog::CaptureHandler> capture = std::make_shared<slog::CaptureHandler>();
  slog::Logger saved;
};

std::string Encode(const google::protobuf::MessageLite& m) { return m.SerializeAsString(); }

errors::Result<CompleteServiceLogin> Login(const vdktest::TempDir& tmp,
                                           const ctx::Context& c = ctx::Background()) {
  auto client = NewManagementClient(svcrpc::NewClient(tmp.Path().string(), kSocketName));
  return client->StartServiceLogin(c);
}

TEST(ServiceLoginTest, TheRequestCarriesPidAndUidAndTheTokenComesBack) {
  vdktest::TempDir tmp;
  vdktest::FramedAgent agent(tmp.Path(), "management");
  CompleteServiceLogin done;
  done.set_token("svc-token");
  done.set_url("https://acme.example.com");
  done.set_team("acme");
  agent.Answer(vdktest::FramedAgent::Record(1, Encode(done)));

  auto got = Login(tmp);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->token(), "svc-token");
  EXPECT_EQ(got->url(), "https://acme.example.com");
  EXPECT_EQ(got->team(), "acme");

  auto received = agent.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].first, "");  // type 0 encodes to an empty header
  StartServiceLogin req;
  ASSERT_TRUE(req.ParseFromString(received[0].second));
  EXPECT_EQ(req.pid(), std::to_string(::getpid()));
  EXPECT_EQ(req.uid(), std::to_string(::getuid()));
}

TEST(ServiceLoginTest, RefusalsAndBadAnswers) {
  ServiceLoginError refusal;
  refusal.set_error("process 42 is not allowed: no such service");
  struct Case {
    std::string name;
    std::optional<std::string> answer;
    std::string err;
    std::string logged;  // the last record
  } cases[] = {
      {"refusal", vdktest::FramedAgent::Record(2, Encode(refusal)),
       "process 42 is not allowed: no such service", "Authentication failure."},
      {"unknown type", vdktest::FramedAgent::Record(7, ""), "unexpected response type",
       "Didn't get expected AUTHENTICATE_RESPONSE"},
      {"closed before answering", std::string(), "EOF", "Unable to receive response type"},
      {"closed inside the body", std::string("\x02\x08\x01\x05\x0a", 5), "unexpected EOF",
       "Unable to receive authenticate response"},
      {"refusal not decodable", std::string("\x02\x08\x02\x02\xff\xff", 6),
       "proto: cannot parse invalid wire-format data for management.ServiceLoginError",
       "Unable to receive authentication error"},
  };
  for (const auto& tc : cases) {
    vdktest::TempDir tmp;
    vdktest::FramedAgent agent(tmp.Path(), "management");
    agent.Answer(tc.answer);
    CapturedLog log;
    auto got = Login(tmp);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().Message(), tc.err) << tc.name;
    auto records = log.capture->Records();
    ASSERT_FALSE(records.empty()) << tc.name;
    EXPECT_EQ(records.back().message, tc.logged) << tc.name;
    if (tc.name == "unknown type") {
      EXPECT_TRUE(errors::Is(got.error(), errUnexpectedResponseType()));
      const slog::Attr* id = records.back().Find("msgTypeId");
      ASSERT_NE(id, nullptr);
      EXPECT_EQ(id->value.String(), "7");
    }
  }
}

TEST(ServiceLoginTest, NoAgentAndASilentAgent) {
  vdktest::TempDir tmp;
  CapturedLog log;
  auto got = Login(tmp);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "dial unix " + (tmp.Path() / "management.sock").string() +
                                       ": connect: no such file or directory");
  EXPECT_EQ(log.capture->Records().back().message, "Error while attempting to request token.");

  vdktest::FramedAgent agent(tmp.Path(), "management");
  agent.Answer(std::nullopt);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 200ms);
  got = Login(tmp, c);
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ctx::DeadlineExceeded()));
  EXPECT_EQ(agent.Connections(), 1);
}

}  // namespace
}  // namespace management
