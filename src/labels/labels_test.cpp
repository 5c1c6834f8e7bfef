#include "labels/labels.h"

#include <gtest/gtest.h>

namespace {

using Labels = std::map<std::string, std::string, std::less<>>;

TEST(LabelsTest, ParsesEveryRequirementFormIntoKeySortedText) {
  struct Case {
    std::string in, want;
  };
  for (const Case& tc : std::vector<Case>{
           {"", ""},
           {"env=prod,tier in (web,db)", "env=prod,tier in (db,web)"},
           {" tier notin ( a , b ) , env", "env,tier notin (a,b)"},
           {"env=", "env="},
           {"!legacy,a==b,c!=d", "a==b,c!=d,!legacy"},
           {"n>3,m<10", "m<10,n>3"},
           {"example.com/app=x", "example.com/app=x"},
       }) {
    auto s = labels::Parse(tc.in);
    ASSERT_TRUE(s) << tc.in << ": " << s.error().Message();
    EXPECT_EQ(s->String(), tc.want) << tc.in;
  }
}

TEST(LabelsTest, RejectsMalformedSelectors) {
  for (const char* in : {"env in prod", "env in (a", "=x", "env=a b", "-bad=x", "env=va$l", "n>x",
                         "a,,b", "Bad_Prefix/x=y", "in (a"}) {
    auto s = labels::Parse(in);
    EXPECT_FALSE(s) << in << " gave " << s->String();
  }
  auto s = labels::Parse("env in prod");
  EXPECT_EQ(s.error().Message(), "found 'prod', expected: '('");
}

TEST(LabelsTest, MatchesLabelSets) {
  auto s = labels::Parse("env=prod,tier in (web,db),!legacy,n>2");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Matches(Labels{{"env", "prod"}, {"tier", "db"}, {"n", "3"}}));
  EXPECT_FALSE(s->Matches(Labels{{"env", "prod"}, {"tier", "db"}, {"n", "2"}}));
  EXPECT_FALSE(s->Matches(Labels{{"env", "prod"}, {"tier", "db"}, {"n", "3"}, {"legacy", ""}}));
  EXPECT_FALSE(s->Matches(Labels{{"env", "dev"}, {"tier", "db"}, {"n", "3"}}));
  auto empty_value = labels::Parse("env=");
  ASSERT_TRUE(empty_value);
  EXPECT_TRUE(empty_value->Matches(Labels{{"env", ""}}));
  EXPECT_FALSE(empty_value->Matches(Labels{}));
  EXPECT_TRUE(labels::Selector().Matches(Labels{{"x", "y"}}));
}

}  // namespace
