#include "urlparse/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace urlparse {
namespace {

struct Case {
  std::string in, want;
};

// Each mask is a fixed point: masking what was shown changes nothing, so a
// text masked twice (a logged error that quotes a masked URL) reads the same.
void ExpectMasks(std::string (*mask)(std::string_view), const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(mask(c.in), c.want) << c.in;
    EXPECT_EQ(mask(c.want), c.want) << c.want;
  }
}

TEST(RedactUserInfoTest, HidesTheNameAndThePasswordAndKeepsTheRest) {
  ExpectMasks(
      RedactUserInfo,
      {
          {"http://user:pass@host:8080/p?q=1#f", "http://xxxxx:xxxxx@host:8080/p?q=1#f"},
          {"https://TOKEN@host/", "https://xxxxx@host/"},
          {"https://ghp_abc123@host:8443/v1", "https://xxxxx@host:8443/v1"},
          {"https://user:@host", "https://xxxxx:xxxxx@host"},
          {"http://:pw@host", "http://:xxxxx@host"},
          {"https://@host/v1", "https://@host/v1"},
          {"http://user:p@ss@host/x", "http://xxxxx:xxxxx@host/x"},
          {"http://us%65r:p%40ss@proxy:3128/x?q#f", "http://xxxxx:xxxxx@proxy:3128/x?q#f"},
          {"socks5://u:p@[::1]:1080", "socks5://xxxxx:xxxxx@[::1]:1080"},
          {"//u:p@host/x", "//xxxxx:xxxxx@host/x"},
          {"//TOKEN@host/x", "//xxxxx@host/x"},
          // Any '@' after a ':' may end the user information to some
          // parser.
          {"http://user:pa/ss@proxy:3128", "http://xxxxx:xxxxx@proxy:3128"},
          {"http://us/er:pw@host", "http://xxxxx:xxxxx@host"},
          {"http://host?q=a:b@c", "http://xxxxx:xxxxx@c"},
          // A name alone ends with the authority: a path's '@' stays.
          {"https://host/v1/accounts/alice@corp/x", "https://host/v1/accounts/alice@corp/x"},
          {"https://TOKEN@host/accounts/alice@corp", "https://xxxxx@host/accounts/alice@corp"},
          {"http://host/path@a:b", "http://host/path@a:b"},
          // A second authority in the path, query or a list after a comma.
          {"http://a.example/x,//T0KEN@b.example/", "http://a.example/x,//xxxxx@b.example/"},
          {"http://a.example/,T0KEN@proxy.example:3128",
           "http://a.example/,xxxxx@proxy.example:3128"},
          {"https://T1@a/p?next=//T2@b/q#//T3@c", "https://xxxxx@a/p?next=//xxxxx@b/q#//xxxxx@c"},
          {"http://a/x,y,//T2@b/,alice@corp,T0KEN@p:1",
           "http://a/x,y,//xxxxx@b/,alice@corp,xxxxx@p:1"},
          {"https://host/a//b/alice@corp", "https://host/a//b/alice@corp"},
          // No authority, nothing to hide.
          {"mailto:user:pw@example.com", "mailto:user:pw@example.com"},
          {"http://[::1]:80/", "http://[::1]:80/"},
          {"not a url", "not a url"},
          {"", ""},
          {"http://", "http://"},
      });
}

TEST(RedactUserInfoTest, EveryTruncationIsLeftAloneOrHidden) {
  // Until the '@' arrives there is no user information, so nothing changes;
  // from then on neither the name nor the password shows.
  for (const std::string url : {"https://user:topsecret@host:1/p?q#f", "https://TOKEN@host:1/p"}) {
    const size_t at = url.find('@');
    const std::string shown = url.find(':', 8) < at ? "https://xxxxx:xxxxx" : "https://xxxxx";
    for (size_t n = 0; n <= url.size(); ++n) {
      const std::string prefix = url.substr(0, n);
      EXPECT_EQ(RedactUserInfo(prefix), n <= at ? prefix : shown + url.substr(at, n - at));
    }
  }
}

