#include "slog/text_handler.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "errors/syserr.h"
#include "testing/scoped_time_zone.h"
#include "text/text.h"

namespace slog {
namespace {

Record Rec(Level level, std::string msg, std::vector<Attr> attrs) {
  Record r;
  r.level = level;
  r.message = std::move(msg);
  r.attrs = std::move(attrs);
  return r;
}

TEST(FormatTextTest, WritesLevelMessageAndPairsAndSkipsAMissingTime) {
  EXPECT_EQ(FormatText(Rec(Level::kInfo, "started", {String("user", "ann"), Int64("port", 22)})),
            "level=INFO msg=started user=ann port=22");
}

TEST(FormatTextTest, QuotesExactlyTheTokensThatWouldNotReadBack) {
  struct Case {
    std::string value;
    bool quoted;
  } cases[] = {
      {"plain", false},    {"caf\xC3\xA9", false}, {"a/b:c@d?e&f", false},  {"", true},
      {"two words", true}, {"a=b", true},          {"say \"hi\"", true},    {"line\nbreak", true},
      {"tab\there", true}, {"bad\xFFutf8", true},  {"nbsp\xC2\xA0x", true}, {"del\x7F", true},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendAttrText(out, String("k", c.value));
    const std::string want = "k=" + (c.quoted ? text::Quote(c.value) : c.value);
    EXPECT_EQ(out, want) << text::QuoteASCII(c.value);
  }
}

TEST(FormatTextTest, QuotesKeysTooAndRendersListsAndNull) {
  std::string out = FormatText(
      Rec(Level::kError, "m", {String("odd key", "v"), Strings("args", {"a", "b"}), Null("err")}));
  EXPECT_EQ(out, "level=ERROR msg=m " + text::Quote("odd key") + "=v args=" + text::Quote("[a b]") +
                     " err=<nil>");
}

TEST(FormatTimeTest, UsesLocalOffsetOrZ) {
  using namespace std::chrono;
  // 2024-03-05T14:07:09.123Z
  const TimePoint t = sys_days{year{2024} / 3 / 5} + 14h + 7min + 9s + 123ms;
  {
    vdktest::ScopedTimeZone tz("UTC0");
    EXPECT_EQ(FormatTime(t), "2024-03-05T14:07:09.123Z");
  }
  {
    vdktest::ScopedTimeZone tz("IST-5:30");
    EXPECT_EQ(FormatTime(t), "2024-03-05T19:37:09.123+05:30");
  }
  {
    vdktest::ScopedTimeZone tz("PST8");
    EXPECT_EQ(FormatTime(t), "2024-03-05T06:07:09.123-08:00");
  }
}

TEST(FormatTimeTest, TimeBeforeTheEpochKeepsAPositiveFraction) {
  using namespace std::chrono;
  vdktest::ScopedTimeZone tz("UTC0");
  EXPECT_EQ(FormatTime(TimePoint() - 1ms), "1969-12-31T23:59:59.999Z");
}

TEST(TextHandlerTest, WritesOneLinePerEnabledRecord) {
  std::array<int, 2> fds{};
  ASSERT_EQ(pipe(fds.data()), 0);
  {
    auto handler = std::make_shared<TextHandler>(fds[1], Level::kInfo);
    Logger logger(handler);
    logger.Debug("hidden");
    logger.With(String("component", "x")).Info("shown", Bool("ok", true));
  }
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // The line starts with the record's time; check what follows it.
  const std::string tail = " level=INFO msg=shown component=x ok=true\n";
  ASSERT_GE(got.size(), tail.size());
  EXPECT_EQ(got.substr(0, 5), "time=");
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
  EXPECT_EQ(got.find('\n'), got.size() - 1);
}

TEST(TextHandlerTest, WriteFailureIsASystemErrorWithItsErrno) {
  TextHandler handler(-1, Level::kDebug);
  auto st = handler.Handle(Rec(Level::kInfo, "m", {}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "writing log record: bad file descriptor");
  EXPECT_TRUE(errors::IsErrno(st.error(), EBADF));
}

}  // namespace
}  // namespace slog
