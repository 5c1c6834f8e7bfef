#include "client/sdk/selectable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/sdk/project.h"
#include "client/sdk/server.h"

namespace client::sdk {
namespace {

labels::Selector Sel(std::string_view text) {
  auto s = labels::Parse(text);
  EXPECT_TRUE(s) << text << ": " << (s ? "" : s.error().Message());
  return s ? *s : labels::Selector();
}

Project WebProject() {
  Project p;
  p.Name = "web";
  p.TeamName = "acme";
  p.CreateServerUsers = false;
  p.NextUnixUID = 2000;
  return p;
}

TEST(SelectableTest, ProjectsMatchSelectorsOnTheirFieldsAsText) {
  Project p = WebProject();
  p.setRef();
  struct Case {
    std::string selector;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"name=web", true},
           {"name!=web", false},
           {"shared_admin_user_name", false},  // empty text is an absent label
           {"!shared_admin_user_name", true},
           {"create_server_users=false", true},
           {"next_unix_uid=2000", true},
           {"next_unix_uid>1999", true},
           {"name.x=web", false},  // name is no JSON object
           {"team=acme,force_shared_ssh_users=false", true},
       }) {
    EXPECT_EQ(Sel(c.selector).Matches(p.Selection), c.want) << c.selector;
  }
  EXPECT_EQ(p.Get("create_server_users"), "false");
  EXPECT_EQ(p.Lookup("next_unix_uid"), (std::pair<std::string, bool>{"2000", true}));
  EXPECT_EQ(p.Lookup("color"), (std::pair<std::string, bool>{"", false}));
}

TEST(SelectableTest, ServersAnswerNothingAndCopiesDoNotReadTheOriginal) {
  Server s;
  s.Hostname = "web";
  EXPECT_EQ(s.Get("hostname"), "");
  EXPECT_FALSE(s.Has("hostname"));

  Project p = WebProject();
  p.setRef();
  Project copy = p;
  EXPECT_FALSE(copy.Selection.HasRef());
  EXPECT_EQ(copy.Get("name"), "");
}

TEST(SelectableTest, DottedKeysReadEntriesOfJSONObjectFieldsOnly) {
  Server s;
  s.RawInstanceDetails = apiclient::AnyMap{{"instance_id", jsonw::Value("i-1")},
                                           {"a.b", jsonw::Value(1)},
                                           {"nested", [] {
                                              jsonw::Value o = jsonw::Value::MakeObject();
                                              o.Set("zone", "z1");
                                              return o;
                                            }()}};
  s.Labels = std::map<std::string, std::string>{{"env", "prod"}};
  s.Selection.SetRef(&s);
  EXPECT_EQ(s.Get("instance_details.instance_id"), "i-1");
  EXPECT_EQ(s.Get("instance_details.a.b"), "1");  // the rest is one entry's name
  EXPECT_EQ(s.Get("instance_details.nested"), R"({"zone":"z1"})");
  EXPECT_EQ(s.Get("instance_details.nested.zone"), "");
  EXPECT_EQ(s.Get("labels.env"), "");  // a map of text is no JSON object
  EXPECT_EQ(s.Get("labels"), "map[env:prod]");

  s.Selection.allowNestedMaps = true;
  EXPECT_EQ(s.Get("instance_details.nested.zone"), "z1");
  EXPECT_EQ(s.Get("instance_details.a.b"), "");
}

TEST(SelectableTest, AsStringWritesValuesInTheirDefaultText) {
  using K = apiclient::FieldValue::Kind;
  auto v = [](K kind) {
    apiclient::FieldValue f;
    f.kind = kind;
    return f;
  };
  apiclient::FieldValue f = v(K::kFloat);
  struct Case {
    double in;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{1.5, "1.5"},
                                         {1e6, "1e+06"},
                                         {123456, "123456"},
                                         {0.0001, "0.0001"},
                                         {0.00001, "1e-05"}}) {
    f.Float = c.in;
    EXPECT_EQ(asString(f), c.want);
  }
  apiclient::FieldValue list = v(K::kList);
  list.Elems = {apiclient::ViewJSON(jsonw::Value("a")), apiclient::ViewJSON(jsonw::Value(2))};
  EXPECT_EQ(asString(list), "[a 2]");
  EXPECT_EQ(asString(v(K::kAbsent)), "");
  apiclient::FieldValue flag = v(K::kBool);
  EXPECT_EQ(asString(flag), "false");
}

