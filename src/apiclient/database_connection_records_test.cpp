// Database connections: connection rules, the six engines' create, update
// and answer authentication forms, the three unions that hold them, the
// create and update requests, the connection answer and its summaries.
// Presence on writing, the unions' discriminator tables and messages, the
// in-place reading of a variant already held, and the sealed password that
// is written as text but never read back from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/gen/database_connections.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::ErrorText;
using testutil::Golden;
using testutil::Held;
using testutil::kNoDataWritten;
using testutil::kZeroTime;
using testutil::Written;

constexpr const char* kEngines[] = {"MSSQL", "MariaDB", "MongoDB", "MySQL", "Oracle", "Postgres"};

// The record names of each union, in member order.
const std::vector<std::string> kCreateNames = {
    "MSSQLBasicAuthCreate", "MariaDBBasicAuthCreate",  "MongoDBAuthCreate",
    "MySQLBasicAuthCreate", "OracleDBBasicAuthCreate", "PostgresBasicAuthCreate"};
const std::vector<std::string> kUpdateNames = {
    "MSSQLBasicAuthUpdate", "MariaDBBasicAuthUpdate",  "MongoDBAuthUpdate",
    "MySQLBasicAuthUpdate", "OracleDBBasicAuthUpdate", "PostgresBasicAuthUpdate"};
const std::vector<std::string> kResponseNames = {
    "MSSQLBasicAuthResponse", "MariaDBBasicAuthResponse",  "MongoDBAuthResponse",
    "MySQLBasicAuthResponse", "OracleDBBasicAuthResponse", "PostgresBasicAuthResponse"};

// The engine values, each with the engine (member index) it selects.
const std::pair<std::string, int> kEngineValues[] = {
    {"mariadb_basic_auth", 1}, {"mongodb_basic_auth", 2},  {"mssql_basic_auth", 0},
    {"mysql_basic_auth", 3},   {"oracledb_basic_auth", 4}, {"postgres_basic_auth", 5}};

// Feeds a union every "_type" of the three unions' tables: its own six
// names and the six engine values select their engine, the other unions'
// names land in Unknown.
template <class U>
void CheckDiscriminatorTable(const std::vector<std::string>& own) {
  for (const auto* names : {&kCreateNames, &kUpdateNames, &kResponseNames}) {
    for (size_t i = 0; i < names->size(); ++i) {
      const std::string value = (*names)[i];
      U u;
      const std::string input = R"({"_type":")" + value + R"(","extra":1})";
      ASSERT_TRUE(Unmarshal(input, u)) << value;
      EXPECT_EQ(Held(u, kEngines), names == &own ? kEngines[i] : "Unknown") << value;
      if (names != &own) {
        EXPECT_EQ(Written(u), input);
      }
    }
  }
  for (const auto& [value, engine] : kEngineValues) {
    U u;
    ASSERT_TRUE(Unmarshal(R"({"_type":")" + value + "\"}", u)) << value;
    EXPECT_EQ(Held(u, kEngines), kEngines[engine]) << value;
    // The value read lands in the variant's own "_type" and is written back.
    EXPECT_EQ(Written(u).substr(0, 11 + value.size()), R"({"_type":")" + value + "\"") << value;
  }
  // Letter case and blanks count; only text compares.
  for (const char* input : {R"({"_type":"MYSQL_BASIC_AUTH"})", R"({"_type":"mysql_basic_auth "})",
                            R"({"_type":7})", R"({"_type":null})", R"({"type":"mysql_basic_auth"})",
                            R"({"_type":["mysql_basic_auth"]})"}) {
    U u;
    ASSERT_TRUE(Unmarshal(input, u)) << input;
    EXPECT_EQ(Held(u, kEngines), "Unknown") << input;
    EXPECT_EQ(Written(u), input);
  }
}

TEST(AuthDetailsUnions, EachUnionTakesItsOwnNamesThenTheEngineValues) {
  CheckDiscriminatorTable<CreateDatabaseConnectionRequestAuthDetails>(kCreateNames);
  CheckDiscriminatorTable<UpdateDatabaseConnectionRequestAuthDetails>(kUpdateNames);
  CheckDiscriminatorTable<DatabaseConnectionResponseBaseAuthDetails>(kResponseNames);
}

