#include "urlparse/urlparse.h"

#include <gtest/gtest.h>

#include <string>

#include "urlparse/redact.h"

namespace urlparse {
namespace {

struct PartsCase {
  std::string in;
  std::string scheme, user, host, hostname, port, path, query, fragment;
};

TEST(ParseTest, SplitsReferencesIntoTheirPartsAndWritesThemBack) {
  const PartsCase cases[] = {
      {"https://api.example.com", "https", "", "api.example.com", "api.example.com", "", "", "",
       ""},
      {"HTTPS://Host.Example.COM:8443/a/b?x=1&y=%20#frag", "https", "", "Host.Example.COM:8443",
       "Host.Example.COM", "8443", "/a/b", "x=1&y=%20", "frag"},
      {"https://user:p%40ss@host:443/", "https", "user:p%40ss", "host:443", "host", "443", "/", "",
       ""},
      {"http://u:p@ss@proxy:3128", "http", "u:p@ss", "proxy:3128", "proxy", "3128", "", "", ""},
      {"https://[::1]:8443/x", "https", "", "[::1]:8443", "::1", "8443", "/x", "", ""},
      {"https://[2001:db8::7]", "https", "", "[2001:db8::7]", "2001:db8::7", "", "", "", ""},
      {"https://host:/p", "https", "", "host:", "host", "", "/p", "", ""},
      {"https://10.0.0.1:99999999999999999999999", "https", "", "10.0.0.1:99999999999999999999999",
       "10.0.0.1", "99999999999999999999999", "", "", ""},
      {"api.example.com", "", "", "", "", "", "api.example.com", "", ""},
      {"/v1/items?filter[name]=a|b", "", "", "", "", "", "/v1/items", "filter[name]=a|b", ""},
      {"localhost:8080", "localhost", "", "", "", "", "8080", "", ""},
      {"file:///etc/hosts", "file", "", "", "", "", "/etc/hosts", "", ""},
      {"", "", "", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Parse(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->User, c.user);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawQuery, c.query);
    EXPECT_EQ(u->Fragment, c.fragment);
    // Nothing but the scheme's case is rewritten.
    std::string want = c.in;
    for (size_t i = 0; i < c.scheme.size(); ++i) want[i] = c.scheme[i];
    EXPECT_EQ(u->String(), want);
  }
}

TEST(ParseTest, KeepsEmptyQueryFragmentAndUserMarkers) {
  auto u = Parse("https://@host/?#");
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->HasUser);
  EXPECT_TRUE(u->HasQuery);
  EXPECT_TRUE(u->HasFragment);
  EXPECT_EQ(u->String(), "https://@host/?#");
}

TEST(ParseTest, RefusesMalformedReferencesNamingThePart) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://host:abc/", "invalid port \":abc\" after host"},
      {"https://host:-1", "invalid port \":-1\" after host"},
      {"https://[::1", "missing ']' in host"},
      {"https://[not-v6]:1", "invalid IP-literal \"not-v6\" in host"},
      {"https://[::1]x", "invalid text \"x\" after IP-literal"},
      {"https://ho st/", "invalid character \" \" in URL"},
      {"https://host/\x01", "invalid control character in URL"},
      {"https://ho^st/", "invalid character \"^\" in host name"},
      // Bytes that may be a user part's, before the last '@', are named
      // but never quoted.
      {"https://us[er@host/", "invalid character in user information"},
      {"http://alice:Pw0rd/S3cr3t@proxy:3128", "invalid port after host"},
      {"http://al^ce/S3cr3t@proxy:3128", "invalid character in host name"},
      {"http://alice:Pw%S3cr3t@proxy:3128", "invalid URL escape"},
      {"http://[alice]:Pw0rd/S3cr3t@proxy:3128", "invalid IP-literal in host"},
      {"https://u@host:abc/", "invalid port \":abc\" after host"},
      {"https://u@host/%zz", "invalid URL escape \"%zz\""},
      {"https://host/%zz", "invalid URL escape \"%zz\""},
      {"https://host/a?b=%4", "invalid URL escape \"%4\""},
      {"https://host%2", "invalid URL escape \"%2\""},
      {"://host", "missing protocol scheme"},
      {"1.2.3.4:80", "first path segment in URL cannot contain colon"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto u = Parse(in);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Message(), want);
    // Read with a lenient query, only the query's escape passes.
    auto lenient = ParseWithLenientQuery(in);
    if (in.find('?') != std::string::npos) {
      ASSERT_TRUE(lenient.has_value()) << lenient.error().Message();
      EXPECT_EQ(lenient->RawQuery, "b=%4");
    } else {
      ASSERT_FALSE(lenient.has_value());
      EXPECT_EQ(lenient.error().Message(), want);
    }
  }
}