TEST(SelectableTest, ValidationChecksTheFirstPartOfEachKey) {
  EXPECT_TRUE(SelectorBestEffortValidate(Sel("name=web,assigned"), Project{}, {"assigned"}));
  auto bad = SelectorBestEffortValidate(Sel("name=web,color=red"), Project{}, {"assigned"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "selector: 'color' is not a known key");
  EXPECT_TRUE(SelectorBestEffortValidate(Sel("labels.env=prod,instance_details.x"), Server{}, {}));
  auto dotted = SelectorBestEffortValidate(Sel("colour.x=1"), Server{}, {});
  ASSERT_FALSE(dotted);
  EXPECT_EQ(dotted.error().Message(), "selector: 'colour' is not a known key");
  EXPECT_THAT(getJSONKeys(Project{}),
              ::testing::ElementsAre("create_server_users", "force_shared_ssh_users", "name",
                                     "next_unix_gid", "next_unix_uid", "require_preauth_for_creds",
                                     "shared_admin_user_name", "shared_standard_user_name", "team",
                                     "user_on_demand_period"));
}

TEST(ProjectsFilterTest, AssignedIsDecidedAgainstAssignedTrueAndLeftToTheService) {
  struct Case {
    std::string selector;
    bool assigned;
    std::string rest;
  };
  for (const Case& c : std::vector<Case>{
           {"assigned=true,name=web", true, "name=web"},
           {"assigned", true, ""},
           {"assigned in (false,true)", true, ""},
           {"assigned!=true", false, ""},
           {"assigned=yes", false, ""},
           {"!assigned", false, ""},
       }) {
    ProjectsFilter f = NewProjectFilterFromSelectors(Sel(c.selector));
    EXPECT_EQ(f.Assigned, c.assigned) << c.selector;
    ASSERT_TRUE(f.Selector);
    EXPECT_EQ(f.Selector->String(), c.rest) << c.selector;
    EXPECT_EQ(f.Count, 0);
  }
}

TEST(ProjectsFilterTest, QueryHasSortedEscapedKeysOnlyWhenSet) {
  ProjectsFilter f = NewProjectFilterFromSelectors(Sel("assigned=true,name=web"));
  f.Count = 100;
  EXPECT_EQ(f.toQueryString(), "count=100&selector=name%3Dweb&self=true");
  f = NewProjectFilterFromSelectors(Sel("name in (a,b)"));
  f.Offset = "x y";
  EXPECT_EQ(f.toQueryString(), "offset=x+y&selector=name+in+%28a%2Cb%29");
  EXPECT_EQ(ProjectsFilter{}.toQueryString(), "");
}

TEST(ProjectsFilterTest, ClientSideFilterDropsProjectsTheSelectorDoesNotMatch) {
  Project web = WebProject();
  Project db = WebProject();
  db.Name = "db";
  ProjectsFilter f = NewProjectFilterFromSelectors(Sel("name=web"));
  EXPECT_FALSE(f.clientSideFilterOut(web));
  EXPECT_TRUE(f.clientSideFilterOut(db));
  EXPECT_FALSE(ProjectsFilter{}.clientSideFilterOut(db));
}

TEST(ProjectTest, WritesEveryKeyInOrderAndIgnoresUnknownKeys) {
  Project p;
  ASSERT_TRUE(apiclient::Unmarshal(R"({"name":"web","extra":1,"next_unix_uid":2000})", p));
  EXPECT_EQ(*apiclient::Marshal(p),
            R"({"name":"web","team":"","force_shared_ssh_users":false,)"
            R"("shared_admin_user_name":"","shared_standard_user_name":"",)"
            R"("create_server_users":false,"require_preauth_for_creds":false,)"
            R"("user_on_demand_period":0,"next_unix_uid":2000,"next_unix_gid":0})");
  EXPECT_FALSE(apiclient::Unmarshal(R"({"next_unix_uid":-1})", p));
}

}  // namespace
}  // namespace client::sdk