TEST(AuthDetailsUnions, InputThatIsNoObjectFailsTheLookupAndNullClearsUnknown) {
  const char* kLookup = "failed to unmarshal JSON into map for the discriminator lookup";
  for (const char* input : {"[]", R"("mysql_basic_auth")", "7", "", "   ", "{", "true"}) {
    CreateDatabaseConnectionRequestAuthDetails u;
    u.Unknown = AnyMap{};
    EXPECT_EQ(ErrorText(Unmarshal(input, u)), kLookup) << input;
    EXPECT_TRUE(u.Unknown.has_value()) << "left unchanged: " << input;
  }
  // Null: no error, Unknown absent, variants kept.
  DatabaseConnectionResponseBaseAuthDetails u;
  u.Unknown = AnyMap{};
  u.MySQLBasicAuthResponse = MySQLBasicAuthResponse{}.SetHost("h");
  ASSERT_TRUE(Unmarshal("null", u));
  EXPECT_FALSE(u.Unknown.has_value());
  EXPECT_EQ(u.MySQLBasicAuthResponse->GetHost(), "h");

  DatabaseConnectionResponseBaseAuthDetails fresh;
  ASSERT_TRUE(Unmarshal("null", fresh));
  EXPECT_EQ(Held(fresh, kEngines), "");
  EXPECT_EQ(Written(fresh), kNoDataWritten);
  EXPECT_TRUE(errors::Is(Marshal(fresh).error(), ErrOneOfNoData()));

  // {} is a present, empty Unknown.
  UpdateDatabaseConnectionRequestAuthDetails empty;
  ASSERT_TRUE(Unmarshal("{}", empty));
  EXPECT_EQ(Held(empty, kEngines), "Unknown");
  EXPECT_EQ(Written(empty), "{}");
}

TEST(AuthDetailsUnions, UnknownKeepsTheObjectWholeIntegersExact) {
  const char* input = R"({"_type":7,"n":9007199254740993,"f":1.5,"o":{"a":[null,true,"\u2028"]}})";
  DatabaseConnectionResponseBaseAuthDetails u;
  ASSERT_TRUE(Unmarshal(input, u));
  EXPECT_EQ(Held(u, kEngines), "Unknown");
  EXPECT_EQ(Written(u),
            R"({"_type":7,"f":1.5,"n":9007199254740993,"o":{"a":[null,true,"\u2028"]}})");
  // A second unrecognised object replaces the first.
  ASSERT_TRUE(Unmarshal(R"({"_type":"x"})", u));
  EXPECT_EQ(Written(u), R"({"_type":"x"})");
}

