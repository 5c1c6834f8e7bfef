#include "client/sdk/pagination.h"

#include <gtest/gtest.h>

#include "utils/url.h"

namespace client::sdk {
namespace {

curlhttp::Response WithLink(std::string link) {
  curlhttp::Response r;
  r.StatusCode = 200;
  r.Headers.Add("Link", link);
  return r;
}

TEST(PageValuesTest, ReadsQuotedRelationsOfWellFormedEntriesOnly) {
  struct Case {
    std::string link;
    pages want;
  } cases[] = {
      {R"(<https://api.example/v1/s?offset=abc>; rel="next", <https://api.example/v1/s?offset=z>; rel="last")",
       {"https://api.example/v1/s?offset=abc", "", "", "https://api.example/v1/s?offset=z"}},
      {R"(<https://api.example/a>; rel="next"; rel="last")",
       {"https://api.example/a", "", "", "https://api.example/a"}},
      {R"(<https://api.example/f>;rel="first",<https://api.example/p>; x=y ;  rel="prev"  )",
       {"", "https://api.example/p", "https://api.example/f", ""}},
      // Relation without quotes, with blanks around "=", in capitals.
      {R"(<https://api.example/a>; rel=next)", {}},
      {R"(<https://api.example/a>; rel = "next")", {}},
      {R"(<https://api.example/a>; REL="NEXT")", {}},
      // A blank between ">" and ";"; no parameters; no angle brackets.
      {R"(<https://api.example/a> ; rel="next")", {}},
      {R"(<https://api.example/a>)", {}},
      {R"(https://api.example/a; rel="next")", {}},
      // URLs that fail the service-URL check.
      {R"(<http://api.example/a>; rel="next")", {}},
      {R"(<https://api.example:99999/a>; rel="next")", {}},
      {R"(<https://bad host/a>; rel="next")", {}},
      // A comma in the URL splits it.
      {R"(<https://api.example/a?x=1,2>; rel="next")", {}},
      // A later entry wins.
      {R"(<https://api.example/1>; rel="next", <https://api.example/2>; rel="next")",
       {"https://api.example/2", "", "", ""}},
      {"", {}},
      {",;,<>;", {}},
  };
  for (const Case& c : cases) {
    pages got = pageValues(WithLink(c.link));
    EXPECT_EQ(got.NextPage, c.want.NextPage) << c.link;
    EXPECT_EQ(got.PrevPage, c.want.PrevPage) << c.link;
    EXPECT_EQ(got.FirstPage, c.want.FirstPage) << c.link;
    EXPECT_EQ(got.LastPage, c.want.LastPage) << c.link;
  }
}

TEST(PageValuesTest, OnlyTheFirstLinkFieldCountsAndItsNameIgnoresCase) {
  curlhttp::Response r;
  r.Headers.Add("lInK", R"(<https://api.example/1>; rel="prev")");
  r.Headers.Add("Link", R"(<https://api.example/2>; rel="next")");
  pages got = pageValues(r);
  EXPECT_EQ(got.PrevPage, "https://api.example/1");
  EXPECT_EQ(got.NextPage, "");
  EXPECT_EQ(pageValues(curlhttp::Response{}).NextPage, "");
}

TEST(PageValuesTest, HttpLinksCountWhenInsecureHttpIsAllowed) {
  bool was = utils::detail::SetAllowInsecureHTTPForTest(true);
  EXPECT_EQ(pageValues(WithLink(R"(<http://api.example/a>; rel="next")")).NextPage,
            "http://api.example/a");
  utils::detail::SetAllowInsecureHTTPForTest(was);
}

TEST(PaginateTest, FollowsNextOffsetsUntilNoUsableLink) {
  std::vector<std::string> offsets;
  std::vector<curlhttp::Response> later = {
      WithLink(R"(<https://api.example/s?offset=20&limit=10>; rel="next")"),
      WithLink(
          R"(<https://api.example/s?>; rel="next", <https://api.example/s?offset=0>; rel="first")"),
  };
  auto st = paginate(
      WithLink(
          R"(<https://api.example/s?offset=abc>; rel="next", <https://api.example/s?offset=9>; rel="last")"),
      [&](const std::string& offset) -> errors::Result<curlhttp::Response> {
        offsets.push_back(offset);
        return later.at(offsets.size() - 1);
      });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(offsets, (std::vector<std::string>{"abc", "20"}));
}

TEST(PaginateTest, EndsWithoutFetchingOrFailsAsTheLinkSays) {
  struct Case {
    std::string link;
    std::string error;  // "" for success without any fetch
  } cases[] = {
      {"", ""},
      {R"(<https://api.example/s?>; rel="next")", ""},
      {R"(<http://api.example/s?offset=1>; rel="next")", ""},
      {R"(<https://api.example/s?limit=1>; rel="next")", "invalid offset"},
      {R"(<https://api.example/s?offset=1&offset=2>; rel="next")", "invalid offset"},
  };
  for (const Case& c : cases) {
    int fetched = 0;
    auto st =
        paginate(WithLink(c.link), [&](const std::string&) -> errors::Result<curlhttp::Response> {
          ++fetched;
          return curlhttp::Response{};
        });
    EXPECT_EQ(fetched, 0) << c.link;
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.link;
    } else {
      ASSERT_FALSE(st) << c.link;
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_TRUE(errors::Is(st.error(), ErrInvalidOffset()));
    }
  }
}

TEST(PaginateTest, AnEmptyOffsetIsFetchedAndAFetchErrorComesBackUnchanged) {
  const errors::Error boom = errors::New("boom");
  std::string got = "unset";
  auto st = paginate(WithLink(R"(<https://api.example/s?offset=>; rel="next")"),
                     [&](const std::string& offset) -> errors::Result<curlhttp::Response> {
                       got = offset;
                       return errors::Fail(boom);
                     });
  EXPECT_EQ(got, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), boom));
  EXPECT_EQ(st.error().Message(), "boom");
}

}  // namespace
}  // namespace client::sdk