// Proxy settings are often written without a scheme, which the proxy code
// reads as http://.
TEST(RedactProxyUserInfoTest, ReadsATextWithoutSchemeAsHTTP) {
  ExpectMasks(RedactProxyUserInfo,
              {
                  {"u:pw@proxy:3128", "xxxxx:xxxxx@proxy:3128"},
                  {"TOKEN@proxy:3128", "xxxxx@proxy:3128"},
                  {"TOKEN@proxy", "xxxxx@proxy"},
                  {"http://TOKEN@proxy:3128", "http://xxxxx@proxy:3128"},
                  {"socks5://u:pw@proxy:1080", "socks5://xxxxx:xxxxx@proxy:1080"},
                  {"proxy:3128", "proxy:3128"},
                  {"", ""},
              });
}

TEST(RedactUserInfoInTextTest, FindsURLsAndSchemelessAuthoritiesButKeepsNames) {
  ExpectMasks(
      RedactUserInfoInText,
      {
          // Whole arguments.
          {"https://TOKEN@host/", "https://xxxxx@host/"},
          {"u:pw@host", "xxxxx:xxxxx@host"},
          {"u:pw@host:3128/x", "xxxxx:xxxxx@host:3128/x"},
          {"TOKEN@proxy:3128", "xxxxx@proxy:3128"},
          {"TOKEN@[::1]:3128", "xxxxx@[::1]:3128"},
          {"//TOKEN@host", "//xxxxx@host"},
          // Names, not credentials.
          {"ann@web01", "ann@web01"},
          {"alice@example.com", "alice@example.com"},
          {"git@github.example:org/repo.git", "git@github.example:org/repo.git"},
          {"ann@web01:", "ann@web01:"},
          {"@host:22", "@host:22"},
          {R"(("user@" or "user:password@"))", R"(("user@" or "user:password@"))"},
          {"web01", "web01"},
          // URLs in text: an error, a remote command, a file.
          {R"(Get "https://TOKEN@host/v1": connection refused)",
           R"(Get "https://xxxxx@host/v1": connection refused)"},
          {"curl -sf https://u:pw@h/a && echo ok", "curl -sf https://xxxxx:xxxxx@h/a && echo ok"},
          {"url=https://u:pw@h", "url=https://xxxxx:xxxxx@h"},
          {"Unsupported proxy syntax in 'u:pw@proxy:3128'",
           "Unsupported proxy syntax in 'xxxxx:xxxxx@proxy:3128'"},
          {"forward_proxy = \"u:pw@p:3128\" # by ann@corp\n",
           "forward_proxy = \"xxxxx:xxxxx@p:3128\" # by ann@corp\n"},
          {"x = \"http://u:pa\\\"ss@p:3128\"", "x = \"http://xxxxx:xxxxx@p:3128\""},
          {"mail bob@example.com about https://host/a@b",
           "mail bob@example.com about https://host/a@b"},
          {"  \t\n", "  \t\n"},
          {"", ""},
      });
}

// A file copied a block at a time is masked as it would be whole, wherever
// the blocks are cut, also inside a URL or between its words.
TEST(TextMaskerTest, MasksPiecesAsTheWholeText) {
  const std::string text =
      "time=1 msg=\"invalid proxy address \\\"http://alice:50%off-S3CRET@proxy.corp:3128\\\"\"\n"
      "args=[vdk http://a.example/,T0KEN@proxy.example:3128]\n\tu:pw@host:3128 end";
  const std::string want = RedactUserInfoInText(text);
  ASSERT_EQ(want.find("S3CRET"), std::string::npos);
  for (size_t step = 1; step <= text.size(); ++step) {
    TextMasker m;
    std::string got;
    for (size_t i = 0; i < text.size(); i += step) got += m.Write(text.substr(i, step));
    got += m.Finish();
    EXPECT_EQ(got, want) << step;
  }
}

// A word without white space is held only up to a bound, then masked as it
// stands: the memory held does not grow with the input.
TEST(TextMaskerTest, LetsGoOfAWordPastTheBound) {
  TextMasker m;
  const std::string block(64 * 1024, 'a');
  size_t out = 0;
  for (size_t i = 0; i < 2 * TextMasker::kMaxHeldWord / block.size(); ++i) {
    out += m.Write(block).size();
  }
  EXPECT_GE(out, TextMasker::kMaxHeldWord);
  EXPECT_EQ(out + m.Finish().size(), 2 * TextMasker::kMaxHeldWord);
}

}  // namespace
}  // namespace urlparse