TEST(AuthDetailsUnions, AFailedVariantReportsUnderItsRecordNameAndIsCleared) {
  struct Case {
    const char* input;
    std::string want;
  };
  const std::string port =
      "json: cannot unmarshal string into field MySQLBasicAuthCreate.port of type int32";
  const Case cases[] = {
      {R"({"_type":"mysql_basic_auth","port":"3306"})",
       "failed to unmarshal CreateDatabaseConnectionRequestAuthDetails as MySQLBasicAuthCreate: " +
           port},
      {R"({"_type":"MySQLBasicAuthCreate","port":3306.5})",
       "failed to unmarshal CreateDatabaseConnectionRequestAuthDetails as MySQLBasicAuthCreate: "
       "json: cannot unmarshal number 3306.5 into field MySQLBasicAuthCreate.port of type int32"},
      {R"({"_type":"mssql_basic_auth","port":2147483648})",
       "failed to unmarshal CreateDatabaseConnectionRequestAuthDetails as MSSQLBasicAuthCreate: "
       "json: cannot unmarshal number 2147483648 into field MSSQLBasicAuthCreate.port of type "
       "int32"},
  };
  for (const Case& c : cases) {
    CreateDatabaseConnectionRequestAuthDetails u;
    u.MySQLBasicAuthCreate = MySQLBasicAuthCreate{}.SetHost("kept before");
    u.MSSQLBasicAuthCreate = MSSQLBasicAuthCreate{}.SetHost("kept before");
    u.Unknown = AnyMap{};
    auto st = Unmarshal(c.input, u);
    EXPECT_EQ(ErrorText(st), c.want) << c.input;
    const bool mysql = std::string(c.want).find("as MySQL") != std::string::npos;
    EXPECT_EQ(u.MySQLBasicAuthCreate.has_value(), !mysql) << c.input;
    EXPECT_EQ(u.MSSQLBasicAuthCreate.has_value(), mysql) << c.input;
    EXPECT_TRUE(u.Unknown.has_value()) << c.input;
  }
  // The update and answer unions name themselves and their own records.
  UpdateDatabaseConnectionRequestAuthDetails up;
  EXPECT_EQ(ErrorText(Unmarshal(R"({"_type":"oracledb_basic_auth","host":1})", up)),
            "failed to unmarshal UpdateDatabaseConnectionRequestAuthDetails as "
            "OracleDBBasicAuthUpdate: json: cannot unmarshal number 1 into field "
            "OracleDBBasicAuthUpdate.host of type string");
  DatabaseConnectionResponseBaseAuthDetails answer;
  EXPECT_EQ(ErrorText(Unmarshal(R"({"_type":"PostgresBasicAuthResponse","username":{}})", answer)),
            "failed to unmarshal DatabaseConnectionResponseBaseAuthDetails as "
            "PostgresBasicAuthResponse: json: cannot unmarshal object into field "
            "PostgresBasicAuthResponse.username of type string");
  // Text after the first value: the lookup still selects, the whole read fails.
  DatabaseConnectionResponseBaseAuthDetails trailing;
  testutil::ExpectMessage(
      ErrorText(Unmarshal(R"({"_type":"mysql_basic_auth"} x)", trailing)),
      "failed to unmarshal DatabaseConnectionResponseBaseAuthDetails as MySQLBasicAuthResponse: *");
  EXPECT_FALSE(ErrorText(Unmarshal(R"({"_type":"nothing"} x)", trailing)).empty());
  EXPECT_FALSE(trailing.Unknown.has_value());
}

TEST(AuthDetailsUnions, AVariantAlreadyHeldIsReadAfresh) {
  // A MariaDB object read into a union holding MSSQL keeps both and writes MSSQL.
  DatabaseConnectionResponseBaseAuthDetails u;
  ASSERT_TRUE(Unmarshal(R"({"_type":"mssql_basic_auth","host":"sql"})", u));
  ASSERT_TRUE(Unmarshal(R"({"_type":"mariadb_basic_auth","host":"maria","port":3306})", u));
  ASSERT_TRUE(u.MSSQLBasicAuthResponse && u.MariaDBBasicAuthResponse);
  EXPECT_EQ(Held(u, kEngines), "MSSQL");
  EXPECT_EQ(Written(u), R"({"_type":"mssql_basic_auth","host":"sql"})");

  // The selected variant is read into a new instance: keys missing from the
  // new object keep nothing of the held record's values.
  ASSERT_TRUE(Unmarshal(R"({"_type":"MariaDBBasicAuthResponse","username":"u"})", u));
  EXPECT_EQ(*Marshal(*u.MariaDBBasicAuthResponse),
            R"({"_type":"MariaDBBasicAuthResponse","username":"u"})");

  // A variant built in code is written as it is: the union fills in no "_type".
  CreateDatabaseConnectionRequestAuthDetails built;
  built.PostgresBasicAuthCreate = PostgresBasicAuthCreate{}.SetUsername("pg");
  EXPECT_EQ(Written(built), R"({"_type":"","host":"","password_jwe":"","port":0,"username":"pg"})");
  // Read back, an empty "_type" selects nothing, and the sealed text does not read back.
  CreateDatabaseConnectionRequestAuthDetails again;
  ASSERT_TRUE(Unmarshal(Written(built), again));
  EXPECT_EQ(Held(again, kEngines), "Unknown");
}

