// Resource groups, relationships, access reports with their target one-ofs
// and random-password bodies: presence on writing, the targets chosen by
// what each form reads and writes back, lists of lists, enumerations that
// keep any text and the failures of bad answers.
#include <gtest/gtest.h>

#include <string>

#include "apiclient/codec.h"
#include "apiclient/gen/access_reports.h"
#include "apiclient/gen/random_passwords.h"
#include "apiclient/gen/resource_groups.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::ErrorText;
using testutil::Golden;
using testutil::Held;
using testutil::kNoDataWritten;
using testutil::Written;

// Reads JSON into the records and writes it back, with no client or server involved. CheckGolden
// takes an input, the expected error and the expected output, and returns the record so that a
// test can go on to look at its fields. Held reports which form a one-of ended up with, using the
// names below, or "Unknown" for input kept without a form, or an empty string when nothing is
// held. Written gives the encoded text, or kNoDataWritten for a one-of with nothing to write.
const char* const kForms[] = {"Resource", "User"};

TEST(AccessReportTargets, TheMemberNamesDecideTheForm) {
  // A present member picks its form even when its object is empty, but a null one does not. An
  // object that fits neither form is kept as Unknown and written back unchanged, as {"limit":3}
  // is. Two matching members, or input that is no object, give an error and leave nothing to
  // write.
  const struct {
    Golden g;
    const char* held;
  } cases[] = {
      {{R"({"resource":{"id":"s1","resource_type":"server"}})", "",
        R"({"resource":{"id":"s1","resource_type":"server"}})"},
       "Resource"},
      {{R"({"user":{"id":"u1","resource_type_filter":"server"}})", "",
        R"({"user":{"id":"u1","resource_type_filter":"server"}})"},
       "User"},
      {{R"({"resource":{}})", "", R"({"resource":{}})"}, "Resource"},
      {{R"({"resource":null})", "", R"({"resource":null})"}, "Unknown"},
      {{"{}", "", "{}"}, "Unknown"},
      {{R"({"limit":3})", "", R"({"limit":3})"}, "Unknown"},
      {{R"({"resource":{"id":"s"},"user":{"id":"u"}})",
        "data matches more than one schema in oneOf(AccessReportDetails)", kNoDataWritten},
       ""},
      {{"[]", "data failed to match schemas in oneOf(AccessReportDetails)", kNoDataWritten}, ""},
      {{R"("server")", "data failed to match schemas in oneOf(AccessReportDetails)",
        kNoDataWritten},
       ""},
  };
  for (const auto& c : cases) {
    auto d = CheckGolden<AccessReportDetails>(c.g);
    EXPECT_EQ(Held(d, kForms), c.held) << c.g.input;
  }
  // The creation body is a one-of of its own, named in its messages.
  AccessReportCreateTarget both;
  EXPECT_EQ(ErrorText(Unmarshal(R"({"resource":{},"user":{}})", both)),
            "data matches more than one schema in oneOf(AccessReportCreateTarget)");
  EXPECT_EQ(Written(AccessReportCreateTarget{}), kNoDataWritten);
  // A resource member that does not read leaves that form out.
  AccessReportCreateTarget bad;
  // The read succeeds all the same: a numeric id rules out the resource form, no user form is
  // there to take over, and the object ends up as Unknown.
  EXPECT_TRUE(Unmarshal(R"({"resource":{"id":5}})", bad));
  EXPECT_EQ(Held(bad, kForms), "Unknown");
}

TEST(AccessReports, ReportsStatusesAndListsOfLists) {
  // The unknown member "extra" is dropped, and the rest is written in alphabetical order rather
  // than in the order read.
  auto r = CheckGolden<AccessReport>(
      {R"({"id":"r1","status":"IN PROGRESS","created_at":"2026-01-02T03:04:05.5Z",)"
       R"("details":{"user":{"id":"u1"}},"extra":true})",
       "",
       R"({"created_at":"2026-01-02T03:04:05.5Z","details":{"user":{"id":"u1"}},"id":"r1",)"
       R"("status":"IN PROGRESS"})"});
  EXPECT_TRUE(r.GetStatus().IsValid());
  EXPECT_EQ(Held(r.GetDetails(), kForms), "User");
  // An enumeration can be built from any text, and IsValid only tells whether it is a listed
  // value. The match is exact: "IN PROGRESS" needs its blank, while "COMPLETED_BUT_EMPTY" needs
  // its underscores.
  for (const char* s : {"IN_PROGRESS", "completed"})
    EXPECT_FALSE(AccessReportJobStatus(s).IsValid());
  EXPECT_TRUE(AccessReportJobStatus("COMPLETED_BUT_EMPTY").IsValid());

  // An empty inner list is kept and not collapsed, and in the next check the grouping of two
  // reports and one survives the round trip.
  CheckGolden<ListAccessReportsResponse>({R"({"list":[[]]})", "", R"({"list":[[]]})"});
  CheckGolden<ListAccessReportsResponse>({R"({"list":[[{"id":"a"},{"id":"b"}],[{"id":"c"}]]})", "",
                                          R"({"list":[[{"id":"a"},{"id":"b"}],[{"id":"c"}]]})"});
  testutil::CheckOptionalListPages<ListAccessReportsResponse, ListRelationshipsResponse,
                                   ListResourceGroupsResponse>();
  // A failure at any depth fails the whole response: a report where a list belongs, a timestamp
  // that does not parse, details matching both forms, and details that are an array.
  const char* const bad[] = {
      R"({"list":[{"id":"a"}]})",
      R"({"list":[[{"created_at":"yesterday"}]]})",
      R"({"list":[[{"details":{"resource":{"id":"s"},"user":{}}}]]})",
      R"({"list":[[{"details":[]}]]})",
  };
  for (const char* text : bad) {
    ListAccessReportsResponse l;
    EXPECT_FALSE(Unmarshal(text, l)) << text;
  }
  // A report whose details are present but hold nothing cannot be written.
  EXPECT_EQ(Written(AccessReport{}.SetDetails({})), kNoDataWritten);
}

