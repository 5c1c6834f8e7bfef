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

// A label set whose values are computed, as records read by field name are:
// a label is present only when its value is not empty.
class Fields final : public labels::LabelSet {
 public:
  explicit Fields(Labels m) : m_(std::move(m)) {}
  bool Has(std::string_view key) const override { return !Get(key).empty(); }
  std::string Get(std::string_view key) const override {
    auto it = m_.find(key);
    return it == m_.end() ? "" : it->second;
  }

 private:
  Labels m_;
};

TEST(LabelsTest, MatchesAnyLabelSetWithExistenceTestsAndIntegerComparisons) {
  const Fields project({{"name", "web"},
                        {"shared_admin_user_name", ""},
                        {"next_unix_uid", "2000"},
                        {"create_server_users", "false"}});
  struct Case {
    std::string selector;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"name=web", true},
           {"name!=web", false},
           {"name in (db,web)", true},
           {"name notin (db,web)", false},
           {"shared_admin_user_name", false},
           {"!shared_admin_user_name", true},
           {"create_server_users=false", true},
           {"next_unix_uid=2000", true},
           {"next_unix_uid>1999", true},
           {"next_unix_uid<2000", false},
           {"name>1", false},  // not an integer
           {"missing<5", false},
           {"missing!=x", true},
       }) {
    auto s = labels::Parse(c.selector);
    ASSERT_TRUE(s) << c.selector;
    EXPECT_EQ(s->Matches(project), c.want) << c.selector;
  }
}

TEST(LabelsTest, WithAddsRequirementsInKeyOrderWithoutChangingTheOriginal) {
  auto base = labels::Parse("b=1");
  auto more = labels::Parse("c=2,a=0");
  ASSERT_TRUE(base && more);
  labels::Selector s = base->With(more->Requirements());
  EXPECT_EQ(s.String(), "a=0,b=1,c=2");
  EXPECT_EQ(base->String(), "b=1");
}

}  // namespace