TEST(ParseTest, PasswordStaysOutOfErrorsAndIsMaskedOnRequest) {
  auto bad = Parse("https://user:s3cret@host:x/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().find("s3cret"), std::string::npos);

  auto u = Parse("http://us%65r:p%40ss@proxy:3128/x?q#f");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Username(), "user");
  EXPECT_EQ(u->Password(), "p@ss");
  EXPECT_EQ(RedactUserInfo(u->String()), "http://xxxxx:xxxxx@proxy:3128/x?q#f");
  auto nopw = Parse("http://user@proxy");
  ASSERT_TRUE(nopw.has_value());
  EXPECT_EQ(nopw->Password(), std::nullopt);
  EXPECT_EQ(RedactUserInfo(nopw->String()), "http://xxxxx@proxy");
}

TEST(ParseTest, EveryTruncationOfAValidURLEitherParsesOrFailsCleanly) {
  const std::string full = "https://u:p%20w@[2001:db8::1]:8443/a/b%2F?q=1&r=%41#frag";
  for (size_t n = 0; n <= full.size(); ++n) {
    auto u = Parse(full.substr(0, n));
    if (u.has_value()) {
      EXPECT_EQ(u->String(), full.substr(0, n));
    } else {
      EXPECT_FALSE(u.error().Message().empty());
    }
  }
}

TEST(SplitHostPortTest, SplitsAndRefusesAsAddressesRead) {
  struct Case {
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"proxy:3128", "proxy", "3128", ""},
      {"[::1]:80", "::1", "80", ""},
      {"proxy:", "proxy", "", ""},
      {":80", "", "80", ""},
      {"proxy", "", "", "address proxy: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(hp.has_value()) << hp.error().Message();
      EXPECT_EQ(hp->Host, c.host);
      EXPECT_EQ(hp->Port, c.port);
    } else {
      ASSERT_FALSE(hp.has_value());
      EXPECT_EQ(hp.error().Message(), c.err);
    }
  }
}

TEST(JoinHostPortTest, BracketsHostsWithColonsAndSplitsBack) {
  EXPECT_EQ(JoinHostPort("db1", "22"), "db1:22");
  EXPECT_EQ(JoinHostPort("db1", "0"), "db1:0");
  EXPECT_EQ(JoinHostPort("::1", "2222"), "[::1]:2222");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "22"), "[fe80::1%eth0]:22");
  for (std::string host : {"db1", "::1", ""}) {
    auto hp = SplitHostPort(JoinHostPort(host, "7"));
    ASSERT_TRUE(hp.has_value());
    EXPECT_EQ(hp->Host, host);
  }
}

TEST(IPTest, RecognisesAddressTexts) {
  EXPECT_TRUE(IsIPv4("192.0.2.1"));
  EXPECT_FALSE(IsIPv4("192.0.2"));
  EXPECT_FALSE(IsIPv4(std::string("1.2.3.4\0x", 9)));
  EXPECT_FALSE(IsIPv4("::1"));
  EXPECT_TRUE(IsIPv6("::1"));
  EXPECT_TRUE(IsIPv6("::ffff:192.0.2.1"));
  EXPECT_FALSE(IsIPv6("fe80::1%en0"));
  EXPECT_FALSE(IsIPv6("host"));
}

}  // namespace
}  // namespace urlparse
