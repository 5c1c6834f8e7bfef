#include <gtest/gtest.h>

#include "local/state/store_backed.h"

namespace local::state {
namespace {

TEST(MergeDocTest, CombinesChangesMemberByMember) {
  struct Case {
    const char* name;
    const char* base;
    const char* mine;
    const char* cur;
    const char* want;
  } const cases[] = {
      {"my client token and their rename both survive",
       R"({"client_token":"a","name":"t","user":"u"})",
       R"({"client_token":"b","name":"t","user":"u"})",
       R"({"client_token":"a","name":"t2","user":"u"})",
       R"({"client_token":"b","name":"t2","user":"u"})"},
      {"the same member changed on both sides: mine wins", R"({"name":"t"})", R"({"name":"mine"})",
       R"({"name":"theirs"})", R"({"name":"mine"})"},
      {"a login change moves the whole group, removals included",
       R"({"client_token":"a","client_token_expires":"x","user":"u"})",
       R"({"client_token":"b","user":"u"})",
       R"({"client_token":"a","client_token_expires":"y","user":"u"})",
       R"({"client_token":"b","user":"u"})"},
      {"a device token change keeps their login refresh",
       R"({"client_token":"a","token":"t1","token_refresh_after":"r1"})",
       R"({"client_token":"a","token":"t2","token_refresh_after":"r2"})",
       R"({"client_token":"c","token":"t1","token_refresh_after":"r1"})",
       R"({"client_token":"c","token":"t2","token_refresh_after":"r2"})"},
      {"a member I removed goes; theirs alone stays; raw values are kept",
       R"({"product_type":"p","z":1.50})", R"({"z":1.50})",
       R"({"extra":"\u003c","product_type":"p","z":1.50})", R"({"extra":"\u003c","z":1.50})"},
      {"both rebound to the same user", R"({"user":"a"})", R"({"client_token":"n","user":"b"})",
       R"({"user":"b"})", R"({"client_token":"n","user":"b"})"},
      {"null documents are empty objects; output is sorted and compact", "null",
       R"({ "b" : [1, {"x": "y z"}], "a": true })", "null", R"({"a":true,"b":[1,{"x":"y z"}]})"},
  };
  for (const Case& tc : cases) {
    auto got = MergeDoc(tc.base, tc.mine, tc.cur);
    ASSERT_TRUE(got) << tc.name << ": " << got.error().Message();
    EXPECT_EQ(*got, tc.want) << tc.name;
  }
}

TEST(MergeDocTest, RefusesIrreconcilableIdentityChanges) {
  struct Case {
    const char* base;
    const char* mine;
    const char* cur;
    const char* want;
  } const cases[] = {
      {R"({"user":"a"})", R"({"user":"b"})", R"({"user":"c"})",
       "account identity changed concurrently: rebound to a different user by another process"},
      {R"({"client_token":"1","user":"a"})", R"({"client_token":"2","user":"a"})",
       R"({"client_token":"1","user":"c"})",
       "account identity changed concurrently: credentials updated for the previous user"},
      {R"({"token":"1","user":"a"})", R"({"token":"2","user":"a"})", R"({"token":"1","user":"c"})",
       "account identity changed concurrently: credentials updated for the previous user"},
      {R"({"token":"1","user":"a"})", R"({"token":"1","user":"b"})", R"({"token":"2","user":"a"})",
       "account identity changed concurrently: device token refreshed by another process for "
       "the previous user"},
  };
  for (const Case& tc : cases) {
    auto got = MergeDoc(tc.base, tc.mine, tc.cur);
    ASSERT_FALSE(got) << tc.want;
    EXPECT_TRUE(errors::Is(got.error(), ErrIdentityChanged()));
    EXPECT_EQ(got.error().Message(), tc.want);
  }
}

TEST(MergeDocTest, NamesTheDocumentThatDoesNotDecode) {
  EXPECT_TRUE(MergeDoc("{", "{}", "{}").error().Message().starts_with("mergeDoc: base: "));
  EXPECT_TRUE(MergeDoc("{}", "[]", "{}").error().Message().starts_with("mergeDoc: mine: "));
  const auto user = MergeDoc("{}", "{}", R"({"user":5})");
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().Message().starts_with("mergeDoc: cur: user: "))
      << user.error().Message();
  EXPECT_TRUE(MergeDoc("{}", R"({"user":null})", "{}")) << "null is the empty identity";
}

}  // namespace
}  // namespace local::state
