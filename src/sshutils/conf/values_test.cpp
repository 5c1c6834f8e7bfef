#include "sshutils/conf/values.h"

#include <gtest/gtest.h>

#include "sshutils/conf/keywords.h"
#include "sshutils/conf/parse_error.h"

namespace sshutils::conf {
namespace {

constexpr int64_t kSec = 1'000'000'000;

TEST(KeywordsTest, LookupIgnoresCase) {
  EXPECT_EQ(LookupKeyword("HostName"), 49);
  EXPECT_EQ(LookupKeyword("hostname"), 49);
  EXPECT_EQ(LookupKeyword("HOSTNAME"), 49);
  EXPECT_EQ(LookupKeyword("include"), tokInclude);
  EXPECT_EQ(LookupKeyword("nosuchthing"), std::nullopt);
  EXPECT_EQ(opCodes().size(), 99u);
  EXPECT_EQ(YesNoAskAlwaysEtcReverseMap().at(YesNoAskAlwaysEtc::AcceptNew), "accept-new");
  EXPECT_EQ(YesNoAskAlwaysEtcMap().size(), 11u);
  EXPECT_EQ(commaSep().size(), 11u);
  EXPECT_EQ(spaceSep().size(), 5u);
}

TEST(SizeTest, ParseAndPrintBack) {
  struct Case {
    const char* text;
    int64_t v;
  };
  const Case ok[] = {
      {"1G", int64_t{1} << 30}, {"512k", 524288}, {"10", 10}, {"k1", 1024}, {"1m", 1 << 20}};
  for (const auto& c : ok) {
    Size s;
    ASSERT_TRUE(s.Parse(c.text)) << c.text;
    EXPECT_EQ(s.V, c.v) << c.text;
    EXPECT_EQ(s.String(), c.text);
  }
  struct Bad {
    const char* text;
    const char* msg;
  };
  const Bad bad[] = {
      {"1.5G", "only numbers and an optional size specifier (k|m|g) allowed"},
      {"-1", "only numbers and an optional size specifier (k|m|g) allowed"},
      {"default", "only numbers and an optional size specifier (k|m|g) allowed"},
      {"k", "field must be numeric"},
      {"", "field must be numeric"},
      {"99999999999999999999", "field must be numeric"},
      {"9999999999999g", "size is too large"},
  };
  for (const auto& c : bad) {
    Size s;
    auto st = s.Parse(c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Message(), c.msg);
    EXPECT_NE(errors::Cast<LexemeError>(st.error()), nullptr);
  }
}

TEST(SizeTest, InMemoryNormalForm) {
  struct Case {
    int64_t v;
    const char* want;
  };
  const Case cases[] = {{1024, "1k"},
                        {1536, "1536"},
                        {int64_t{1} << 30, "1g"},
                        {int64_t{1} << 40, "1024g"},
                        {0, "0g"},
                        {-1, ""},
                        {7, "7"}};
  for (const auto& c : cases) EXPECT_EQ((Size{c.v, std::nullopt}).String(), c.want) << c.v;
}

TEST(DurationTest, ParseAndPrint) {
  struct Case {
    const char* text;
    int64_t seconds;
  };
  const Case ok[] = {{"90", 90}, {"1m30s", 90}, {"1h30", 3630}, {"2W", 14 * 86400}, {"1H", 3600}};
  for (const auto& c : ok) {
    Duration d;
    ASSERT_TRUE(d.Parse(c.text)) << c.text;
    EXPECT_EQ(d.V, c.seconds * kSec) << c.text;
    EXPECT_EQ(d.String(), c.text);
  }
  struct Bad {
    const char* text;
    const char* msg;
  };
  const char* chars = "only numbers and an optional time specifier (s|m|h|d|w) allowed";
  const Bad bad[] = {{"", "Duration cannot be empty"},
                     {"1h 30m", chars},
                     {"1.5h", chars},
                     {"h", "field must be numeric"},
                     {"99999999999w", "duration is too large"}};
  for (const auto& c : bad) {
    Duration d;
    auto st = d.Parse(c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Message(), c.msg) << c.text;
  }
  struct Mem {
    int64_t seconds;
    const char* want;
  };
  const Mem mem[] = {{3601, "1h1s"}, {1, "1s"},       {1200, "20m"}, {90, "1m30s"},
                     {604800, "1w"}, {90000, "1d1h"}, {0, ""},       {-5, ""}};
  for (const auto& c : mem) {
    EXPECT_EQ((Duration{c.seconds * kSec, std::nullopt}).String(), c.want) << c.seconds;
  }
  EXPECT_EQ((Duration{-1, std::nullopt}).Seconds(), 0);
  EXPECT_EQ((Duration{1999999999, std::nullopt}).Seconds(), 1);
}

TEST(RekeyLimitTest, ParsePrintAndAmounts) {
  struct Case {
    const char* text;
    const char* printed;
    uint64_t bytes;
    int64_t seconds;
  };
  const Case cases[] = {
      {"1G 1h", "1G 1h", uint64_t{1} << 30, 3600},
      {"1g   NONE", "1g none", uint64_t{1} << 30, 0},
      {"500M none", "500M none", uint64_t{500} << 20, 0},
      {"1G", "1G", uint64_t{1} << 30, -1},
  };
  for (const auto& c : cases) {
    RekeyLimit r;
    ASSERT_TRUE(r.Parse(c.text)) << c.text;
    EXPECT_EQ(r.String(), c.printed);
    EXPECT_EQ(r.Bytes(), c.bytes) << c.text;
    EXPECT_EQ(r.Seconds(), c.seconds) << c.text;
  }
  RekeyLimit mem;
  mem.size = Size{1 << 20, std::nullopt};
  EXPECT_EQ(mem.String(), "1m");
  mem.size = Size{-1, std::nullopt};
  mem.duration = Duration{-1, std::nullopt};
  EXPECT_EQ(mem.String(), "default none");
  EXPECT_EQ(mem.Bytes(), 0u);
  EXPECT_EQ(RekeyLimit{}.Bytes(), 0u);

  for (const char* bad : {"default 1h", "1G 1x", "", "1G 1h 2"}) {
    RekeyLimit r;
    EXPECT_FALSE(r.Parse(bad)) << bad;
  }
}

TEST(HostPortTest, ParseAndPrint) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    bool wildcard;
    const char* printed;
  };
  const Case cases[] = {
      {"localhost:1080", "localhost", 1080, false, "localhost:1080"},
      {":1080", "", 1080, true, "*:1080"},
      {"*:1080", "", 1080, true, "*:1080"},
      {"0.0.0.0:1080", "", 1080, true, "*:1080"},
      {"[::]:1080", "", 1080, true, "*:1080"},
      {"1080", "", 1080, false, "1080"},
      {"[::1]:1080", "::1", 1080, false, "[::1]:1080"},
      {"h:0", "h", 0, false, "h:0"},
      {"h:-5", "h", -5, false, "h:-5"},
      {"h:70000", "h", 70000, false, "h:70000"},
  };
  for (const auto& c : cases) {
    HostPort hp;
    ASSERT_TRUE(hp.Parse(c.text)) << c.text;
    EXPECT_EQ(hp.Host, c.host) << c.text;
    EXPECT_EQ(hp.Port, c.port) << c.text;
    EXPECT_EQ(hp.Wildcard, c.wildcard) << c.text;
    EXPECT_EQ(hp.String(), c.printed);
  }
  for (const char* bad : {"a:b:1", "[::1", "[::1]", "h:", "h:x", "x", "[a]x:1", "a]:1"}) {
    HostPort hp;
    EXPECT_FALSE(hp.Parse(bad)) << bad;
  }
}

