// The prompt relay against a scripted app: questions queued before the app
// connects, ids, the replies turned into answers, the end of the stream,
// and a second UIActions call.
#include "local/helper/relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "rpcstatus/rpcstatus.h"
#include "slog/capture.h"
#include "stream/stream.h"

namespace local::helper {
namespace {

namespace vi = vdk::interaction;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

// The app's side of one UIActions call: what the relay sent, and replies
// to hand it; closing replies ends the app's side.
class ScriptedApp final : public Agent_UIActionsServer {
 public:
  explicit ScriptedApp(ctx::Context c) : ctx_(std::move(c)) {}
  const ctx::Context& Context() const override { return ctx_; }
  errors::Status Send(const ::helper::UIActionResponse& m) override {
    if (!sent.Send(ctx_, m)) return errors::Fail(stream::ErrEOF());
    return {};
  }
  errors::Result<::helper::UIActionRequest> Recv() override {
    auto r = replies.Recv(ctx_);
    if (!r) return errors::Fail(stream::ErrEOF());
    return r;
  }
  // The next question the relay sent.
  ::helper::UIActionResponse Next() {
    auto [c, cancel] = ctx::WithTimeout(ctx_, 10s);
    auto m = sent.Recv(c);
    cancel();
    EXPECT_TRUE(m) << "no question came";
    return m ? *m : ::helper::UIActionResponse{};
  }
  void Reply(::helper::UIActionRequest r) { replies.Send(std::move(r)); }

  conc::Chan<::helper::UIActionResponse> sent{16};
  conc::Chan<::helper::UIActionRequest> replies{16};

 private:
  ctx::Context ctx_;
};

// A relay with the app connected on a thread of its own.
struct Connected {
  Relay relay;
  ScriptedApp app{ctx::Background()};
  std::future<errors::Status> call;
  void Connect() {
    call = std::async(std::launch::async, [this] { return relay.RunUIActions(app); });
  }
  ~Connected() {
    app.replies.Close();
    if (call.valid()) call.wait();
  }
};

template <class T>
T Answer(const vi::AnswerQueue<T>& q) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 10s);
  auto r = vi::Receive(c, q);
  cancel();
  if (!r) {
    T failed{};
    failed.Err = r.error();
    return failed;
  }
  return *r;
}

::helper::UIActionRequest Confirm(int64_t id, std::string text) {
  ::helper::UIActionRequest r;
  r.set_id(id);
  r.mutable_confirmwithwarning_resp()->set_actiontext(std::move(text));
  return r;
}

TEST(RelayTest, QuestionsWaitForTheAppInOrderWithIdsFromTwo) {
  Connected f;
  std::vector<vi::AnswerQueue<vi::ConfirmResult>> asked;
  for (const char* m : {"first", "second", "third"}) {
    asked.push_back(f.relay.ConfirmWithWarning(ctx::Background(), m));
  }
  // The queue holds three; a fourth asker waits until its context ends.
  auto [short_ctx, cancel] = ctx::WithTimeout(ctx::Background(), 200ms);
  auto fourth = f.relay.ConfirmWithWarning(short_ctx, "fourth");
  EXPECT_TRUE(errors::Is(Answer(fourth).Err, ctx::DeadlineExceeded()));
  cancel();

  f.Connect();
  const std::vector<std::pair<int64_t, std::string>> want = {
      {2, "first?"}, {3, "second?"}, {4, "third?"}};
  for (const auto& [id, text] : want) {
    auto q = f.app.Next();
    EXPECT_EQ(q.id(), id);
    EXPECT_EQ(q.confirmwithwarning_req().message(), text);
  }
  // Replies in another order; the text is read without regard to case.
  f.app.Reply(Confirm(4, "y"));
  f.app.Reply(Confirm(2, "YES"));
  f.app.Reply(Confirm(3, "No"));
  auto yes = Answer(asked[0]);
  EXPECT_TRUE(yes.Err.IsNil());
  EXPECT_TRUE(yes.Result);
  auto no = Answer(asked[1]);
  EXPECT_TRUE(no.Err.IsNil());
  EXPECT_FALSE(no.Result);
  EXPECT_TRUE(errors::Is(Answer(asked[2]).Err, vi::ErrNoResult()));
}

