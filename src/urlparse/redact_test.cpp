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

// A message that quotes a proxy setting shows what may be shown of it: the
// masked form of one that parses, only the scheme of one that does not,
// whose user part cannot be told from the rest.
TEST(MaskProxyValueInTextTest, ShowsAValueThatDoesNotParseOnlyUpToItsScheme) {
  struct Case {
    std::string value, want;
  };
  const std::vector<Case> cases = {
      {"http://alice:Pw0rd S3cr3t@127.0.0.1:3128", "http://..."},
      {"alice:Pw0rd://S3cr3t@127.0.0.1:3128", "..."},
      {"http://alice:Pw0rd%S3cr3t@127.0.0.1:3128", "http://..."},
      {"http://alice:Pw0rd@127.0.0.1:3128", "http://xxxxx:xxxxx@127.0.0.1:3128"},
      {"alice:Pw0rd@proxy:3128", "xxxxx:xxxxx@proxy:3128"},
      // Only where it stands as the value: the message's own blanks stay.
      {" ", "..."},
      {"http://a'b:pw x@p:1", "http://..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShownProxyValue(c.value), c.want) << c.value;
    EXPECT_EQ(MaskProxyValueInText(
                  "Unsupported proxy syntax in '" + c.value + "' (\"" + c.value + "\")", c.value),
              "Unsupported proxy syntax in '" + c.want + "' (\"" + c.want + "\")");
  }
  EXPECT_EQ(MaskProxyValueInText("no proxy here", ""), "no proxy here");
  // A message cut at its bound inside the value.
  EXPECT_EQ(MaskProxyValueInText("Unsupported proxy syntax in 'http://alice:Pw0rd S3",
                                 "http://alice:Pw0rd S3cr3t@127.0.0.1:3128"),
            "Unsupported proxy syntax in 'http://...");
  // Unquoted, the same text is a word of the message, not the value.
  EXPECT_EQ(MaskProxyValueInText("Could not resolve proxy: a b", " "),
            "Could not resolve proxy: a b");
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
          // "://" in a password does not start a URL there.
          {"Unsupported proxy syntax in 'alice:pa://ss@127.0.0.1:3128'",
           "Unsupported proxy syntax in 'xxxxx:xxxxx@127.0.0.1:3128'"},
          {"\"proxy\":\"alice:pa://ss@p:3128\"", "\"proxy\":\"xxxxx:xxxxx@p:3128\""},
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

// Where two long texts first differ, for a readable failure.
std::string FirstDifference(const std::string& got, const std::string& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return "";
  const size_t from = i < 16 ? 0 : i - 16;
  return "at " + std::to_string(i) + ": got \"" + got.substr(from, 48) + "\", want \"" +
         want.substr(from, 48) + "\"";
}

// Masks text through a TextMasker fed in blocks of the given size.
std::string MaskInBlocks(std::string_view text, size_t block) {
  TextMasker m;
  std::string got;
  for (size_t i = 0; i < text.size(); i += block) got += m.Write(text.substr(i, block));
  return got + m.Finish();
}

// A word longer than the bound, with a user part where the masker must let
// go of what it holds: the user part (the name, its colon or the password,
// with and without a port, with and without a scheme, as one URL or a
// URL's widest reading from an earlier one) comes out masked as the whole
// text masks it, wherever the blocks are cut.
TEST(TextMaskerTest, AUserPartAcrossTheBoundIsMaskedAsInTheWholeText) {
  constexpr size_t kBound = TextMasker::kMaxHeldWord;
  struct Case {
    const char* name;
    std::string before;  // ends at the first byte of the user part
    std::string user;    // "alice:S3CRET" or a token
    std::string after;   // from the '@'
  };
  const std::string pad(kBound - 128, 'a');
  const std::vector<Case> cases = {
      {"in a compact JSON line", "{\"pad\":\"" + pad + "\",\"url\":\"https://", "alice:S3CRET",
       "@api.corp/v1\",\"n\":1}\n"},
      {"with a port, after an earlier URL",
       "{\"self\":\"https://api.corp/x\",\"pad\":\"" + pad + "\",\"url\":\"https://",
       "alice:S3CRET", "@api.corp:8443/v1\"}\n"},
      {"a long name", "x https://" + pad, "alice:S3CRET", "@api.corp:8443/v1 y"},
      {"a token with a port", "https://" + pad, "alice-S3CRET", "@api.corp:8443/v1"},
      {"without a scheme", "proxy=" + pad, "alice:S3CRET", "@proxy.corp:3128\n"},
      {"a token without a scheme", pad, "alice-S3CRET", "@proxy.corp:3128"},
      {"with \"://\" in the password", pad + "x", "alice:S3://CRET", "@proxy.corp:3128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const size_t block : {size_t{64} * 1024, size_t{4093}}) {
      SCOPED_TRACE(block);
      // Where the masker first holds more than the bound.
      const size_t cut = (kBound / block + 1) * block;
      for (const size_t into : {size_t{2}, size_t{5}, size_t{9}}) {
        // The cut falls `into` bytes into the user part: in the name, at
        // the colon, in the password.
        const size_t keep = c.before.size() - 64;
        const std::string text = c.before.substr(0, keep) +
                                 std::string(cut - into - c.before.size(), 'a') +
                                 c.before.substr(keep) + c.user + c.after;
        ASSERT_EQ(text.find(c.user), cut - into);
        const std::string got = MaskInBlocks(text, block);
        EXPECT_EQ(FirstDifference(got, RedactUserInfoInText(text)), "") << into;
        for (const char* secret : {"alice", "S3", "CRET"}) {
          EXPECT_EQ(got.find(secret), std::string::npos) << into << " " << secret;
        }
      }
    }
  }
}

// Past the bound the masker holds a bounded amount whatever comes, and
// lets no byte of a user part out even where it cannot show what the whole
// text would (a user part many times the bound); the words after it are
// masked as ever.
TEST(TextMaskerTest, HoldsABoundedAmountAndNeverShowsAUserPart) {
  constexpr size_t kBound = TextMasker::kMaxHeldWord;
  const std::string filler(3 * kBound, 'a');
  const std::vector<std::string> words = {
      filler + "/:" + filler,
      "https://" + filler + ":S3CRET" + filler + "/x" + filler + "@host:1/p",
      "x=https://host/" + filler + "/TOKEN-S3CRET@host:1/p",
      "'" + filler + "alice:S3CRET@proxy:3128'" + filler,
  };
  const std::string after = " https://u:pw@h/ ann@web01\n";
  for (const std::string& word : words) {
    SCOPED_TRACE(word.substr(0, 16));
    const std::string text = word + after;
    TextMasker m;
    std::string got;
    size_t held = 0;
    for (size_t i = 0; i < text.size(); i += 64 * 1024) {
      got += m.Write(std::string_view(text).substr(i, 64 * 1024));
      held = std::max(held, m.Held());
    }
    got += m.Finish();
    EXPECT_LE(held, 2 * kBound + 64 * 1024);
    EXPECT_EQ(got.find("S3CRET"), std::string::npos);
    EXPECT_EQ(got.find("alice"), std::string::npos);
    EXPECT_TRUE(got.ends_with(" https://xxxxx:xxxxx@h/ ann@web01\n"))
        << got.substr(got.size() - std::min<size_t>(got.size(), 64));
    EXPECT_LT(got.size(), text.size());
  }
}

// Past the bound, what the masker must let go of a word without an '@' (or
// of a URL after its last '@') is no user part: a marker says how many
// bytes went, in place of a mask that would read as a credential, and the
// rest comes out as it was.
TEST(TextMaskerTest, WhatIsLetGoPastTheBoundIsMarkedWithItsLength) {
  constexpr size_t kBound = TextMasker::kMaxHeldWord;
  std::string word;
  for (size_t i = 0; word.size() < 3 * kBound; ++i) word += "k" + std::to_string(i) + ":v/";
  const struct {
    std::string in, shown;  // before word, as written and as shown
  } cases[] = {
      {"", ""},
      {"https://alice:S3CRET@", "https://xxxxx:xxxxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string got = MaskInBlocks("x " + c.in + word + " y\n", 64 * 1024);
    const std::string open = "x " + c.shown + "[... ";
    ASSERT_TRUE(got.starts_with(open)) << got.substr(0, 64);
    const size_t end = got.find(" bytes dropped]");
    ASSERT_NE(end, std::string::npos);
    const size_t dropped = std::stoul(got.substr(open.size(), end - open.size()));
    const std::string kept = got.substr(end + 15);
    // The '@' went with what followed it.
    const std::string after_at = c.in.empty() ? word : "@" + word;
    EXPECT_EQ(dropped + kept.size() - 3, after_at.size());
    EXPECT_EQ(kept, after_at.substr(dropped) + " y\n");
    EXPECT_LE(kept.size(), kBound + 3);
    EXPECT_EQ(got.find("S3CRET"), std::string::npos);
    EXPECT_EQ(got.find("xxxxx"), c.in.empty() ? std::string::npos : open.find("xxxxx"));
  }
}

}  // namespace
}  // namespace urlparse