TEST(AuthForms, FreshFormsWriteExactlyTheirRequiredKeys) {
  struct Case {
    std::string name, written;
  };
  const char* kCreate = R"({"_type":"","host":"","password_jwe":"","port":0,"username":""})";
  const char* kUpdate = R"({"_type":"","username":""})";
  const Case cases[] = {
      {"MariaDBBasicAuthCreate", Written(MariaDBBasicAuthCreate{})},
      {"MongoDBAuthCreate", Written(MongoDBAuthCreate{})},
      {"MSSQLBasicAuthCreate", Written(MSSQLBasicAuthCreate{})},
      {"MySQLBasicAuthCreate", Written(MySQLBasicAuthCreate{})},
      {"OracleDBBasicAuthCreate", Written(OracleDBBasicAuthCreate{})},
      {"PostgresBasicAuthCreate", Written(PostgresBasicAuthCreate{})},
      {"MariaDBBasicAuthUpdate", Written(MariaDBBasicAuthUpdate{})},
      {"MongoDBAuthUpdate", Written(MongoDBAuthUpdate{})},
      {"MSSQLBasicAuthUpdate", Written(MSSQLBasicAuthUpdate{})},
      {"MySQLBasicAuthUpdate", Written(MySQLBasicAuthUpdate{})},
      {"OracleDBBasicAuthUpdate", Written(OracleDBBasicAuthUpdate{})},
      {"PostgresBasicAuthUpdate", Written(PostgresBasicAuthUpdate{})},
      {"MariaDBBasicAuthResponse", Written(MariaDBBasicAuthResponse{})},
      {"MongoDBAuthResponse", Written(MongoDBAuthResponse{})},
      {"MSSQLBasicAuthResponse", Written(MSSQLBasicAuthResponse{})},
      {"MySQLBasicAuthResponse", Written(MySQLBasicAuthResponse{})},
      {"OracleDBBasicAuthResponse", Written(OracleDBBasicAuthResponse{})},
      {"PostgresBasicAuthResponse", Written(PostgresBasicAuthResponse{})},
  };
  const std::string want[] = {
      kCreate,
      R"({"_type":"","database":"","host":"","password_jwe":"","port":0,"username":""})",
      R"({"_type":"","host":"","password_jwe":"","username":""})",
      kCreate,
      R"({"_type":"","host":"","password_jwe":"","port":0,"service_name":"","username":""})",
      kCreate,
      kUpdate,
      kUpdate,
      kUpdate,
      kUpdate,
      kUpdate,
      kUpdate,
      R"({"_type":""})",
      R"({"_type":""})",
      R"({"_type":""})",
      R"({"_type":""})",
      R"({"_type":"","service_name":""})",
      R"({"_type":""})",
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].written, want[i]) << cases[i].name;
}

TEST(AuthForms, OptionalFieldsAreWrittenOnceSetEvenWhenEmpty) {
  // Without an instance name, in key order.
  auto mssql = MSSQLBasicAuthCreate{}
                   .SetUsername("sa")
                   .SetHost("db")
                   .SetPort(1433)
                   .SetPasswordJwe(EncryptedString{R"({"protected":"x"})"})
                   .SetType("mssql_basic_auth");
  EXPECT_EQ(Written(mssql),
            R"({"_type":"mssql_basic_auth","host":"db","password_jwe":"{\"protected\":\"x\"}",)"
            R"("port":1433,"username":"sa"})");
  EXPECT_TRUE(mssql.HasPort());
  EXPECT_EQ(
      Written(MSSQLBasicAuthCreate{}.SetPort(0).SetInstanceName("")),
      R"({"_type":"","host":"","instance_name":"","password_jwe":"","port":0,"username":""})");

  auto update = OracleDBBasicAuthUpdate{}.SetHost("").SetPasswordJwe(EncryptedString{"jwe"});
  EXPECT_TRUE(update.HasHost());
  EXPECT_FALSE(update.HasServiceName());
  EXPECT_EQ(update.GetPasswordJwe().Payload, "jwe");
  EXPECT_EQ(Written(update), R"({"_type":"","host":"","password_jwe":"jwe","username":""})");
  EXPECT_EQ(MongoDBAuthUpdate{}.GetPasswordJwe().Payload, "");
  EXPECT_FALSE(MongoDBAuthUpdate{}.GetPasswordJweOk().second);

  // Writing: invalid UTF-8 becomes U+FFFD, the line separators and HTML are escaped.
  EXPECT_EQ(Written(PostgresBasicAuthResponse{}.SetUsername("a\xff\xe2\x80\xa8<b>\xe2\x80\xa9")),
            R"({"_type":"","username":"a\ufffd\u2028\u003cb\u003e\u2029"})");
}

