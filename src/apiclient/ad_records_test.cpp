// Records of the Active Directory administration: accounts in their three
// views, account rules with filter groups, matching settings, connections
// and their synchronisation history, and the list answers. What each writes
// when fresh, the presence states that show on the wire, enumerations that
// keep any text, realistic answers read, written and read again, and
// readings that must fail cleanly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/gen/active_directory_accounts.h"
#include "apiclient/gen/active_directory_connections.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"
#include "timestamp/timestamp.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::ErrorText;
using testutil::Golden;
using testutil::ReadWriteRead;
using testutil::Written;

template <class T>
T Read(const std::string& text) {
  T v{};
  EXPECT_TRUE(Unmarshal(text, v).has_value()) << text;
  return v;
}

// Whether a record has the accessor: asked of a template, so that a
// missing one is an answer rather than an error.
template <class T>
constexpr bool kHasHasList = requires(T r) {
  r.HasList();
};
template <class T>
constexpr bool kHasRuleIdPresence = requires(T r) {
  r.HasRuleId();
}
|| requires(T r) { r.SetRuleIdNil(); }
|| requires(T r) { r.UnsetRuleId(); };

timestamp::Time At(const char* text) { return *timestamp::Parse(text); }

TEST(ADRecords, FreshRecordsWriteTheirRequiredKeysOnly) {
  const struct {
    std::string written, want;
  } cases[] = {
      {Written(ActiveDirectoryAccountsRotatePasswordRequest{}),
       R"({"user_access_method":{"access_credential":"","brokered":false,"identity":"",)"
       R"("resource_status":"","rule_ids":null,"server_host_name":"","sudo_display_name":"",)"
       R"("user_access_type":""}})"},
      {Written(ActiveDirectoryAccount{}), "{}"},
      {Written(ActiveDirectoryAccountWithUAMs{}), "{}"},
      {Written(ActiveDirectoryAccountWithPasswordAndCheckoutDetails{}), "{}"},
      {Written(ActiveDirectoryAccountCheckoutDetails{}), R"({"checkout_enabled":false})"},
      {Written(ActiveDirectoryAccountEndUser{}), "{}"},
      {Written(ActiveDirectoryAccountEndUserAccount{}), "{}"},
      {Written(ActiveDirectoryAccountEndUserRotation{}), "{}"},
      {Written(ActiveDirectoryAccountRuleRequest{}), "{}"},
      {Written(ActiveDirectoryAccountRuleResponse{}), "{}"},
      {Written(ReorderActiveDirectoryAccountRuleRequest{}), "{}"},
      {Written(ActiveDirectoryAccountFieldNameFilter{}),
       R"({"field":"","operator":"","value":""})"},
      {Written(ActiveDirectoryAccountRuleSettings{}), "{}"},
      {Written(ActiveDirectoryMatchingCriteria{}), "{}"},
      {Written(ActiveDirectoryPartialMatchingCondition{}), "{}"},
      {Written(ActiveDirectoryAccountMatchRequest{}), "{}"},
      {Written(ActiveDirectoryAccountMatchResponse{}), "{}"},
      {Written(ActiveDirectoryConnection{}),
       R"({"app_instance_id":"","domain":"","id":"","status":""})"},
      {Written(UpdateActiveDirectoryConnectionStatusRequest{}), "{}"},
      {Written(ADConnectionSyncHistoryEntry{}),
       R"({"completed_at":"0001-01-01T00:00:00Z","connection_id":"","id":"","job_id":"",)"
       R"("source":"","status":"","sync_duration_in_seconds":0,"team_id":""})"},
      {Written(ADConnectionSyncHistoryAccountEntry{}),
       R"({"account_id":"","account_name":"","action":"","history_id":"","reason":"",)"
       R"("rule_id":null,"rule_name":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.want);
}

TEST(ADRecords, ListAnswersTellARequiredListFromAnOptionalOne) {
  testutil::CheckOptionalListPages<
      ListActiveDirectoryAccountCredentialVersionsResponse, ListActiveDirectoryAccountRulesResponse,
      ListActiveDirectoryAccountsResponse, ListActiveDirectoryConnectionsResponse,
      ListAllActiveDirectoryAccountsForDelegatedSecurityAdminResponse,
      ListAllActiveDirectoryAccountsForSecurityAdminResponse,
      ReorderActiveDirectoryAccountRulesResponse>();
  // The three required lists: null when never set, and no HasList at all.
  const Golden required[] = {
      {"{}", "", R"({"list":null})"},
      {R"({"list":null,"next":"x"})", "", R"({"list":null})"},
      {R"({"LIST":[]})", "", R"({"list":[]})"},
  };
  for (const Golden& g : required) {
    auto a = CheckGolden<ListADConnectionSyncHistoryResponse>(g);
    auto b = CheckGolden<ListADConnectionSyncHistoryAccountsResponse>(g);
    auto c = CheckGolden<ListADCredentialVerificationsResponse>(g);
    EXPECT_TRUE(a.GetListOk().second && b.GetListOk().second && c.GetListOk().second);
  }
  // A list that is no array, or an element of the wrong kind, fails.
  for (const char* bad : {R"({"list":{}})", R"({"list":"x"})", R"({"list":[7]})"}) {
    ListADConnectionSyncHistoryResponse h;
    ListActiveDirectoryAccountRulesResponse r;
    EXPECT_TRUE(errors::Is(Unmarshal(bad, h).error(), ErrWrongType())) << bad;
    EXPECT_TRUE(errors::Is(Unmarshal(bad, r).error(), ErrWrongType())) << bad;
  }
  static_assert(!kHasHasList<ListADConnectionSyncHistoryResponse>);
  static_assert(!kHasHasList<ListADCredentialVerificationsResponse>);
  static_assert(kHasHasList<ListActiveDirectoryAccountsResponse>);
  // Same-shaped answers are types of their own.
  static_assert(!std::is_same_v<ListActiveDirectoryAccountRulesResponse,
                                ReorderActiveDirectoryAccountRulesResponse>);
  ListADConnectionSyncHistoryResponse set;
  set.SetList(std::vector<ADConnectionSyncHistoryEntry>{});
  EXPECT_EQ(Written(set), R"({"list":[]})");
  // No list again (the setter takes a list, so through the member).
  set.List.reset();
  EXPECT_EQ(Written(set), R"({"list":null})");
  ListActiveDirectoryAccountsResponse opt;
  opt.SetList({});
  EXPECT_TRUE(opt.HasList());
  opt.List.reset();
  EXPECT_FALSE(opt.HasList());
  EXPECT_EQ(Written(opt), "{}");
}

TEST(ADRecords, AccountViewsKeepTheirOwnKeys) {
  // The plain account ignores the access methods; the one with them keeps
  // an empty list apart from a missing one.
  const char* with_methods = R"({"id":"a","user_access_methods":[]})";
  EXPECT_EQ(Written(Read<ActiveDirectoryAccount>(with_methods)), R"({"id":"a"})");
  auto uams = Read<ActiveDirectoryAccountWithUAMs>(with_methods);
  EXPECT_TRUE(uams.HasUserAccessMethods());
  EXPECT_TRUE(uams.GetUserAccessMethodsOk().second);
  EXPECT_EQ(Written(uams), with_methods);
  EXPECT_FALSE(Read<ActiveDirectoryAccountWithUAMs>(R"({"user_access_methods":null})")
                   .HasUserAccessMethods());

  const Golden plain[] = {
      // Plain text, whatever it holds; a number fails.
      {R"({"account_type":"SOMETHING","match_status":"matched"})", "",
       R"({"account_type":"SOMETHING","match_status":"matched"})"},
      {R"({"account_type":3})",
       "json: cannot unmarshal number 3 into field ActiveDirectoryAccount.account_type of type "
       "string",
       R"({"account_type":""})"},
      {R"({"Email":"e@x","ID":"a","Unknown":1})", "", R"({"email":"e@x","id":"a"})"},
      {R"({"resource_group":null,"verification":null})", "", "{}"},
      {R"({"verification":{}})", "",
       R"({"verification":{"request_id":null,"result":null,"started_at":null,"state":"",)"
       R"("updated_at":null}})"},
      {R"({"account_status_detail":"NOT_A_STATE"})", "",
       R"({"account_status_detail":"NOT_A_STATE"})"},
  };
  for (const Golden& g : plain) CheckGolden<ActiveDirectoryAccount>(g);

  // The end user's account: "username" and an enumeration-typed kind.
  auto end_user = CheckGolden<ActiveDirectoryAccountEndUserAccount>(
      {R"({"account_name":"x","username":"u","account_type":"shared",)"
       R"("availability_status":"GONE","match_status":"m"})",
       "", R"({"account_type":"shared","availability_status":"GONE","username":"u"})"});
  EXPECT_FALSE(end_user.GetAccountType().IsValid());
  EXPECT_FALSE(end_user.GetAvailabilityStatus().IsValid());
  EXPECT_TRUE(ActiveDirectoryAccountType("SHARED").IsValid());
  CheckGolden<ActiveDirectoryAccountEndUserAccount>({R"({"account_type":1})",
                                                     "json: cannot unmarshal number 1 into *",
                                                     R"({"account_type":""})"});

  // Only checkout_enabled is always written, keys in byte order.
  CheckGolden<ActiveDirectoryAccountCheckoutDetails>(
      {R"({"last_checked_out_by":"u","current_user_checkout_expires_at":"2026-01-02T03:04:05.5Z"})",
       "",
       R"({"checkout_enabled":false,"current_user_checkout_expires_at":"2026-01-02T03:04:05.5Z",)"
       R"("last_checked_out_by":"u"})"});
}

TEST(ADRecords, NestedGettersCopyWhileOkReachesTheHeldRecord) {
  auto acc = Read<ActiveDirectoryAccountWithPasswordAndCheckoutDetails>(
      R"({"resource_group":{"id":"rg1","name":"Group"},"password_change_error_count":0,)"
      R"("last_password_change_error_type":""})");
  NamedObject copy = acc.GetResourceGroup();
  copy.SetId("elsewhere");
  EXPECT_EQ(acc.GetResourceGroup().GetId(), "rg1");
  auto [held, present] = acc.GetResourceGroupOk();
  ASSERT_TRUE(present);
  held->SetId("rg2");
  EXPECT_EQ(Written(acc),
            R"({"last_password_change_error_type":"","password_change_error_count":0,)"
            R"("resource_group":{"id":"rg2","name":"Group"}})");
  EXPECT_EQ(acc.GetProjectOk().first, nullptr);
  EXPECT_EQ(acc.GetProject().GetId(), "");

  // The rotation request holds its access method by value.
  ActiveDirectoryAccountsRotatePasswordRequest rotate;
  rotate.GetUserAccessMethodOk().first->SetRuleIds({"r1"}).SetIdentity("me");
  EXPECT_EQ(rotate.GetUserAccessMethod().GetRuleIds(), std::vector<std::string>{"r1"});
  EXPECT_EQ(Written(rotate.SetUserAccessMethod(UserAccessMethodWithRuleIds{}.SetBrokered(true))),
            R"({"user_access_method":{"access_credential":"","brokered":true,"identity":"",)"
            R"("resource_status":"","rule_ids":null,"server_host_name":"","sudo_display_name":"",)"
            R"("user_access_type":""}})");

  // Setters chain on the very record.
  ActiveDirectoryAccount a;
  EXPECT_EQ(&a.SetAccountName("n").SetEmail("e"), &a);
  EXPECT_EQ(Written(ActiveDirectoryAccount{}.SetId("i").SetEmail("e")),
            R"({"email":"e","id":"i"})");
}

TEST(ADRecords, EndUserRotationErrorTypeHasThreeStates) {
  auto absent = Read<ActiveDirectoryAccountEndUserRotation>(R"({"password_change_error_count":0})");
  EXPECT_FALSE(absent.HasLastPasswordChangeErrorType());
  EXPECT_EQ(Written(absent), R"({"password_change_error_count":0})");
  absent.SetLastPasswordChangeErrorTypeNil();
  EXPECT_EQ(Written(absent),
            R"({"last_password_change_error_type":null,"password_change_error_count":0})");

  auto null =
      Read<ActiveDirectoryAccountEndUserRotation>(R"({"last_password_change_error_type":null})");
  EXPECT_TRUE(null.HasLastPasswordChangeErrorType());
  EXPECT_EQ(null.GetLastPasswordChangeErrorType(), "");
  EXPECT_EQ(null.GetLastPasswordChangeErrorTypeOk().first, nullptr);
  EXPECT_TRUE(null.GetLastPasswordChangeErrorTypeOk().second);
  EXPECT_EQ(Written(null), R"({"last_password_change_error_type":null})");
  null.UnsetLastPasswordChangeErrorType();
  EXPECT_FALSE(null.HasLastPasswordChangeErrorType());
  EXPECT_EQ(Written(null), "{}");
  EXPECT_EQ(Written(null.SetLastPasswordChangeErrorType("")),
            R"({"last_password_change_error_type":""})");
}

TEST(ADRecords, RuleFiltersKeepTheirGroupsAndOrder) {
  using Filter = ActiveDirectoryAccountFieldNameFilter;
  using Groups = std::vector<std::vector<Filter>>;
  const Filter a = Filter{}.SetField("account_name").SetOperator("STARTS_WITH").SetValue("svc-");
  const Filter b = Filter{}.SetField("vemo_group_name").SetOperator("EQUALS").SetValue("ops");
  const std::string fa = R"({"field":"account_name","operator":"STARTS_WITH","value":"svc-"})";
  const std::string fb = R"({"field":"vemo_group_name","operator":"EQUALS","value":"ops"})";
  const struct {
    std::optional<Groups> groups;
    std::string want;
  } cases[] = {
      {std::nullopt, "{}"},
      {Groups{}, R"({"enhanced_filters":[]})"},
      {Groups{{}}, R"({"enhanced_filters":[[]]})"},
      {Groups{{a, b}, {b}}, R"({"enhanced_filters":[[)" + fa + "," + fb + "],[" + fb + "]]}"},
      {Groups{{b}, {}, {a}}, R"({"enhanced_filters":[[)" + fb + "],[],[" + fa + "]]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ActiveDirectoryAccountRuleRequest r;
    if (c.groups) r.SetEnhancedFilters(*c.groups);
    EXPECT_EQ(Written(r), c.want);
    // Read back, the groups come in the same order and shape.
    auto again = Read<ActiveDirectoryAccountRuleResponse>(c.want);
    EXPECT_EQ(again.HasEnhancedFilters(), c.groups.has_value());
    EXPECT_EQ(Written(again), c.want);
  }
  // A filter read from {} or nulls writes its three keys empty.
  CheckGolden<Filter>({"{}", "", R"({"field":"","operator":"","value":""})"});
  CheckGolden<Filter>({R"({"field":null,"operator":null,"value":null})", "",
                       R"({"field":"","operator":"","value":""})"});
  EXPECT_EQ(Written(ActiveDirectoryAccountRuleRequest{}.SetOrganizationalUnits({})),
            R"({"organizational_units":[]})");
}

TEST(ADRecords, TheTwoOperatorEnumerationsAreDistinct) {
  static_assert(!std::is_same_v<ActiveDirectoryFieldNameFilterOperator,
                                ActiveDirectoryPartialMatchingOperator>);
  const struct {
    const char* text;
    bool filter, partial;
  } cases[] = {
      {"STARTS_WITH", true, false}, {"STARTS WITH", false, true},  {"ENDS WITH", false, true},
      {"CONTAINS", true, false},    {"starts_with", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ActiveDirectoryFieldNameFilterOperator(c.text).IsValid(), c.filter);
    EXPECT_EQ(ActiveDirectoryPartialMatchingOperator(c.text).IsValid(), c.partial);
    // Either record carries the text unchanged.
    const std::string filter =
        std::string(R"({"field":"x","operator":")") + c.text + R"(","value":""})";
    EXPECT_EQ(Written(Read<ActiveDirectoryAccountFieldNameFilter>(filter)), filter);
    const std::string cond = std::string(R"({"operator":")") + c.text + R"("})";
    EXPECT_EQ(Written(Read<ActiveDirectoryPartialMatchingCondition>(cond)), cond);
  }
  EXPECT_FALSE(ActiveDirectoryAccountFieldNameFilterField("ACCOUNT_NAME").IsValid());
  EXPECT_TRUE(ActiveDirectoryAccountFieldNameFilterField("vemo_group_name").IsValid());
}

TEST(ADRecords, MatchingRecordsWriteOnlyWhatIsSet) {
  EXPECT_EQ(Written(ActiveDirectoryAccountMatchRequest{}.SetForceNoMatch(false)),
            R"({"force_no_match":false})");
  EXPECT_FALSE(ActiveDirectoryAccountMatchRequest{}.GetForceNoMatch());
  EXPECT_EQ(Written(ActiveDirectoryAccountRuleSettings{}.SetMatchingCriteria({})),
            R"({"matching_criteria":{}})");
  EXPECT_EQ(Written(ActiveDirectoryMatchingCriteria{}.SetEmail(false)), R"({"email":false})");
  EXPECT_EQ(Written(ActiveDirectoryAccountRuleSettings{}.SetPartialMatchingCriteria({{}})),
            R"({"partial_matching_criteria":[{}]})");
  const Golden settings[] = {
      {R"({"partial_matching_criteria":[],"is_configured":null})", "",
       R"({"partial_matching_criteria":[]})"},
      {R"({"matching_criteria":{"email":"yes"}})",
       "json: cannot unmarshal string into field ActiveDirectoryMatchingCriteria.email of type "
       "bool",
       R"({"matching_criteria":{"email":false}})"},
  };
  for (const Golden& g : settings) CheckGolden<ActiveDirectoryAccountRuleSettings>(g);
}

TEST(ADRecords, SyncHistoryCountsHaveThreeStatesAndRuleIdsTwoOnTheWire) {
  const struct {
    const char* input;
    bool has;
    const char* written_key;  // null: the key is not written
  } counts[] = {
      {"{}", false, nullptr},
      {R"({"added_accounts":null})", true, R"("added_accounts":null)"},
      {R"({"added_accounts":7})", true, R"("added_accounts":7)"},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.input);
    auto e = Read<ADConnectionSyncHistoryEntry>(c.input);
    EXPECT_EQ(e.HasAddedAccounts(), c.has);
    const bool seven = std::string(c.input).find('7') != std::string::npos;
    EXPECT_EQ(e.GetAddedAccounts(), seven ? 7 : 0);
    auto [p, set] = e.GetAddedAccountsOk();
    EXPECT_EQ(set, c.has);
    EXPECT_EQ(p != nullptr, seven);
    const std::string w = Written(e);
    if (c.written_key) {
      EXPECT_NE(w.find(c.written_key), std::string::npos) << w;
    } else {
      EXPECT_EQ(w.find("added_accounts"), std::string::npos) << w;
    }
  }
  ADConnectionSyncHistoryEntry e;
  EXPECT_NE(Written(e.SetAddedAccountsNil()).find(R"("added_accounts":null)"), std::string::npos);
  EXPECT_EQ(Written(e.UnsetAddedAccounts()).find("added_accounts"), std::string::npos);
  EXPECT_NE(Written(e.SetSyslogUrl("")).find(R"("syslog_url":"")"), std::string::npos);

  // Required and nullable: written as null when missing or null.
  const struct {
    const char* input;
    bool set;
    const char* written;
  } rules[] = {
      {R"({"account_id":"a"})", false, R"("rule_id":null)"},
      {R"({"rule_id":null})", true, R"("rule_id":null)"},
      {R"({"rule_id":"r1"})", true, R"("rule_id":"r1")"},
  };
  for (const auto& c : rules) {
    SCOPED_TRACE(c.input);
    auto a = Read<ADConnectionSyncHistoryAccountEntry>(c.input);
    EXPECT_EQ(a.GetRuleIdOk().second, c.set);
    EXPECT_NE(Written(a).find(c.written), std::string::npos);
  }
  static_assert(!kHasRuleIdPresence<ADConnectionSyncHistoryAccountEntry>);
  EXPECT_NE(Written(ADConnectionSyncHistoryAccountEntry{}.SetRuleId("")).find(R"("rule_id":"")"),
            std::string::npos);
}

TEST(ADRecords, ConnectionStatusesAndTheBareSyncStatus) {
  auto req = CheckGolden<UpdateActiveDirectoryConnectionStatusRequest>(
      {R"({"status":"inactive"})", "", R"({"status":"inactive"})"});
  EXPECT_FALSE(req.GetStatus().IsValid());
  EXPECT_TRUE(ADConnectionStatus("inactive").IsValid());
  EXPECT_EQ(AllowedUpdateableADConnectionStatusEnumValues.size(), 2u);
  EXPECT_FALSE(UpdateActiveDirectoryConnectionStatusRequest{}.HasStatus());

  // The sync-status answer is a bare JSON string.
  const struct {
    const char* body;
    const char* error;
    const char* held;
    bool valid;
  } status[] = {
      {R"("SYNC_IN_PROGRESS")", "", "SYNC_IN_PROGRESS", true},
      {R"("sync_completed")", "", "sync_completed", false},
      {"null", "", "", false},
      {R"({"status":"SYNC_FAILED"})", "json: cannot unmarshal object into *", "kept", false},
      {"7", "json: cannot unmarshal number 7 into *", "kept", false},
      {R"("SYNC_FAILED)", "*", "kept", false},
  };
  for (const auto& c : status) {
    SCOPED_TRACE(c.body);
    ADAccountSyncStatus s("kept");
    auto st = Unmarshal(c.body, s);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      testutil::ExpectMessage(ErrorText(st), c.error);
      EXPECT_FALSE(st.has_value());
    }
    EXPECT_EQ(s.Value(), c.held);
    EXPECT_EQ(s.IsValid(), c.valid);
    EXPECT_EQ(s.UnmarshalJSON(c.body).has_value(), std::string(c.error).empty());
  }

  // A reorder body is a bare array of objects with their present keys.
  std::vector<ReorderActiveDirectoryAccountRuleRequest> order{
      ReorderActiveDirectoryAccountRuleRequest{}.SetRuleId("r2").SetPriority(1),
      ReorderActiveDirectoryAccountRuleRequest{}.SetPriority(0)};
  EXPECT_EQ(Written(order), R"([{"priority":1,"rule_id":"r2"},{"priority":0}])");
  EXPECT_EQ(Written(std::vector<ReorderActiveDirectoryAccountRuleRequest>{}), "[]");
}

TEST(ADRecords, WritingEscapesAndTimesAsTheServiceReadsThem) {
  // U+2028, U+2029 and the HTML characters escaped; bad UTF-8 as U+FFFD.
  auto conn = ActiveDirectoryConnection{}.SetDomain("a\u2028b\u2029<&>").SetId("\xff");
  EXPECT_EQ(Written(conn),
            R"({"app_instance_id":"","domain":"a\u2028b\u2029\u003c\u0026\u003e","id":"\ufffd",)"
            R"("status":""})");
  EXPECT_EQ(Read<ActiveDirectoryConnection>(R"({"domain":"x\u2028"})").GetDomain(), "x\u2028");

  // Times keep their offset; a zero fraction has no point.
  auto e =
      Read<ADConnectionSyncHistoryEntry>(R"({"completed_at":"2026-03-04T05:06:07.500+05:30"})");
  EXPECT_NE(Written(e).find(R"("completed_at":"2026-03-04T05:06:07.5+05:30")"), std::string::npos);
  e.SetCompletedAt(At("2026-03-04T05:06:07.000Z"));
  EXPECT_NE(Written(e).find(R"("completed_at":"2026-03-04T05:06:07Z")"), std::string::npos);

  // A time RFC 3339 cannot hold fails MarshalJSON; ToMap still gives a map.
  const timestamp::Time bad[] = {timestamp::Unix(253402300800, 0),
                                 At("2026-01-01T00:00:00Z").In(24 * 3600)};
  for (const auto& t : bad) {
    e.SetCompletedAt(t);
    auto out = e.MarshalJSON();
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().Message().starts_with("json: error writing a time: "))
        << out.error().Message();
    auto m = e.ToMap();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->size(), 8u);
    // A record holding such a time fails as a whole, nested or not.
    ActiveDirectoryAccountEndUser view;
    view.SetCheckoutDetails(
        ActiveDirectoryAccountCheckoutDetails{}.SetCurrentUserCheckoutExpiresAt(t));
    EXPECT_FALSE(view.MarshalJSON().has_value());
    EXPECT_TRUE(view.ToMap().has_value());
  }
}

TEST(ADRecords, NumbersAndTimesOfTheWrongFormFailTheRead) {
  // A value that fails still leaves the optional present, at zero.
  const Golden reorder[] = {
      {R"({"priority":7})", "", R"({"priority":7})"},
      {R"({"priority":-2147483648})", "", R"({"priority":-2147483648})"},
      {R"({"priority":1e2})", "json: cannot unmarshal number *", R"({"priority":0})"},
      {R"({"priority":7.0,"rule_id":"r"})", "json: cannot unmarshal number *",
       R"({"priority":0,"rule_id":"r"})"},
      {R"({"priority":2147483648})",
       "json: cannot unmarshal number 2147483648 into field "
       "ReorderActiveDirectoryAccountRuleRequest.priority of type int32",
       R"({"priority":0})"},
      {R"({"priority":"7"})", "json: cannot unmarshal string *", R"({"priority":0})"},
  };
  for (const Golden& g : reorder) CheckGolden<ReorderActiveDirectoryAccountRuleRequest>(g);
  ADConnectionSyncHistoryEntry e;
  EXPECT_FALSE(Unmarshal(R"({"completed_at":"2026-03-04 05:06:07Z"})", e).has_value());
  EXPECT_FALSE(Unmarshal(R"({"completed_at":17})", e).has_value());
  EXPECT_FALSE(Unmarshal(R"({"added_accounts":"7"})", e).has_value());
  EXPECT_FALSE(Unmarshal(R"({"sync_duration_in_seconds":1.5})", e).has_value());
  EXPECT_TRUE(errors::Is(Unmarshal(R"({"status":1})", e).error(), ErrWrongType()));
}

// Realistic answers of each kind: read, written with every key and value
// they held, read again to the same bytes.
const char* const kRules =
    R"({"list":[{"id":"r1","name":"Service accounts","rule_type":"IMPORT",)"
    R"("organizational_units":["OU=Svc,DC=corp,DC=example","OU=Ops,DC=corp,DC=example"],)"
    R"("enable_initial_password_rotation":true,"enable_import_vemo_users":false,)"
    R"("enhanced_filters":[[{"field":"account_name","operator":"STARTS_WITH","value":"svc-"},)"
    R"({"field":"vemo_group_name","operator":"EQUALS","value":"ops"}],[],)"
    R"([{"field":"account_name","operator":"CONTAINS","value":"admin"}]],"priority":1,)"
    R"("resource_group":{"id":"rg1","name":"Infra","type":"resource_group"},)"
    R"("project":{"id":"p1","name":"Core","type":"project","missing":false}},)"
    R"({"id":"r2","priority":2,"enhanced_filters":[]}]})";

const char* const kHistory =
    R"({"list":[{"id":"h1","job_id":"j1","team_id":"t1","connection_id":"c1","status":"SUCCESS",)"
    R"("added_accounts":3,"changed_accounts":0,"removed_accounts":null,"active_accounts":120,)"
    R"("completed_at":"2026-02-03T04:05:06.789Z","sync_duration_in_seconds":42,)"
    R"("source":"SCHEDULED","syslog_url":null},)"
    R"({"id":"h2","job_id":"j2","team_id":"t1","connection_id":"c1","status":"FAILED",)"
    R"("completed_at":"2026-02-04T04:05:06+01:00","sync_duration_in_seconds":0,)"
    R"("source":"MANUAL","syslog_url":"https://logs.example/h2"}]})";

const char* const kEndUser =
    R"({"account":{"id":"a1","username":"jdoe","account_type":"INDIVIDUAL",)"
    R"("availability_status":"CHECKED_OUT","account_status_detail":"VAULTED","first_name":"J",)"
    R"("last_name":"Doe","email":"jdoe@corp.example","display_name":"J Doe",)"
    R"("sam_account_name":"jdoe","brought_under_management_at":"2025-12-01T10:00:00Z",)"
    R"("distinguished_name":"CN=J Doe,OU=Users,DC=corp,DC=example","sid":"S-1-5-21-1"},)"
    R"("checkout_details":{"last_checked_out_by":"u9","checkout_enabled":true,)"
    R"("current_user_checkout_expires_at":"2026-02-03T05:00:00-08:00"},)"
    R"("rotation":{"last_password_change_success_report_timestamp":"2026-02-01T00:00:00Z",)"
    R"("last_password_change_system_timestamp":"2026-02-01T00:00:01Z",)"
    R"("last_password_change_error_report_timestamp":"2026-01-01T00:00:00Z",)"
    R"("last_password_change_error_system_timestamp":"2026-01-01T00:00:01Z",)"
    R"("last_password_change_error_type":null,"password_change_success_count":12,)"
    R"("password_change_error_count":1,"password_change_error_count_since_last_success":0},)"
    R"("verification":{"request_id":"v1","state":"COMPLETED","result":"VERIFIED",)"
    R"("started_at":"2026-02-02T00:00:00Z","updated_at":null}})";

const char* const kFullAccount =
    R"({"next_scheduled_password_rotation_timestamp":"2026-03-01T00:00:00Z",)"
    R"("next_scheduled_password_rotation_reason":"SCHEDULE","checkout_status":"password_not_rotated",)"
    R"("last_checkout_user":"u1","checkout_expiry_at":"2026-02-03T04:00:00.25Z","id":"a1",)"
    R"("account_name":"svc-backup","account_type":"SHARED","match_status":"UNMATCHED",)"
    R"("last_rotation_at":"2026-02-01T00:00:00Z","brought_under_management_at":"2025-01-01T00:00:00Z",)"
    R"("resource_group":{"id":"rg1"},"project":{"id":"p1","name":"Core"},)"
    R"("matched_user":{"id":"u2","type":"user"},"domain":{"id":"d1","name":"corp.example"},)"
    R"("distinguished_name":"CN=svc-backup,DC=corp,DC=example","upn":"svc-backup@corp.example",)"
    R"("sid":"S-1-5-21-2","sam_account_name":"svc-backup","first_name":"","last_name":"",)"
    R"("display_name":"Backup","email":"ops@corp.example","account_status_detail":"ROTATED",)"
    R"("account_status_detail_message":"ok","verification":{"request_id":null,)"
    R"("state":"NOT_INITIALIZED","result":null,"started_at":null,"updated_at":null},)"
    R"("password_change_success_count":4,"password_change_error_count":0,)"
    R"("password_change_error_count_since_last_success":0,)"
    R"("last_password_change_success_report_timestamp":"2026-02-01T00:00:00Z",)"
    R"("last_password_change_system_timestamp":"2026-02-01T00:00:02Z",)"
    R"("last_password_change_error_report_timestamp":"2025-12-01T00:00:00Z",)"
    R"("last_password_change_error_system_timestamp":"2025-12-01T00:00:02Z",)"
    R"("last_password_change_error_type":"ACCESS_DENIED",)"
    R"("last_password_change_error_metadata":"{\"code\":5}"})";

