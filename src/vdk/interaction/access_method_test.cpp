/*
 * Exercises the selection operations, the protocol filters and the list formatting without a
 * terminal or a person. The Selection fixture installs a fake Activities and a capturing logger,
 * both process-wide, and a test steers the outcome by filling, closing or leaving empty the fake's
 * queue before it selects. The error returned and the error logged are checked separately because
 * they can differ, as they do for a timeout.
 */
#include "vdk/interaction/access_method.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ranges>
#include <string>
#include <vector>

#include "slog/capture.h"
#include "text/text.h"
#include "vdk/interaction/probe_fixture.h"

namespace vdk::interaction {
namespace {

using namespace std::chrono_literals;

// Answers every access-method question with the queue the test gives.
class FakeActivities final : public Activities {
 public:
  // Capacity 1 lets a test put the answer in before it asks, on the same thread, without Send
  // blocking. Left empty and open, the queue stands for a person who never answers.
  AnswerQueue<UserAccessMethodResult> client =
      std::make_shared<conc::Chan<UserAccessMethodResult>>(1);
  AnswerQueue<UserAccessMethodResultForGeneratedRecords> generated =
      std::make_shared<conc::Chan<UserAccessMethodResultForGeneratedRecords>>(1);

  AnswerQueue<ConfirmResult> ConfirmToExit(const ctx::Context&, std::string) override {
    return nullptr;
  }
  AnswerQueue<ConfirmResult> ConfirmUnenrollFromTeam(const ctx::Context&, std::string) override {
    return nullptr;
  }
  AnswerQueue<ConfirmResult> ConfirmWithWarning(const ctx::Context&, std::string) override {
    return nullptr;
  }
  AnswerQueue<ADCredentials> RequestActiveDirectoryCredentials(const ctx::Context&,
                                                               std::vector<std::string>) override {
    return nullptr;
  }
  AnswerQueue<UserAccessMethodResult> RequestUserAccessMethod(
      const ctx::Context&, std::string, std::vector<client::sdk::UserAccessMethod>) override {
    return client;
  }
  AnswerQueue<UserAccessMethodResultForGeneratedRecords> RequestUserAccessMethodForGeneratedRecords(
      const ctx::Context&, std::string, std::vector<apiclient::UserAccessMethod>) override {
    return generated;
  }
  AnswerQueue<AccessRequestPendingResult> ShowAccessRequestPending(const ctx::Context&, std::string,
                                                                   std::string) override {
    return nullptr;
  }
  errors::Status WarningWithoutPrompt(const ctx::Context&, std::string) override { return {}; }
};

class Selection : public ::testing::Test {
 protected:
  // old_log_ takes the default logger before the body replaces it; fake_ and capture_ are declared
  // earlier, so they already exist when the body uses them.
  Selection() : old_log_(slog::Default()) {
    slog::SetDefault(slog::Logger(capture_));
    SetUser(fake_);
  }
  ~Selection() override {
    // Emptying the slot keeps a later test from getting this fake's answers through User().
    SetUser(nullptr);
    slog::SetDefault(old_log_);
  }

  // Selects for "web-1", the name ExpectLogged looks for. The short default limit bounds the tests
  // in which no answer comes.
  errors::Result<apiclient::UserAccessMethod> Select(const ctx::Context& c,
                                                     std::chrono::milliseconds limit = 50ms) {
    return detail::SelectForGeneratedRecordsWithin(c, probe::GeneratedMethods(), "web-1", limit);
  }

  // The one failure record, checked for its attributes.
  void ExpectLogged(const std::string& error_text) {
    auto records = capture_->Records();
    // Exactly one record is demanded, so a test that causes two logged failures must clear the
    // capture between them. The ASSERT also keeps records[0] from being read on an empty list.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, slog::Level::kError);
    EXPECT_EQ(records[0].message, "Failed to select user access method");
    ASSERT_NE(records[0].Find("error"), nullptr);
    EXPECT_EQ(records[0].Find("error")->value.String(), error_text);
    ASSERT_NE(records[0].Find("resourceName"), nullptr);
    EXPECT_EQ(records[0].Find("resourceName")->value.String(), "web-1");
  }