TEST(AuthForms, ThePasswordIsReadOnlyFromTheSealedValuesObjectForm) {
  // What writing gives (a JSON string) does not read back: a type mismatch.
  MariaDBBasicAuthCreate create;
  auto st = Unmarshal(R"({"username":"u","password_jwe":"jwe","port":5})", create);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrWrongType()));
  EXPECT_EQ(st.error().Message(),
            "json: cannot unmarshal string into field MariaDBBasicAuthCreate.password_jwe of type "
            "EncryptedString");
  EXPECT_EQ(create.GetPort(), 5);  // the rest is still read

  const Golden cases[] = {
      {R"({"password_jwe":{"Payload":"a"}})", "",
       R"({"_type":"","password_jwe":"a","username":""})"},
      {R"({"password_jwe":{"payLOAD":"b","other":1}})", "",
       R"({"_type":"","password_jwe":"b","username":""})"},
      {R"({"password_jwe":{}})", "", R"({"_type":"","password_jwe":"","username":""})"},
      {R"({"password_jwe":null})", "", R"({"_type":"","username":""})"},
      {R"({"password_jwe":{"Payload":7}})",
       "json: cannot unmarshal number 7 into field EncryptedString.Payload of type string",
       R"({"_type":"","password_jwe":"","username":""})"},
      {R"({"password_jwe":"x"})",
       "json: cannot unmarshal string into field MySQLBasicAuthUpdate.password_jwe of type "
       "EncryptedString",
       R"({"_type":"","password_jwe":"","username":""})"},
  };
  for (const Golden& g : cases) CheckGolden<MySQLBasicAuthUpdate>(g);

  // A form without a password reads; an answer ignores the key.
  CheckGolden<OracleDBBasicAuthCreate>(
      {R"({"username":"u","service_name":"s"})", "",
       R"({"_type":"","host":"","password_jwe":"","port":0,"service_name":"s","username":"u"})"});
  CheckGolden<OracleDBBasicAuthResponse>(
      {R"({"password_jwe":"x","host":"h"})", "", R"({"_type":"","host":"h","service_name":""})"});
}

TEST(ConnectionAnswer, WritesItsNineKeysOnceAuthDetailsHoldSomething) {
  DatabaseConnectionResponse r;
  EXPECT_EQ(Written(r), kNoDataWritten);
  DatabaseConnectionResponseBaseAuthDetails details;
  details.MariaDBBasicAuthResponse = MariaDBBasicAuthResponse{}.SetType("mariadb_basic_auth");
  r.SetAuthDetails(details);
  EXPECT_EQ(Written(r), std::string(R"({"auth_details":{"_type":"mariadb_basic_auth"},)") +
                            R"("auth_type":"","created_at":")" + kZeroTime +
                            R"(","health_issues":null,"id":"","infrastructure_orchestrator":)" +
                            R"({"id":""},"name":"","status":"","updated_at":")" + kZeroTime +
                            "\"}");

  // The nullable times: absent, null, value.
  r.SetLastHealthCheckAtNil();
  EXPECT_TRUE(r.HasLastHealthCheckAt());
  EXPECT_TRUE(r.GetLastHealthCheckAtOk().second);
  EXPECT_EQ(r.GetLastHealthCheckAt(), timestamp::Time{});
  EXPECT_NE(Written(r).find(R"("last_health_check_at":null)"), std::string::npos);
  r.UnsetLastHealthCheckAt();
  EXPECT_FALSE(r.HasLastHealthCheckAt());
  EXPECT_EQ(Written(r).find("last_health_check_at"), std::string::npos);
  r.SetExternalScopeNil().SetDescription("").SetCapabilities({});
  EXPECT_NE(Written(r).find(R"("capabilities":[],"created_at")"), std::string::npos);
  EXPECT_NE(Written(r).find(R"("description":"",)"), std::string::npos);
  EXPECT_NE(Written(r).find(R"("external_scope":null,)"), std::string::npos);
  r.Capabilities.reset();
  EXPECT_FALSE(r.HasCapabilities());
}