TEST(ADRecords, RealisticAnswersComeBackWhole) {
  auto rules = ReadWriteRead<ListActiveDirectoryAccountRulesResponse>(kRules);
  ASSERT_EQ(rules.GetList().size(), 2u);
  const auto& r1 = rules.GetList()[0];
  ASSERT_EQ(r1.GetEnhancedFilters().size(), 3u);
  EXPECT_EQ(r1.GetEnhancedFilters()[0][1].GetOperator(), "EQUALS");
  EXPECT_TRUE(r1.GetEnhancedFilters()[1].empty());
  EXPECT_EQ(r1.GetProject().GetMissing(), false);
  EXPECT_TRUE(r1.GetProject().HasMissing());
  // A full rule writes its keys in byte order.
  const auto written = nlohmann::ordered_json::parse(Written(r1));
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"enable_import_vemo_users",
                                            "enable_initial_password_rotation", "enhanced_filters",
                                            "id", "name", "organizational_units", "priority",
                                            "project", "resource_group", "rule_type"}));
  ReadWriteRead<ReorderActiveDirectoryAccountRulesResponse>(kRules);

  auto history = ReadWriteRead<ListADConnectionSyncHistoryResponse>(kHistory);
  ASSERT_EQ(history.GetList().size(), 2u);
  const auto& h1 = history.GetList()[0];
  EXPECT_EQ(h1.GetAddedAccounts(), 3);
  EXPECT_TRUE(h1.HasRemovedAccounts());
  EXPECT_EQ(h1.GetRemovedAccountsOk().first, nullptr);
  EXPECT_TRUE(h1.HasSyslogUrl());
  EXPECT_EQ(h1.GetStatus(), "SUCCESS");
  const auto& h2 = history.GetList()[1];
  EXPECT_FALSE(h2.HasAddedAccounts());
  EXPECT_EQ(h2.GetCompletedAt().Offset(), 3600);
  EXPECT_EQ(h2.GetSyslogUrl(), "https://logs.example/h2");

  auto view = ReadWriteRead<ActiveDirectoryAccountEndUser>(kEndUser);
  EXPECT_EQ(view.GetAccount().GetUsername(), "jdoe");
  EXPECT_TRUE(view.GetAccount().GetAccountType().IsValid());
  EXPECT_TRUE(view.GetCheckoutDetails().GetCheckoutEnabled());
  EXPECT_TRUE(view.GetRotation().HasLastPasswordChangeErrorType());
  EXPECT_EQ(view.GetRotation().GetPasswordChangeSuccessCount(), 12);
  EXPECT_EQ(view.GetVerification().GetResult(), "VERIFIED");

  auto full = ReadWriteRead<ActiveDirectoryAccountWithPasswordAndCheckoutDetails>(kFullAccount);
  EXPECT_EQ(full.ToMap()->size(), 35u);
  EXPECT_EQ(full.GetCheckoutStatus(), "password_not_rotated");
  EXPECT_TRUE(full.GetCheckoutStatus().IsValid());
  EXPECT_TRUE(full.HasFirstName());
  EXPECT_EQ(full.GetPasswordChangeErrorCount(), 0);
  EXPECT_TRUE(full.HasPasswordChangeErrorCount());
  EXPECT_EQ(full.GetLastPasswordChangeErrorMetadata(), R"({"code":5})");
  EXPECT_EQ(full.GetMatchedUser().GetType(), "user");
  // Only the plain account's keys: the others stay absent.
  auto only21 = Read<ActiveDirectoryAccountWithPasswordAndCheckoutDetails>(
      Written(Read<ActiveDirectoryAccount>(kFullAccount)));
  EXPECT_EQ(only21.ToMap()->size(), 21u);
  EXPECT_FALSE(only21.HasCheckoutStatus() || only21.HasPasswordChangeSuccessCount());
  EXPECT_EQ(Written(only21), Written(Read<ActiveDirectoryAccount>(kFullAccount)));

  ReadWriteRead<ListActiveDirectoryAccountsResponse>(
      R"({"list":[{"id":"a1","account_type":"x","user_access_methods":[{"identity":"i",)"
      R"("access_credential":"password","brokered":false,"server_host_name":"",)"
      R"("user_access_type":"checkout","resource_status":"available","sudo_display_name":""}]}]})");
  ReadWriteRead<ListADConnectionSyncHistoryAccountsResponse>(
      R"({"list":[{"history_id":"h1","account_id":"a","account_name":"n","action":"ADDED",)"
      R"("reason":"NEW","rule_id":"r1","rule_name":null}]})");
  ReadWriteRead<ListActiveDirectoryConnectionsResponse>(
      R"({"list":[{"id":"c1","domain":"corp.example","app_instance_id":"ai","status":"connected"}]})");
}

TEST(ADRecords, EveryTruncationOfAnAnswerFailsCleanly) {
  const std::string answers[] = {kRules, kHistory, kEndUser, kFullAccount};
  for (const std::string& text : answers) {
    for (size_t n = 0; n < text.size(); ++n) {
      const std::string prefix = text.substr(0, n);
      ListActiveDirectoryAccountRulesResponse a;
      ListADConnectionSyncHistoryResponse b;
      ActiveDirectoryAccountEndUser c;
      ActiveDirectoryAccountWithPasswordAndCheckoutDetails d;
      EXPECT_FALSE(Unmarshal(prefix, a).has_value()) << prefix;
      EXPECT_FALSE(Unmarshal(prefix, b).has_value()) << prefix;
      EXPECT_FALSE(Unmarshal(prefix, c).has_value()) << prefix;
      EXPECT_FALSE(Unmarshal(prefix, d).has_value()) << prefix;
      // Malformed text leaves the record untouched.
      EXPECT_EQ(Written(d), "{}");
    }
  }
}

}  // namespace
}  // namespace apiclient