TEST(ForwardTest, ParseAndErrors) {
  Forward f;
  ASSERT_TRUE(f.Parse("8080 localhost:80"));
  EXPECT_EQ(f.String(), "8080 localhost:80");
  ASSERT_TRUE(f.Parse("/tmp/a.sock  /tmp/b.sock"));
  EXPECT_EQ(f.String(), "/tmp/a.sock /tmp/b.sock");
  EXPECT_TRUE(std::holds_alternative<UnixSocketForwardPart>(f.Listen));
  ASSERT_TRUE(f.Parse("[::1]:80 /s"));
  EXPECT_EQ(f.String(), "[::1]:80 /s");

  struct Bad {
    const char* text;
    const char* msg;
  };
  const Bad bad[] = {
      {"8080", "Forwarding specification must contain 2 fields"},
      {"1 2 3", "Forwarding specification must contain 2 fields"},
      {"a:b:c h:1",
       "First argument of Forwarding specification must be host:port, port, or "
       "/path/to/unix.socket"},
      {"8080 h:x",
       "Second argument of a Forwarding specification must be host:port or /path/to/unix.socket"},
      {"8080 *:80", "Second argument of a Forwarding specification must include an address"},
      {"8080 80", "Second argument of a Forwarding specification must include an address"},
  };
  for (const auto& c : bad) {
    Forward g;
    auto st = g.Parse(c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Message(), c.msg) << c.text;
  }
}

