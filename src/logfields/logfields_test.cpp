#include "logfields/logfields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "slog/capture.h"

namespace logfields {
namespace {

using ::testing::ElementsAre;

struct Host {
  std::string name;
  std::string String() const { return "host:" + name; }
};

TEST(ErrorTest, NilErrorAddsNothingToTheRecordButKeyErrorKeepsItsKey) {
  auto capture = std::make_shared<slog::CaptureHandler>();
  slog::Logger logger(capture);
  const errors::Error none;
  logger.Error("failed", Error(none), KeyError("cause", none), slog::String("action", "x"));
  auto records = capture->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].attrs, ElementsAre(slog::Null("cause"), slog::String("action", "x")));
}

TEST(ErrorTest, ErrorLogsTheWholeMessageUnderError) {
  const errors::Error cause = errors::New("connection refused");
  const errors::Error err = errors::Errorf("dialing %s: %w", "host", cause);
  EXPECT_EQ(Error(err), slog::String("error", "dialing host: connection refused"));
  EXPECT_EQ(KeyError("lastErr", err), slog::String("lastErr", "dialing host: connection refused"));
}

TEST(StringerTest, UsesTheTextFormAndAbsentValueAddsNothing) {
  const Host h{"db1"};
  const Host* none = nullptr;
  EXPECT_EQ(Stringer("target", h), slog::String("target", "host:db1"));
  EXPECT_EQ(Stringer("target", &h), slog::String("target", "host:db1"));
  EXPECT_TRUE(Stringer("target", none).IsEmpty());
}

TEST(StringsTest, KeepsTheListAsAList) {
  slog::Attr a = Strings("args", {"ssh", "-p", "22"});
  EXPECT_EQ(a.value.kind(), slog::Value::Kind::kStrings);
  EXPECT_THAT(a.value.AsStrings(), ElementsAre("ssh", "-p", "22"));
}

TEST(ByteStringTest, AbsentBufferAddsNothingAndEmptyBufferGivesEmptyText) {
  const std::vector<uint8_t> bytes = {'o', 'k', 0x00, 0xff};
  const std::vector<uint8_t> empty;
  const std::vector<uint8_t>* absent = nullptr;
  const std::string body = "{\"a\":1}";
  EXPECT_EQ(ByteString("body", &bytes), slog::String("body", std::string("ok\0\xff", 4)));
  EXPECT_EQ(ByteString("body", &body), slog::String("body", body));
  EXPECT_EQ(ByteString("body", &empty), slog::String("body", ""));
  EXPECT_TRUE(ByteString("body", absent).IsEmpty());
  EXPECT_TRUE(ByteString("body", nullptr).IsEmpty());
}

TEST(StringpTest, AbsentTextIsNil) {
  const std::string s = "team-a";
  const std::string empty;
  EXPECT_EQ(Stringp("team", &s), slog::String("team", "team-a"));
  EXPECT_EQ(Stringp("team", &empty), slog::String("team", ""));
  EXPECT_EQ(Stringp("team", nullptr), slog::String("team", "nil"));
}

TEST(URLTest, HidesTheUserNameAndThePassword) {
  const std::string with_pw = "https://ann:s3cret@proxy.example.com:8443/a?b=c";
  EXPECT_EQ(URL("proxy", with_pw),
            slog::String("proxy", "https://xxxxx:xxxxx@proxy.example.com:8443/a?b=c"));
  EXPECT_EQ(URLp("proxy", &with_pw),
            slog::String("proxy", "https://xxxxx:xxxxx@proxy.example.com:8443/a?b=c"));
  EXPECT_EQ(URLp("proxy", nullptr), slog::String("proxy", "nil"));
}

TEST(RedactURLTest, ReplacesTheUserInformationOfTheAuthorityAndNothingElse) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://user:pass@host:8080/p?q=1#f", "http://xxxxx:xxxxx@host:8080/p?q=1#f"},
      {"http://user@host/", "http://xxxxx@host/"},
      {"http://host/", "http://host/"},
      {"https://user:@host", "https://xxxxx:xxxxx@host"},
      {"http://:pw@host", "http://:xxxxx@host"},
      {"http://user:p%40ss@host", "http://xxxxx:xxxxx@host"},
      {"http://user:p@ss@host/x", "http://xxxxx:xxxxx@host/x"},
      {"http://user:pw:more@host", "http://xxxxx:xxxxx@host"},
      {"socks5://u:p@[::1]:1080", "socks5://xxxxx:xxxxx@[::1]:1080"},
      {"//u:p@host/x", "//xxxxx:xxxxx@host/x"},
      {"http://host/path@a:b", "http://host/path@a:b"},
      // Any '@' may end the user information to some parser.
      {"http://user:pa/ss@proxy:3128", "http://xxxxx:xxxxx@proxy:3128"},
      {"http://user:pa?ss@proxy:3128/x", "http://xxxxx:xxxxx@proxy:3128/x"},
      {"http://user:pa#ss@proxy", "http://xxxxx:xxxxx@proxy"},
      {"http://us/er:pw@host", "http://xxxxx:xxxxx@host"},
      {"http://host?q=a:b@c", "http://xxxxx:xxxxx@c"},
      {"http://host#a:b@c", "http://xxxxx:xxxxx@c"},
      {"http://[::1]:80/", "http://[::1]:80/"},
      {"mailto:user:pw@example.com", "mailto:user:pw@example.com"},
      {"not a url", "not a url"},
      {"", ""},
      {"http://", "http://"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(RedactURLTest, EveryTruncationIsLeftAloneOrRedacted) {
  // Until the '@' arrives there is no user information, so nothing changes;
  // from then on neither the name nor the password shows.
  const std::string url = "https://user:topsecret@host:1/p?q#f";
  const size_t at = url.find('@');
  for (size_t n = 0; n <= url.size(); ++n) {
    const std::string prefix = url.substr(0, n);
    const std::string out = RedactURL(prefix);
    if (n <= at) {
      EXPECT_EQ(out, prefix);
    } else {
      EXPECT_EQ(out, "https://xxxxx:xxxxx" + url.substr(at, n - at));
    }
  }
}

TEST(IntTest, WidenWithoutChangingTheValue) {
  EXPECT_EQ(Int32("n", std::numeric_limits<int32_t>::min()),
            slog::Int64("n", std::numeric_limits<int32_t>::min()));
  EXPECT_EQ(Int32("n", -1), slog::Int64("n", -1));
  EXPECT_EQ(Uint32("n", std::numeric_limits<uint32_t>::max()), slog::Uint64("n", 4294967295u));
}

TEST(LenTest, CountsElementsOfAnyListAndBytesOfText) {
  const std::vector<std::string> none;
  const std::vector<const Host*> hosts = {nullptr, nullptr, nullptr};
  const std::list<int> l = {1, 2};
  const std::map<int, int> m = {{1, 1}};
  const std::array<uint8_t, 5> bytes{};
  EXPECT_EQ(Len("servers", none), slog::Int64("servers", 0));
  EXPECT_EQ(Len("servers", hosts), slog::Int64("servers", 3));
  EXPECT_EQ(Len("n", l), slog::Int64("n", 2));
  EXPECT_EQ(Len("n", m), slog::Int64("n", 1));
  EXPECT_EQ(Len("n", bytes), slog::Int64("n", 5));
  EXPECT_EQ(Len("n", std::string("h\xC3\xA9")), slog::Int64("n", 3));
  EXPECT_EQ(Len("n", "abc"), slog::Int64("n", 3));
}

}  // namespace
}  // namespace logfields