TEST(Relationships, NameIsAlwaysWrittenAndConflictsListTheirUsers) {
  // The name has no unset state on writing, so a fresh record sends it as an empty string.
  EXPECT_EQ(Written(Relationship{}), R"({"name":""})");
  // The offset is kept as received: +01:00 is not turned into UTC.
  CheckGolden<Relationship>({R"({"name":"owns","created_at":"2026-02-03T04:05:06+01:00"})", "",
                             R"({"created_at":"2026-02-03T04:05:06+01:00","name":"owns"})"});
  Relationship r;
  EXPECT_FALSE(Unmarshal(R"({"created_at":"02/03/2026"})", r));

  auto c = CheckGolden<RelationshipInUseConflict>(
      {R"({"code":409,"message":"in use","conflicts":[{"id":"p1"}]})", "",
       R"({"code":409,"conflicts":[{"id":"p1"}],"message":"in use"})"});
  // Members missing from the input are reported as absent, both on the record and on its conflict
  // entries.
  EXPECT_FALSE(c.HasNottype());
  ASSERT_EQ(c.GetConflicts().size(), 1u);
  EXPECT_FALSE(c.GetConflicts()[0].HasName());
  // An empty list counts as present, so HasConflicts is true and the key is written back.
  EXPECT_TRUE(
      CheckGolden<RelationshipInUseConflict>({R"({"conflicts":[]})", "", R"({"conflicts":[]})"})
          .HasConflicts());
  RelationshipInUseConflict big;
  // One past the signed 32-bit maximum is refused rather than wrapped.
  EXPECT_FALSE(Unmarshal(R"({"code":2147483648})", big));
}

TEST(ResourceGroups, EveryFieldOptionalAndListEntriesWithoutDelegates) {
  EXPECT_EQ(Written(ResourceGroup{}), "{}");
  // Setting a field makes it present even with an empty value, so both keys are written here,
  // while the untouched record above gives {}.
  EXPECT_EQ(Written(ResourceGroup{}.SetName("").SetDelegatedResourceAdminGroups({})),
            R"({"delegated_resource_admin_groups":[],"name":""})");
  // A null list reads as absent and is left out on writing, unlike an empty one.
  auto g = CheckGolden<ResourceGroup>(
      {R"({"delegated_resource_admin_groups":null,"id":"g"})", "", R"({"id":"g"})"});
  EXPECT_FALSE(g.HasDelegatedResourceAdminGroups());
  // List entries have no field for delegated groups, so that key is lost on reading, although a
  // single ResourceGroup keeps it.
  CheckGolden<ListResourceGroupsResponse>(
      {R"({"list":[{"id":"g","delegated_resource_admin_groups":[{"id":"grp"}],"team_id":"t"}]})",
       "", R"({"list":[{"id":"g","team_id":"t"}]})"});
  ListResourceGroupsResponse l;
  // errors::Is finds the wrong-type sentinel even though the bad value lies inside a list entry.
  EXPECT_TRUE(errors::Is(Unmarshal(R"({"list":[{"team_id":7}]})", l).error(), ErrWrongType()));
}

TEST(RandomPasswords, RequestWritesItsThreeKeysAndOptionsOnlyWhatIsSet) {
  EXPECT_EQ(Written(RandomPasswordCreateRequest{}),
            R"({"character_options":{},"num_chars":0,"public_key":{}})");
  // Values are written as given: the negative count is not checked, and digits appears because it
  // was set, even to false.
  EXPECT_EQ(Written(RandomPasswordCreateRequest{}
                        .SetNumChars(-4)
                        .SetCharacterOptions(RandomPasswordCharacterOptions{}.SetDigits(false))
                        .SetPublicKey(RawJSONWebKey{}.SetKty(Kty("RSA")).SetN("abc").SetE("AQAB"))),
            R"({"character_options":{"digits":false},"num_chars":-4,)"
            R"("public_key":{"e":"AQAB","kty":"RSA","n":"abc"}})");
  // A missing password is no error. It reads as an empty string and the flag from GetPasswordJweOk
  // is still true, so a caller has to test the text itself to notice it.
  auto missing = CheckGolden<RandomPasswordCreateResponse>({"{}", "", R"({"password_jwe":""})"});
  EXPECT_TRUE(missing.GetPasswordJweOk().second);
  // Only a JSON string is accepted, so a number and an object both fail with the wrong-type
  // sentinel.
  for (const char* bad : {R"({"password_jwe":5})", R"({"password_jwe":{"protected":"x"}})"}) {
    RandomPasswordCreateResponse r;
    EXPECT_TRUE(errors::Is(Unmarshal(bad, r).error(), ErrWrongType())) << bad;
  }
}

}  // namespace
}  // namespace apiclient