TEST(ConnectionAnswer, ReadsAFullAnswerAndWritesItBack) {
  auto r = testutil::ReadWriteRead<DatabaseConnectionResponse>(
      R"({"id":"c1","name":"orders","description":"d","auth_type":"oracledb_basic_auth",)"
      R"("auth_details":{"_type":"oracledb_basic_auth","host":"h","port":1521,)"
      R"("service_name":"ORCL","username":"u"},"status":"MARKED_FOR_DELETION",)"
      R"("health_issues":[{"code":"READ_REPLICA","severity":"warning"}],)"
      R"("last_status_change_at":"2026-03-01T10:00:00.25+02:00","last_discovery_run_at":null,)"
      R"("last_health_check_at":"2026-03-01T10:00:00Z","created_at":"2025-01-01T00:00:00Z",)"
      R"("updated_at":"2025-01-02T00:00:00Z","external_scope":"cdb","capabilities":["x"],)"
      R"("infrastructure_orchestrator":{"id":"o","name":"n","type":"gateway","missing":false}})");
  EXPECT_EQ(r.GetAuthDetails().OracleDBBasicAuthResponse->GetServiceName(), "ORCL");
  EXPECT_FALSE(r.GetStatus().IsValid());  // the status is lower case
  EXPECT_FALSE(r.GetExternalScope().IsValid());
  EXPECT_FALSE(r.GetCapabilities()[0].IsValid());
  EXPECT_TRUE(r.GetHealthIssues()[0].GetCode().IsValid());
  EXPECT_TRUE(r.HasLastDiscoveryRunAt());
  EXPECT_EQ(r.GetLastDiscoveryRunAtOk().first, nullptr);
  EXPECT_EQ(r.GetInfrastructureOrchestrator().GetType(), "gateway");

  // Without auth details it reads, but cannot be written.
  CheckGolden<DatabaseConnectionResponse>({R"({"id":"c"})", "", kNoDataWritten});
  // Null enumerations store the empty text; null lists are written per their presence.
  CheckGolden<DatabaseConnectionResponse>(
      {R"({"auth_details":{},"status":null,"health_issues":null,"capabilities":null,)"
       R"("description":null,"last_status_change_at":null,"external_scope":null})",
       "",
       (std::string(R"({"auth_details":{},"auth_type":"","created_at":")") + kZeroTime +
        R"(","external_scope":null,"health_issues":null,"id":"","infrastructure_orchestrator":)"
        R"({"id":""},"name":"","status":"","updated_at":")" +
        kZeroTime + "\"}")
           .c_str()});
  const Golden failing[] = {
      {R"({"auth_details":{},"created_at":"yesterday"})", "*", "*"},
      {R"({"auth_details":{},"last_discovery_run_at":5})",
       "json: cannot unmarshal number 5 into field "
       "DatabaseConnectionResponse.last_discovery_run_at "
       "of type time*",
       "*"},
      {R"({"auth_details":[]})", "failed to unmarshal JSON into map for the discriminator lookup",
       kNoDataWritten},
      {R"({"auth_details":{"_type":"mysql_basic_auth","port":2147483648}})",
       "failed to unmarshal DatabaseConnectionResponseBaseAuthDetails as MySQLBasicAuthResponse: "
       "json: cannot unmarshal number 2147483648 into field MySQLBasicAuthResponse.port of type "
       "int32",
       kNoDataWritten},
      {R"({"auth_details":{},"health_issues":[{"code":1}]})",
       "json: cannot unmarshal number 1 into field IntegrationHealthIssue.code of type "
       "IntegrationHealthIssueCode",
       "*"},
  };
  for (const Golden& g : failing) testutil::CheckFailing<DatabaseConnectionResponse>(g);
}

TEST(ConnectionAnswer, TheSmallRecordsWriteTheirRequiredKeys) {
  EXPECT_EQ(Written(DatabaseConnectionSyncStatusResponse{}), R"({"description":""})");
  CheckGolden<DatabaseConnectionSyncStatusResponse>(
      {R"({"description":"SYNC_COMPLETED"})", "", R"({"description":"SYNC_COMPLETED"})"});
  EXPECT_EQ(Written(IntegrationHealthIssue{}), R"({"code":"","severity":""})");
  EXPECT_EQ(Written(DatabaseConnectionResponseAllOfInfrastructureOrchestrator{}), R"({"id":""})");
  EXPECT_EQ(AllowedDatabaseConnectionStatusEnumValues.size(), 4u);
  EXPECT_EQ(AllowedIntegrationHealthIssueCodeEnumValues.back(), "MARKED_FOR_DELETION");
  EXPECT_FALSE(DatabaseConnectionStatus("MARKED_FOR_DELETION").IsValid());
  EXPECT_TRUE(IntegrationHealthIssueSeverity("warning").IsValid());
}