  std::shared_ptr<FakeActivities> fake_ = std::make_shared<FakeActivities>();
  std::shared_ptr<slog::CaptureHandler> capture_ = std::make_shared<slog::CaptureHandler>();
  slog::Logger old_log_;
};

TEST_F(Selection, AnAnswerIsReturnedAsGiven) {
  fake_->generated->Send({{}, probe::GeneratedMethods()[2]});
  auto r = Select(ctx::Background());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->GetShortText(), "deploy");
  // A success must log nothing; the refusal below relies on this, since its check counts the
  // records of the whole test.
  EXPECT_TRUE(capture_->Records().empty());

  const auto refused = ErrInvalidUserAccessMethodChoice("x");
  fake_->generated = std::make_shared<conc::Chan<UserAccessMethodResultForGeneratedRecords>>(1);
  fake_->generated->Send({refused, std::nullopt});
  auto e = Select(ctx::Background());
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(errors::Is(e.error(), refused));
  ASSERT_NE(errors::As<InvalidUserAccessMethodChoice>(e.error()), nullptr);
  EXPECT_EQ(errors::As<InvalidUserAccessMethodChoice>(e.error())->Choice, "x");
  ExpectLogged("invalid access method choice: \"x\"");
}

TEST_F(Selection, TheClientRecordFormAnswersAndTimesOutTheSameWay) {
  fake_->client->Send({{}, probe::Methods()[1]});
  auto r = detail::SelectWithin(ctx::Background(), probe::Methods(), "web-1", 50ms);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ShortText, "root (certificate)");

  // The first call took the queue's only record and the queue is still open, so this call waits
  // out its 50 ms.
  auto late = detail::SelectWithin(ctx::Background(), probe::Methods(), "web-1", 50ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "request for user access method timed out");
  ExpectLogged("context deadline exceeded");
}

TEST_F(Selection, NoAnswerInTimeIsATimeoutThatDoesNotWrapTheDeadline) {
  auto r = Select(ctx::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "request for user access method timed out");
  EXPECT_TRUE(errors::Is(r.error(), ErrUserAccessMethodTimedOut()));
  EXPECT_FALSE(errors::Is(r.error(), ctx::DeadlineExceeded()));
  // The log keeps the underlying deadline error, although the error returned must not match it.
  ExpectLogged("context deadline exceeded");
}

TEST_F(Selection, TheCallersDeadlineCountsAsATimeoutAndItsCancelIsReturned) {
  {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 20ms);
    // With a limit of one hour, it is the caller's 20 ms deadline that ends this wait, and it must
    // give the same error as the selection's own limit.
    auto r = Select(c, std::chrono::hours(1));
    cancel();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), ErrUserAccessMethodTimedOut()));
  }
  capture_->Clear();
  {
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    // The context has ended before the selection starts, so the result must be the cancellation
    // and not a timeout, although the queue is just as empty.
    cancel();
    auto r = Select(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), ctx::Canceled()));
    ExpectLogged("context canceled");
  }
}

TEST_F(Selection, AnAnswerWithNeitherMethodNorErrorIsNoResult) {
  // This record has a nil error and no method, so it is neither a refusal nor a choice and must
  // not pass for a success.
  fake_->generated->Send({});
  auto r = Select(ctx::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrNoResult()));
}

TEST_F(Selection, AQueueClosedWithoutAnAnswerIsChannelClosed) {
  fake_->generated->Close();
  auto r = Select(ctx::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrChannelClosed()));
  ExpectLogged("could not interact with user - channel closed");
}

