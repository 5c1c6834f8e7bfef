#include "timestamp/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "text/sprintf.h"

namespace timestamp {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

Time MustParse(std::string_view s) {
  auto t = Parse(s);
  EXPECT_TRUE(t.has_value()) << s << ": " << t.error().Message();
  return t.value_or(Time());
}

std::string MustFormat(const Time& t) {
  auto s = t.FormatRFC3339();
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s.value_or("");
}

TEST(TimestampTest, RoundTripsKeepTheInstantAndTheOffset) {
  struct Case {
    std::string in;
    int64_t unix;
    int32_t nsec;
    int32_t offset;
  };
  const std::vector<Case> cases = {
      {"2024-03-01T10:00:00Z", 1709287200, 0, 0},
      {"2024-03-01T15:30:00+05:30", 1709287200, 0, 5 * 3600 + 30 * 60},
      {"2024-03-01T02:00:00-08:00", 1709287200, 0, -8 * 3600},
      {"1970-01-01T00:00:00.000000001Z", 0, 1, 0},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999, 0},
      {"2000-02-29T23:59:59.5-00:30", 951870599, 500000000, -30 * 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Time t = MustParse(c.in);
    EXPECT_EQ(t.Unix(), c.unix);
    EXPECT_EQ(t.Nanosecond(), c.nsec);
    EXPECT_EQ(t.Offset(), c.offset);
    EXPECT_EQ(MustFormat(t), c.in);
  }
}

TEST(TimestampTest, FormatTrimsTheFractionAndNormalisesTheZone) {
  struct Case {
    std::string in, nano, seconds;
  };
  const std::vector<Case> cases = {
      {"2024-01-02T03:04:05.120Z", "2024-01-02T03:04:05.12Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.000Z", "2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.123456789+01:00", "2024-01-02T03:04:05.123456789+01:00",
       "2024-01-02T03:04:05+01:00"},
      {"2024-01-02t03:04:05.1z", "2024-01-02T03:04:05.1Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05-00:00", "2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Time t = MustParse(c.in);
    EXPECT_EQ(MustFormat(t), c.nano);
    auto secs = t.FormatRFC3339Seconds();
    ASSERT_TRUE(secs.has_value());
    EXPECT_EQ(*secs, c.seconds);
  }
}

TEST(TimestampTest, YearsZeroToNineThousandNineHundredNinetyNineFormat) {
  EXPECT_EQ(MustFormat(MustParse("0000-01-01T00:00:00Z")), "0000-01-01T00:00:00Z");
  EXPECT_EQ(MustFormat(MustParse("9999-12-31T23:59:59.999999999Z")),
            "9999-12-31T23:59:59.999999999Z");
  // Year 0 in a positive offset is year -1 in UTC: written in its own offset it is fine.
  Time early = MustParse("0000-01-01T00:30:00+01:00");
  EXPECT_EQ(MustFormat(early), "0000-01-01T00:30:00+01:00");
  EXPECT_FALSE(early.UTC().FormatRFC3339().has_value());
}

TEST(TimestampTest, YearsOutsideTheRangeFailToFormat) {
  Time last = MustParse("9999-12-31T23:59:59Z");
  auto s = last.Add(seconds(1)).FormatRFC3339();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "formatting time: year 10000 outside of range [0,9999]");
  EXPECT_FALSE(last.Add(seconds(1)).FormatRFC3339Seconds().has_value());
  // The same instant in an offset that keeps it in 9999 is fine.
  EXPECT_TRUE(last.Add(seconds(1)).In(-3600).FormatRFC3339().has_value());
  EXPECT_FALSE(Unix(-62167219201, 0).FormatRFC3339().has_value());  // 0000-01-01 minus 1s
}

TEST(TimestampTest, OffsetsOfADayOrMoreFailToFormat) {
  Time t = MustParse("2024-01-02T03:04:05Z");
  EXPECT_TRUE(t.In(86399).FormatRFC3339().has_value());
  EXPECT_FALSE(t.In(86400).FormatRFC3339().has_value());
  EXPECT_FALSE(t.In(-86400).FormatRFC3339Seconds().has_value());
}

TEST(TimestampTest, UncheckedFormatShowsTimesRFC3339CannotHold) {
  Time t = MustParse("2024-01-02T03:04:05.5Z");
  EXPECT_EQ(t.FormatRFC3339Unchecked(), *t.FormatRFC3339());
  EXPECT_EQ(t.In(86400).FormatRFC3339Unchecked(), "2024-01-03T03:04:05.5+24:00");
  EXPECT_EQ(Unix(253402300800, 0).FormatRFC3339Unchecked(), "10000-01-01T00:00:00Z");
  EXPECT_EQ(Unix(-62167219201, 0).FormatRFC3339Unchecked(), "-0001-12-31T23:59:59Z");
}

TEST(TimestampTest, EveryTruncationOfAValidTimeFailsToParse) {
  for (std::string valid : {"2024-03-01T15:30:00.123456789+05:30", "2024-03-01T15:30:00Z"}) {
    for (size_t n = 0; n < valid.size(); ++n) {
      std::string_view prefix(valid.data(), n);
      EXPECT_FALSE(Parse(prefix).has_value()) << prefix;
    }
    EXPECT_TRUE(Parse(valid).has_value());
  }
}

TEST(TimestampTest, BadInputsFailWithTheInputQuoted) {
  struct Case {
    std::string in, why;
  };
  const std::vector<Case> cases = {
      {"", "expected a four-digit year"},
      {"24-03-01T00:00:00Z", "expected a four-digit year"},
      {"+2024-03-01T00:00:00Z", "expected a four-digit year"},
      {"2024/03/01T00:00:00Z", "expected '-' after the year"},
      {"2024-3-01T00:00:00Z", "expected a two-digit month"},
      {"2024-00-01T00:00:00Z", "month out of range"},
      {"2024-13-01T00:00:00Z", "month out of range"},
      {"2024-01-00T00:00:00Z", "day out of range"},
      {"2024-04-31T00:00:00Z", "day out of range"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"1900-02-29T00:00:00Z", "day out of range"},
      {"2024-03-01 00:00:00Z", "expected 'T' between date and time"},
      {"2024-03-01T24:00:00Z", "hour out of range"},
      {"2024-03-01T1:00:00Z", "expected a two-digit hour"},
      {"2024-03-01T00:60:00Z", "minute out of range"},
      {"2024-03-01T00:00:60Z", "second out of range"},
      {"2024-03-01T00:00Z", "expected ':' after the minutes"},
      {"2024-03-01T00:00:5Z", "expected two-digit seconds"},
      {"2024-03-01T00:00:00.Z", "expected digits after the decimal point"},
      {"2024-03-01T00:00:00,5Z", "expected zone \"Z\" or ±hh:mm"},
      {"2024-03-01T00:00:00.1234567890Z", "more than nine fraction digits"},
      {"2024-03-01T00:00:00", "missing zone (\"Z\" or ±hh:mm)"},
      {"2024-03-01T00:00:00UTC", "expected zone \"Z\" or ±hh:mm"},
      {"2024-03-01T00:00:00+0100", "expected ':' in the zone offset"},
      {"2024-03-01T00:00:00+1:00", "expected two-digit zone hours"},
      {"2024-03-01T00:00:00+24:00", "zone offset hour out of range"},
      {"2024-03-01T00:00:00-01:60", "zone offset minute out of range"},
      {"2024-03-01T00:00:00Zjunk", "unexpected text after the zone"},
      {"2024-03-01T00:00:00+01:00 ", "unexpected text after the zone"},
      {"2024-03-01T00:00:00ZZ", "unexpected text after the zone"},
      {std::string("2024-03-01T00:00:00Z\0", 21), "unexpected text after the zone"},
  };
  for (const auto& c : cases) {
    auto t = Parse(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().Message(), text::Sprintf("parsing time %q as RFC 3339: %s", c.in, c.why));
  }
}

TEST(TimestampTest, ComparisonIsByInstantAcrossOffsets) {
  Time utc = MustParse("2024-03-01T10:00:00Z");
  Time ist = MustParse("2024-03-01T15:30:00+05:30");
  Time pst = MustParse("2024-03-01T02:00:00.000000001-08:00");
  EXPECT_EQ(utc, ist);
  EXPECT_NE(utc.Offset(), ist.Offset());
  EXPECT_LT(ist, pst);  // 15:30 local is earlier than 02:00 local here
  EXPECT_GT(pst, utc);
  EXPECT_EQ(pst.Sub(ist), nanoseconds(1));
  EXPECT_EQ(ist.Sub(pst), nanoseconds(-1));
  EXPECT_EQ(utc.In(3600), utc);
  EXPECT_EQ(MustFormat(utc.In(3600)), "2024-03-01T11:00:00+01:00");
  EXPECT_EQ(MustFormat(ist.UTC()), "2024-03-01T10:00:00Z");
}

TEST(TimestampTest, ZeroValueIsTheFirstInstantOfYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(MustFormat(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_TRUE(MustParse("0001-01-01T00:00:00Z").IsZero());
  EXPECT_TRUE(MustParse("0001-01-01T01:00:00+01:00").IsZero());
  EXPECT_FALSE(zero.Add(nanoseconds(1)).IsZero());
  EXPECT_FALSE(Unix(0, 0).IsZero());
  EXPECT_LT(zero, Unix(0, 0));
}

TEST(TimestampTest, StringIsTheDefaultTextOfATime) {
  EXPECT_EQ(MustParse("2024-03-01T10:00:00Z").String(), "2024-03-01 10:00:00 +0000 UTC");
  EXPECT_EQ(MustParse("2024-03-01T10:00:00.250+02:00").String(),
            "2024-03-01 10:00:00.25 +0200 +0200");
  EXPECT_EQ(MustParse("2024-03-01T10:00:00-09:30").String(), "2024-03-01 10:00:00 -0930 -0930");
  EXPECT_EQ(text::Sprintf("at %v", MustParse("2024-03-01T10:00:00Z")),
            "at 2024-03-01 10:00:00 +0000 UTC");
  // Outside the RFC 3339 years String still writes something sensible.
  EXPECT_EQ(Time().Add(-hours(24 * 367)).String(), "-0001-12-31 00:00:00 +0000 UTC");
  EXPECT_EQ(MustParse("9999-12-31T23:59:59Z").Add(seconds(1)).String(),
            "10000-01-01 00:00:00 +0000 UTC");
}

TEST(TimestampTest, UnixCarriesNanosecondsAndAddSaturates) {
  EXPECT_EQ(Unix(1, -1).UnixNano(), 999999999);
  EXPECT_EQ(Unix(0, 2'500'000'000).Unix(), 2);
  EXPECT_EQ(Unix(0, 2'500'000'000).Nanosecond(), 500000000);
  EXPECT_EQ(Unix(0, -1).Unix(), -1);
  EXPECT_EQ(Unix(0, -1).Nanosecond(), 999999999);
  EXPECT_EQ(Unix(1709287200, 0), MustParse("2024-03-01T10:00:00Z"));

  Time t = MustParse("2024-03-01T10:00:00.9Z");
  EXPECT_EQ(MustFormat(t.Add(nanoseconds(100'000'001))), "2024-03-01T10:00:01.000000001Z");
  EXPECT_EQ(MustFormat(t.Add(-hours(24 * 366))), "2023-03-01T10:00:00.9Z");
  EXPECT_EQ(t.Add(-hours(5)).Sub(t), -hours(5));

  const int64_t kMax = std::numeric_limits<int64_t>::max();
  Time far = Unix(kMax, 0);
  EXPECT_EQ(far.Add(hours(1)).Unix(), kMax);
  EXPECT_GE(far.Add(hours(1)), far);
  EXPECT_EQ(far.Sub(Time()), nanoseconds::max());
  EXPECT_EQ(Time().Sub(far), nanoseconds::min());
  EXPECT_EQ(far.UnixNano(), kMax);
  EXPECT_FALSE(far.FormatRFC3339().has_value());
  EXPECT_FALSE(far.String().empty());
  EXPECT_FALSE(far.In(3600).String().empty());
}

TEST(TimestampTest, NowIsInUTCAndMovesForward) {
  Time a = Now();
  Time b = Now();
  EXPECT_EQ(a.Offset(), 0);
  EXPECT_LE(a, b);
  EXPECT_GT(a, MustParse("2024-01-01T00:00:00Z"));
}

TEST(TimestampTest, HTTPDatesInTheirThreeForms) {
  const int64_t want = 784111777;  // 1994-11-06T08:49:37Z
  for (std::string_view s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994", "Sun Nov 06 08:49:37 1994"}) {
    auto t = ParseHTTPDate(s);
    ASSERT_TRUE(t) << s << ": " << t.error().Message();
    EXPECT_EQ(t->Unix(), want) << s;
    EXPECT_EQ(t->Offset(), 0) << s;
  }
  EXPECT_EQ(ParseHTTPDate("Thursday, 01-Jan-37 00:00:00 GMT")->Unix(), 2114380800);  // 2037
  for (std::string_view full : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                                "Sun Nov  6 08:49:37 1994"}) {
    for (size_t n = 0; n < full.size(); ++n) {
      EXPECT_FALSE(ParseHTTPDate(full.substr(0, n))) << full.substr(0, n);
    }
  }

  for (std::string_view bad :
       {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37 GMT ",
        "sun, 06 Nov 1994 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"}) {
    auto t = ParseHTTPDate(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_TRUE(t.error().Message().starts_with("parsing time ")) << t.error().Message();
  }
}

}  // namespace
}  // namespace timestamp