TEST(ConnectionSummaries, TheSummaryDropsTheOrchestratorAndWritesCountsOnceSet) {
  DatabaseConnectionWithRuleAndAccountCountResponse s;
  EXPECT_EQ(Written(s), kNoDataWritten);
  s.AuthDetails.Unknown = AnyMap{};
  EXPECT_EQ(Written(s), std::string(R"({"auth_details":{},"auth_type":"","created_at":")") +
                            kZeroTime + R"(","health_issues":null,"id":"","name":"","status":"",)" +
                            R"("updated_at":")" + kZeroTime + "\"}");
  s.SetDiscoveredAccountsCount(0).SetRulesCount(0);
  EXPECT_TRUE(s.HasDiscoveredAccountsCount());
  EXPECT_NE(Written(s).find(R"("discovered_accounts_count":0)"), std::string::npos);
  EXPECT_NE(Written(s).find(R"("rules_count":0,)"), std::string::npos);

  ListDatabaseConnectionsResponse list;
  ASSERT_TRUE(
      Unmarshal(R"({"list":[{"id":"c","auth_details":{"_type":"mysql_basic_auth"},"rules_count":2,)"
                R"("infrastructure_orchestrator":{"id":"o"}}]})",
                list));
  const std::string written = Written(list);
  EXPECT_EQ(written.find("infrastructure_orchestrator"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("rules_count":2)"), std::string::npos) << written;
  // An element that cannot be written fails the whole list.
  list.List->emplace_back();
  EXPECT_EQ(Written(list), kNoDataWritten);
  testutil::CheckOptionalListPages<ListDatabaseConnectionsResponse,
                                   ListDatabaseConnectionsEndUserResponse>();

  // The end user's view: the nullable scope.
  auto user = DatabaseConnectionEndUser{}.SetId("c").SetName("n").SetAuthType(
      DatabaseAuthType("mysql_basic_auth"));
  EXPECT_EQ(Written(user), R"({"auth_type":"mysql_basic_auth","id":"c","name":"n"})");
  user.SetExternalScopeNil();
  EXPECT_TRUE(user.HasExternalScope());
  EXPECT_EQ(Written(user),
            R"({"auth_type":"mysql_basic_auth","external_scope":null,"id":"c","name":"n"})");
  user.UnsetExternalScope();
  EXPECT_FALSE(user.HasExternalScope());
  EXPECT_EQ(user.GetExternalScope(), "");
  CheckGolden<DatabaseConnectionEndUser>(
      {R"({"external_scope":"PDB","auth_type":"x"})", "",
       R"({"auth_type":"x","external_scope":"PDB","id":"","name":""})"});
}

TEST(ConnectionRequests, RequiredKeysAlwaysTheRestOnceSet) {
  CreateDatabaseConnectionRequest create;
  create.AuthDetails.Unknown = AnyMap{};
  EXPECT_EQ(
      Written(create),
      R"({"auth_details":{},"auth_type":"","infrastructure_orchestrator":{"id":""},"name":""})");
  EXPECT_FALSE(create.HasCapabilities());
  create.SetCapabilities({DatabaseConnectionCapability("shared_accounts")}).SetDescription("d");
  EXPECT_EQ(Written(create),
            R"({"auth_details":{},"auth_type":"","capabilities":["shared_accounts"],)"
            R"("description":"d","infrastructure_orchestrator":{"id":""},"name":""})");

  UpdateDatabaseConnectionRequest update;
  EXPECT_EQ(Written(update), kNoDataWritten);
  // Nothing ties "auth_type" to the variant held.
  update.SetAuthType(DatabaseAuthType("postgres_basic_auth"));
  update.AuthDetails.MySQLBasicAuthUpdate = MySQLBasicAuthUpdate{}.SetUsername("u");
  update.SetCapabilities({});
  EXPECT_EQ(Written(update),
            R"({"auth_details":{"_type":"","username":"u"},"auth_type":"postgres_basic_auth",)"
            R"("capabilities":[],"infrastructure_orchestrator":{"id":""},"name":""})");

  CheckGolden<CreateDatabaseConnectionRequest>(
      {R"({"capabilities":["entitlements_non_fed",3],"auth_details":{}})",
       "json: cannot unmarshal number 3 into field "
       "CreateDatabaseConnectionRequest.capabilities of type DatabaseConnectionCapability",
       R"({"auth_details":{},"auth_type":"","capabilities":["entitlements_non_fed",""],)"
       R"("infrastructure_orchestrator":{"id":""},"name":""})"});
}

TEST(ApiErrorResponse, ReadsTypeNotNottype) {
  auto e = CheckGolden<ApiErrorResponse>(
      {R"({"nottype":"x","code":409,"message":"m"})", "", R"({"code":409,"message":"m"})"});
  EXPECT_FALSE(e.HasType());
  CheckGolden<ApiErrorResponse>({R"({"TYPE":"conflict"})", "", R"({"type":"conflict"})"});
  EXPECT_EQ(ApiErrorResponse{}.GetCode(), 0);
  EXPECT_EQ(ApiErrorResponse{}.GetCodeOk().first, nullptr);
  EXPECT_EQ(Written(ApiErrorResponse{}), "{}");
}

TEST(ConnectionRules, EveryFieldIsRequired) {
  const std::string empty_rule =
      R"({"conditions":null,"id":"","priority":0,"project":{"id":""},"resource_group":{"id":""},)"
      R"("rule_name":""})";
  const Golden cases[] = {
      {"{}", "", empty_rule.c_str()},
      {R"({"description":"ignored","priority":2147483647,"conditions":[]})", "",
       R"({"conditions":[],"id":"","priority":2147483647,"project":{"id":""},)"
       R"("resource_group":{"id":""},"rule_name":""})"},
      {R"({"priority":2147483648})",
       "json: cannot unmarshal number 2147483648 into field ConnectionRuleResponse.priority of "
       "type int32",
       empty_rule.c_str()},
      {R"({"conditions":{}})",
       "json: cannot unmarshal object into field ConnectionRuleResponse.conditions of type list",
       R"({"conditions":[],"id":"","priority":0,"project":{"id":""},"resource_group":{"id":""},)"
       R"("rule_name":""})"},
  };
  for (const Golden& g : cases) CheckGolden<ConnectionRuleResponse>(g);

  auto cond = CheckGolden<ConnectionRuleCondition>(
      {R"({"operator":"DOES_NOT_CONTAIN","field":"entitlement_name"})", "",
       R"({"field":"entitlement_name","operator":"DOES_NOT_CONTAIN","resource_type":"","value":""})"});
  EXPECT_FALSE(cond.GetOperator().IsValid());
  EXPECT_FALSE(ConnectionRuleOperator("equals").IsValid());
  EXPECT_TRUE(ConnectionRuleOperator("ANY").IsValid());
  EXPECT_TRUE(cond.GetField().IsValid());

  EXPECT_EQ(Written(ConnectionRuleRequest{}),
            R"({"conditions":null,"project":{"id":""},"resource_group":{"id":""},"rule_name":""})");
  EXPECT_TRUE(ConnectionRuleRequest{}.GetConditionsOk().second);
  EXPECT_EQ(Written(ConnectionRuleRequest{}.SetConditions({})).substr(0, 16),
            R"({"conditions":[])");
  CheckGolden<ListConnectionRulesResponse>({"{}", "", R"({"list":null})"});
  CheckGolden<ListConnectionRulesResponse>({R"({"list":null})", "", R"({"list":null})"});
  EXPECT_EQ(Written(ReorderConnectionRulesRequest{}), R"({"requests":null})");
  EXPECT_EQ(Written(ReorderConnectionRulesRequest{}.SetRequests(
                {ReorderConnectionRuleRequest{}.SetRuleId("r").SetPriority(2)})),
            R"({"requests":[{"priority":2,"rule_id":"r"}]})");
}

}  // namespace
}  // namespace apiclient
