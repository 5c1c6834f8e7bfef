#include <gtest/gtest.h>

#include <string>

#include "urlparse/urlparse.h"

namespace urlparse {
namespace {

std::string Resolve(std::string_view base, std::string_view ref) {
  auto b = Parse(base);
  auto r = Parse(ref);
  if (!b || !r) return "parse error";
  return ResolveReference(*b, *r).String();
}

// RFC 3986, sections 5.4.1 and 5.4.2, against its base "http://a/b/c/d;p?q".
TEST(ResolveReferenceTest, GivesTheTargetsOfTheRFCExamples) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // Normal examples.
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& [ref, want] : cases) {
    EXPECT_EQ(Resolve("http://a/b/c/d;p?q", ref), want) << ref;
  }
}

TEST(ResolveReferenceTest, MergesWithABaseThatHasAnAuthorityButNoPath) {
  EXPECT_EQ(Resolve("https://updates.example.com", "zelt/app.pkg"),
            "https://updates.example.com/zelt/app.pkg");
  EXPECT_EQ(Resolve("https://u@h:8443/r/zelt.json", "../x?a#f"), "https://u@h:8443/x?a#f");
  EXPECT_EQ(Resolve("https://h/r/", "//other/p"), "https://other/p");
  EXPECT_EQ(RemoveDotSegments("mid/content=5/../6"), "mid/6");
}

}  // namespace
}  // namespace urlparse