TEST(ControlPersistTest, ParseAndPrint) {
  struct Case {
    const char* text;
    int64_t seconds;
    int64_t v;
    const char* printed;
  };
  const Case cases[] = {
      {"10m", 600, 600 * kSec, "10m"},
      {"no", 0, -1, "no"},
      {"Yes", 0, 0, "Yes"},
      {"60", 60, 60 * kSec, "60"},
  };
  for (const auto& c : cases) {
    ControlPersist cp;
    ASSERT_TRUE(cp.Parse(c.text)) << c.text;
    EXPECT_EQ(cp.Seconds(), c.seconds) << c.text;
    EXPECT_EQ(cp.duration.V, c.v) << c.text;
    EXPECT_EQ(cp.String(), c.printed);
  }
  EXPECT_EQ((ControlPersist{Duration{-1, std::nullopt}}).String(), "no");
  EXPECT_EQ((ControlPersist{Duration{0, std::nullopt}}).String(), "yes");
  EXPECT_EQ((ControlPersist{Duration{300 * kSec, std::nullopt}}).String(), "5m");
  ControlPersist cp;
  auto st = cp.Parse("maybe");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "ControlPersist must specify a duration: only numbers and an optional time "
            "specifier (s|m|h|d|w) allowed");
}

TEST(DeQuoteTest, TrimsThenDropsOneQuoteEachSide) {
  EXPECT_EQ(DeQuote("  \"a b\" "), "a b");
  EXPECT_EQ(DeQuote("\"\"x\"\""), "\"x\"");
  EXPECT_EQ(DeQuote("a\"b"), "a\"b");
  EXPECT_EQ(DeQuote("\""), "");
  EXPECT_EQ(DeQuote("\" a \""), " a ");
}

TEST(ErrorTextTest, LexemeAndParseErrors) {
  EXPECT_EQ((LexemeError{"m", "cfg", 12}).Error(), "cfg:12: m");
  EXPECT_EQ((LexemeError{"m", "", 12}).Error(), "line 12: m");
  EXPECT_EQ((LexemeError{"m", "cfg", 0}).Error(), "cfg:m");
  EXPECT_EQ((LexemeError{"m", "", 0}).Error(), "m");
  EXPECT_EQ((ParseError{"x", "cfg", 0, std::nullopt}).Error(), "Parse Error: 'x' (cfg)");
  EXPECT_EQ((ParseError{"x", "", 7, std::nullopt}).Error(), "Parse Error: 'x' (line 7)");
  EXPECT_EQ((ParseError{"x", "cfg", 7, std::nullopt}).Error(), "Parse Error: 'x' (cfg:7)");
  EXPECT_EQ((ParseError{"10x", "cfg", 12,
                        LexemeError{"only numbers and an optional size specifier (k|m|g) allowed",
                                    "cfg", 12}})
                .Error(),
            "Parse Error: '10x' (cfg:12: only numbers and an optional size specifier (k|m|g) "
            "allowed)");
}

}  // namespace
}  // namespace sshutils::conf