// Each kind listed suits at most one protocol. Matching is exact: the upper-case
// "SSH-CERTIFICATE", the empty text and an unknown kind fail both filters.
TEST(Filters, KeepTheMethodsOfTheirProtocolOnly) {
  struct Case {
    const char* credential;
    bool ssh;
    bool rdp;
  };
  const Case cases[] = {
      {"ssh-certificate", true, false},
      {"ssh-certificate-sudo", true, false},
      {"ssh-certificate-admin", true, false},
      {"encrypted-ssh-password", true, false},
      {"encrypted-ad-ssh-password", true, false},
      {"encrypted-rdp-password", false, true},
      {"rdp-broker-certificate", false, true},
      {"rdp-broker-certificate-admin", false, true},
      {"encrypted-ad-rdp-password", false, true},
      {"encrypted-ad-rdp-password-with-admin", false, true},
      {"encrypted-ad-rdp-password-with-remote-access", false, true},
      {"managed", false, true},
      {"password", false, true},
      {"", false, false},
      {"SSH-CERTIFICATE", false, false},
      {"kubernetes", false, false},
  };
  for (const auto& c : cases) {
    client::sdk::UserAccessMethod m;
    m.AccessCredential = c.credential;
    EXPECT_EQ(SSHUserAccessMethods(m), c.ssh) << c.credential;
    EXPECT_EQ(RDPUserAccessMethods(m), c.rdp) << c.credential;
  }
}

TEST(ConditionMark, GatewaysAreNotApplicableOthersShowWhetherMet) {
  struct Case {
    const char* type;
    bool met;
    std::string_view mark;
  };
  // The gateway types show N/A whether met or not; for the others, the empty type included, the
  // flag decides.
  const Case cases[] = {
      {"gateway", true, "N/A"},
      {"gateway", false, "N/A"},
      {"gateway_with_session_recording", true, "N/A"},
      {"mfa", false, "-"},
      {"mfa", true, "\u2713"},
      {"access_request", true, "\u2713"},
      {"", false, "-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::ConditionMark({c.type, c.met, ""}), c.mark) << c.type << " " << c.met;
  }
}

// A method's texts come from the service: none of them may redraw the list
// or hold a line that passes for another entry, so the number typed is the
// number of the method read.
TEST(AccessMethodList, ServiceTextsAreEscapedAndTheNumberingHolds) {
  struct Payload {
    std::string raw;
    std::string shown;
  };
  // Each raw text is paired with the visible escape expected for it. The third goes back to the
  // line start to write a false entry 2, and the last tries the same with a line feed.
  const Payload payloads[] = {
      {"\x1b[1A\x1b[2K", "\\x1b[1A\\x1b[2K"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\a"},
      {"\r2: admin\u202e", "\\r2: admin\\u202e"},
      {"x\n2: admin\tz", "x\\n2: admin\\tz"},
  };
  enum Field { kShortText, kDetails, kCondition };
  for (Field field : {kShortText, kDetails, kCondition}) {
    for (const auto& p : payloads) {
      SCOPED_TRACE(testing::Message() << "field " << field << ": " << text::Quote(p.raw));
      detail::MethodView first{"read-only", "Available now", {{"mfa", true, "MFA"}}};
      if (field == kShortText) first.ShortText = p.raw;
      if (field == kDetails) first.AvailabilityDetailsText = p.raw;
      if (field == kCondition) first.Conditions[0].Description = p.raw;
      const std::string listing =
          detail::FormatAccessMethods("web-1", {first, {"admin", "", {}}}).String();
      std::vector<std::string> lines;
      for (auto part : std::views::split(listing, '\n'))
        lines.emplace_back(part.begin(), part.end());
      // The eight parts are the header, entry 1, its details, the conditions title, the table
      // header, one row, entry 2 and the empty part after the last line feed. Entry 2 has no
      // details or conditions and so adds no further line. A line feed left unescaped in a payload
      // would make nine.
      ASSERT_EQ(lines.size(), 8u) << listing;
      EXPECT_EQ(lines[1], "1: " + (field == kShortText ? p.shown : "read-only"));
      EXPECT_EQ(lines[2], field == kDetails ? p.shown : "Available now");
      EXPECT_EQ(lines[6], "2: admin");
      EXPECT_EQ(lines[7], "");
      // Only our own line feeds remain of the control characters.
      EXPECT_EQ(listing.find_first_of("\x1b\x07\r\t"), std::string::npos);
      if (field == kCondition) {
        // Each shown form is wider than the nine-letter column title "Condition", so it sets the
        // column width and leaves a fixed gap of three spaces before the mark.
        EXPECT_NE(listing.find("    " + p.shown + "   \u2713"), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace vdk::interaction