TEST(RelayTest, AccessMethodQuestionsAndTheirAnswers) {
  Connected f;
  f.Connect();
  auto gateway = [](std::string desc) {
    client::sdk::UserAccessConditional c;
    c.Type = client::sdk::ConditionType(std::string(client::sdk::ConditionTypeGateway));
    c.Description = std::move(desc);
    return c;
  };
  client::sdk::UserAccessMethod a, b, d;
  a.ShortText = "ssh as root";
  a.Conditionals = {gateway("via gw-1"), gateway("via gw-2")};
  b.ShortText = "ssh as bob";
  d.ShortText = "rdp";
  d.Conditionals = {gateway("")};
  const std::vector<client::sdk::UserAccessMethod> methods = {a, b, d};

  struct Case {
    std::string name;
    bool cancelled;
    int32_t index;
    errors::Error err;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {"second", false, 1, {}, "ssh as bob"},
      {"cancelled wins over the index", true, 0, vi::ErrUserCancelled(), ""},
      {"index past the end", false, 3, vi::ErrNoResult(), ""},
      {"negative index", false, -1, vi::ErrNoResult(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = f.relay.RequestUserAccessMethod(ctx::Background(), "db-1", methods);
    auto sent = f.app.Next();
    ASSERT_EQ(sent.uam_req().useraccessmethods_size(), 3);
    EXPECT_EQ(sent.uam_req().servername(), "db-1");
    EXPECT_EQ(sent.uam_req().useraccessmethods(0).shorttext(), "ssh as root via gw-2");
    EXPECT_EQ(sent.uam_req().useraccessmethods(0).conditions(0).conditiondescription(), "via gw-1");
    EXPECT_EQ(sent.uam_req().useraccessmethods(1).shorttext(), "ssh as bob");
    EXPECT_EQ(sent.uam_req().useraccessmethods(2).shorttext(), "rdp");
    ::helper::UIActionRequest r;
    r.set_id(sent.id());
    r.mutable_uam_resp()->set_cancelled(c.cancelled);
    r.mutable_uam_resp()->set_selectedindex(c.index);
    f.app.Reply(r);
    auto got = Answer(q);
    if (c.err.IsNil()) {
      ASSERT_TRUE(got.Err.IsNil()) << got.Err.Message();
      ASSERT_TRUE(got.Result);
      EXPECT_EQ(got.Result->ShortText, c.chosen);
    } else {
      EXPECT_TRUE(errors::Is(got.Err, c.err)) << got.Err.Message();
    }
  }
}

TEST(RelayTest, CredentialsNoticesAndStrayReplies) {
  auto capture = std::make_shared<slog::CaptureHandler>();
  const slog::Logger prev = slog::Default();
  slog::SetDefault(slog::Logger(capture));
  {
    Connected f;
    f.Connect();
    auto creds = f.relay.RequestActiveDirectoryCredentials(ctx::Background(), {"CORP\\ann"});
    auto q = f.app.Next();
    ASSERT_EQ(q.adc_req().adidentities_size(), 1);
    EXPECT_EQ(q.adc_req().adidentities(0), "CORP\\ann");
    // A start message and a reply to an id never issued change nothing.
    ::helper::UIActionRequest start;
    start.mutable_start()->set_useragent("app/1");
    start.mutable_start()->set_apiversion(3);
    f.app.Reply(start);
    ::helper::UIActionRequest stray;
    stray.set_id(999);
    f.app.Reply(stray);
    ::helper::UIActionRequest empty;
    empty.set_id(q.id());
    empty.mutable_adc_resp();
    f.app.Reply(empty);
    auto got = Answer(creds);
    EXPECT_TRUE(got.Err.IsNil());
    EXPECT_EQ(got.Username, "");
    EXPECT_EQ(got.Password, "");

    // A notice is answered once handed over, without a reply.
    auto notice = f.relay.ShowAccessRequestPending(ctx::Background(), "ar-7", "db-1");
    EXPECT_TRUE(Answer(notice).Err.IsNil());
    auto n = f.app.Next();
    EXPECT_EQ(n.showarpending_req().accessrequestid(), "ar-7");
    EXPECT_EQ(n.showarpending_req().servername(), "db-1");
  }
  slog::SetDefault(prev);
  int warned = 0, started = 0;
  for (const auto& r : capture->Records()) {
    if (r.message == "Received reply to unknown message from gui, ignoring") ++warned;
    if (r.message == "client connected") ++started;
  }
  EXPECT_EQ(warned, 1);
  EXPECT_EQ(started, 1);
}

TEST(RelayTest, TheEndOfTheStreamReleasesTheAskersAndNoSecondCallIsServed) {
  Connected f;
  f.Connect();
  std::vector<vi::AnswerQueue<vi::ConfirmResult>> asked;
  for (int i = 0; i < 3; ++i) asked.push_back(f.relay.ConfirmWithWarning(ctx::Background(), "q"));
  for (int i = 0; i < 3; ++i) f.app.Next();

  ScriptedApp second(ctx::Background());
  auto refused = f.relay.RunUIActions(second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(rpcstatus::CodeOf(refused.error()), rpcstatus::Code::kInternal);
  EXPECT_EQ(refused.error().Message(), "rpc error: code = Internal desc = Internal Error");

  f.app.replies.Close();  // the app ends its side
  ASSERT_EQ(f.call.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.call.get());
  for (auto& q : asked) {
    EXPECT_EQ(Answer(q).Err.Message(), "could not interact with user - channel closed");
  }
}

TEST(RelayTest, QuestionsThatAskNothing) {
  Relay relay;
  EXPECT_TRUE(errors::Is(Answer(relay.ConfirmToExit(ctx::Background(), "bye")).Err,
                         vi::ErrChannelClosed()));
  EXPECT_EQ(Answer(relay.ConfirmUnenrollFromTeam(ctx::Background(), "acme")).Err.Message(),
            "cannot interact with user to confirm unenrollment from team \"acme\" - not "
            "implemented");
  EXPECT_TRUE(relay.WarningWithoutPrompt(ctx::Background(), "careful"));
}

}  // namespace
}  // namespace local::helper
