// The Active Directory administration operations (account rules and their
// settings, account reads and listings, matches, credentials, connections
// and their synchronisation history) against a loopback HTTPS server
// standing in for the service: what each sends, the required bodies, the
// error tables, results without a record, the bare-string answer and the
// bare-array body, and answers that do not decode.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "apiclient/codec.h"
#include "apiclient/gen/active_directory_accounts_api.h"
#include "apiclient/gen/active_directory_connections_api.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testsupport::As;
using testsupport::Of;
using testsupport::Sent;

using testsupport::kJSON;

// An empty subclass that gives these tests their own suite name. Everything they share comes from
// the base: Start, the client, Answer for choosing the server's reply, the recorded targets and
// the Expect helpers.
class ADOpsTest : public testsupport::RecordingServerTest {};

// A row gives a label, the call, then the expected method, target, Content-Type, Accept, body and
// span name. An empty Content-Type or body means that none is sent. The calls are lambdas that run
// later, so the locals they capture by reference must live until the table has been used.
TEST_F(ADOpsTest, EachOperationSendsItsMethodPathQueryHeadersBodyAndSpan) {
  testsupport::SpanCapture spans;
  // Telemetry is asked for before Start because the spans are checked too, and the client is in
  // use from then on.
  extra_options_ = {WithTelemetry(true)};
  // A fatal failure inside a called function returns only from that function. This wrapper also
  // ends the test, so the client isn't used after a failed start.
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  ActiveDirectoryAccountsAPIService& acc = client_->ActiveDirectoryAccountsAPI;
  ActiveDirectoryConnectionsAPIService& con = client_->ActiveDirectoryConnectionsAPI;
  // Three path prefixes recur: this one for a connection's rules and accounts as an administrator
  // sees them, the next for one account as an end user sees it, and the last for connections
  // themselves.
  const std::string ra = "/v1/teams/t/resource_assignment/active_directory/c";
  const std::string eu = "/v1/teams/t/active_directory/c/accounts/a";
  const std::string cn = "/v1/teams/t/connections/active_directory";
  // The body of a rotate request with nothing set. The nested access method is written even so,
  // with its required keys at zero values and its rule ids as null.
  const std::string fresh_rotate =
      R"({"user_access_method":{"access_credential":"","brokered":false,"identity":"",)"
      R"("resource_status":"","rule_ids":null,"server_host_name":"","sudo_display_name":"",)"
      R"("user_access_type":""}})";
  const std::vector<testsupport::SentCase> cases = {
      // Rules and their settings.
      {"configure settings",
       [&] {
         // Of reduces the differently typed results to one Sent value with an error and a
         // response, so all operations fit one table. The false was set explicitly and therefore
         // appears in the body.
         return Of(acc.ConfigureActiveDirectoryAccountRuleSettings(bg, "t", "c")
                       .ActiveDirectoryAccountRuleSettings(
                           ActiveDirectoryAccountRuleSettings{}.SetAllowPartialMatches(false))
                       .Execute());
       },
       "POST", ra + "/rule_settings", kJSON, kJSON, R"({"allow_partial_matches":false})",
       "activedirectoryaccountsapi.configureActiveDirectoryAccountRuleSettings"},
      {"read settings",
       [&] { return Of(acc.GetActiveDirectoryAccountRuleSettings(bg, "t", "c").Execute()); }, "GET",
       ra + "/rule_settings", "", kJSON, "",
       "activedirectoryaccountsapi.getActiveDirectoryAccountRuleSettings"},
      {"create rule",
       [&] {
         // The filters are a list of lists. The inner braces make one empty inner list, hence [[]]
         // and not [].
         return Of(
             acc.CreateActiveDirectoryAccountRule(bg, "t", "c")
                 .ActiveDirectoryAccountRuleRequest(
                     ActiveDirectoryAccountRuleRequest{}.SetName("svc").SetEnhancedFilters({{}}))
                 .Execute());
       },
       "POST", ra + "/rules", kJSON, kJSON, R"({"enhanced_filters":[[]],"name":"svc"})",
       "activedirectoryaccountsapi.createActiveDirectoryAccountRule"},
      {"delete rule",
       [&] { return Of(acc.DeleteActiveDirectoryAccountRule(bg, "t", "c", "r").Execute()); },
       "DELETE", ra + "/rules/r", "", kJSON, "",
       "activedirectoryaccountsapi.deleteActiveDirectoryAccountRule"},
      {"read rule, a slash stays in one segment",
       [&] { return Of(acc.GetActiveDirectoryAccountRule(bg, "t", "c", "a/b").Execute()); }, "GET",
       ra + "/rules/a%2Fb", "", kJSON, "",
       "activedirectoryaccountsapi.getActiveDirectoryAccountRule"},
      {"list rules, nothing set",
       [&] { return Of(acc.ListActiveDirectoryAccountRules(bg, "t", "c").Execute()); }, "GET",
       ra + "/rules", "", kJSON, "", "activedirectoryaccountsapi.listActiveDirectoryAccountRules"},
      {"list rules, every key; -1, false and empty text sent",
       [&] {
         // The setters run in a different order from the expected query, which is sorted by key.
         // What counts is whether a setter was called, not its value: the row before sets nothing
         // and sends no query at all.
         return Of(acc.ListActiveDirectoryAccountRules(bg, "t", "c")
                       .Count(-1)
                       .Descending(false)
                       .Offset("o")
                       .Prev(true)
                       .Contains("")
                       .Execute());
       },
       "GET", ra + "/rules?contains=&count=-1&descending=false&offset=o&prev=true", "", kJSON, "",
       "activedirectoryaccountsapi.listActiveDirectoryAccountRules"},
      {"reorder, two entries with their present keys",
       [&] {
         // The body is a bare array rather than an object. The second entry has no priority set,
         // so its key is missing; a 0 there would be a value the caller never gave.
         return Of(
             acc.ReorderActiveDirectoryAccountRules(bg, "t", "c")
                 .ReorderActiveDirectoryAccountRuleRequest(
                     {ReorderActiveDirectoryAccountRuleRequest{}.SetRuleId("r2").SetPriority(1),
                      ReorderActiveDirectoryAccountRuleRequest{}.SetRuleId("r1")})
                 .Execute());
       },
       "POST", ra + "/rules/reorder", kJSON, kJSON,
       R"([{"priority":1,"rule_id":"r2"},{"rule_id":"r1"}])",
       "activedirectoryaccountsapi.reorderActiveDirectoryAccountRules"},
      {"reorder, an empty list",
       [&] {
         // Setting an empty list sends []. The next row doesn't call the setter and sends no body,
         // though the Content-Type stays.
         return Of(acc.ReorderActiveDirectoryAccountRules(bg, "t", "c")
                       .ReorderActiveDirectoryAccountRuleRequest({})
                       .Execute());
       },
       "POST", ra + "/rules/reorder", kJSON, kJSON, "[]",
       "activedirectoryaccountsapi.reorderActiveDirectoryAccountRules"},
      {"reorder, never set: no body",
       [&] { return Of(acc.ReorderActiveDirectoryAccountRules(bg, "t", "c").Execute()); }, "POST",
       ra + "/rules/reorder", kJSON, kJSON, "",
       "activedirectoryaccountsapi.reorderActiveDirectoryAccountRules"},
      // No answer type and no error records: Accept copies the Content-Type.
      {"update rule",
       [&] {
         // A default request still counts as a body and is sent as {}. The row after it omits the
         // setter and sends nothing, which this operation allows.
         return Of(acc.UpdateActiveDirectoryAccountRule(bg, "t", "c", "r")
                       .ActiveDirectoryAccountRuleRequest(ActiveDirectoryAccountRuleRequest{})
                       .Execute());
       },
       "PUT", ra + "/rules/r", kJSON, kJSON, "{}",
       "activedirectoryaccountsapi.updateActiveDirectoryAccountRule"},
      {"update rule, never set: no body",
       [&] { return Of(acc.UpdateActiveDirectoryAccountRule(bg, "t", "c", "r").Execute()); }, "PUT",
       ra + "/rules/r", kJSON, kJSON, "",
       "activedirectoryaccountsapi.updateActiveDirectoryAccountRule"},
      // Account reads.
      {"account", [&] { return Of(acc.GetActiveDirectoryAccount(bg, "t", "c", "a b").Execute()); },
       "GET", ra + "/accounts/a%20b", "", kJSON, "",
       "activedirectoryaccountsapi.getActiveDirectoryAccount"},
      {"account in a project",
       [&] {
         // Path values are escaped one by one, so the semicolon becomes %3B. A space in a path
         // becomes %20, as in the row above, and an empty value leaves the path ending in a slash,
         // as in the domain row below.
         return Of(acc.GetActiveDirectoryAccountDetails(bg, "t", "rg", "p;1", "a").Execute());
       },
       "GET", "/v1/teams/t/resource_groups/rg/projects/p%3B1/active_directory_accounts/a", "",
       kJSON, "", "activedirectoryaccountsapi.getActiveDirectoryAccountDetails"},
      {"end-user account",
       [&] { return Of(acc.GetActiveDirectoryAccountEndUser(bg, "t", "c", "a").Execute()); }, "GET",
       eu, "", kJSON, "", "activedirectoryaccountsapi.getActiveDirectoryAccountEndUser"},
      {"end-user domain, empty connection id",
       [&] { return Of(acc.GetActiveDirectoryDomainEndUser(bg, "t", "").Execute()); }, "GET",
       "/v1/teams/t/active_directory/", "", kJSON, "",
       "activedirectoryaccountsapi.getActiveDirectoryDomainEndUser"},
      // Listings: the connection is a path value in one, a query list in two.
      {"accounts of a connection",
       [&] {
         // In a query a space becomes a plus sign, unlike in a path. A count of 0 and a false flag
         // are sent because their setters were called.
         return Of(acc.ListActiveDirectoryAccounts(bg, "t", "c")
                       .IncludeUserAccessMethods(false)
                       .ContainsAccountNameOrAssignedHxvUser("j d")
                       .Count(0)
                       .Execute());
       },
       "GET",
       ra + "/accounts?contains_account_name_or_assigned_hxv_user=j+d&count=0&"
            "include_user_access_methods=false",
       "", kJSON, "", "activedirectoryaccountsapi.listActiveDirectoryAccounts"},
      {"all accounts, three connections in list order",
       [&] {
         // A list repeats its key once per entry. Keys are sorted among themselves, but the
         // entries keep the caller's order: c2, c1, c3.
         return Of(acc.ListAllActiveDirectoryAccountsForSecurityAdmin(bg, "t")
                       .AdConnectionId({"c2", "c1", "c3"})
                       .AdAccountType("SHARED")
                       .Contains("x")
                       .Execute());
       },
       "GET",
       "/v1/teams/t/all_active_directory_accounts?ad_account_type=SHARED&ad_connection_id=c2&"
       "ad_connection_id=c1&ad_connection_id=c3&contains=x",
       "", kJSON, "", "activedirectoryaccountsapi.listAllActiveDirectoryAccountsForSecurityAdmin"},
      {"all accounts, an empty list adds no key",
       [&] {
         // With no entries there is nothing to repeat, so the key disappears and the target has no
         // question mark. For this operation an empty list and an unset one send the same request.
         return Of(acc.ListAllActiveDirectoryAccountsForSecurityAdmin(bg, "t")
                       .AdConnectionId({})
                       .Execute());
       },
       "GET", "/v1/teams/t/all_active_directory_accounts", "", kJSON, "",
       "activedirectoryaccountsapi.listAllActiveDirectoryAccountsForSecurityAdmin"},
      {"a resource group's accounts",
       [&] {
         // Empty text behaves differently from an empty list: offset was set to "" and is sent as
         // "offset=".
         return Of(acc.ListAllActiveDirectoryAccountsForDelegatedSecurityAdmin(bg, "t", "rg")
                       .AdConnectionId({"c"})
                       .Prev(false)
                       .Descending(true)
                       .Offset("")
                       .Execute());
       },
       "GET",
       "/v1/teams/t/resource_groups/rg/all_active_directory_accounts?ad_connection_id=c&"
       "descending=true&offset=&prev=false",
       "", kJSON, "",
       "activedirectoryaccountsapi.listAllActiveDirectoryAccountsForDelegatedSecurityAdmin"},
      // Matches and credentials.
      {"match", [&] { return Of(acc.GetActiveDirectoryAccountMatch(bg, "t", "c", "a").Execute()); },
       "GET", ra + "/accounts/a/match", "", kJSON, "",
       "activedirectoryaccountsapi.getActiveDirectoryAccountMatch"},
      {"match update, nothing set",
       [&] {
         // The braces build a default request, so the setter has been called and the body is {}.
         return Of(acc.UpdateActiveDirectoryAccountMatch(bg, "t", "c", "a")
                       .ActiveDirectoryAccountMatchRequest({})
                       .Execute());
       },
       "PUT", ra + "/accounts/a/match", kJSON, kJSON, "{}",
       "activedirectoryaccountsapi.updateActiveDirectoryAccountMatch"},
      {"match update, a false switch is written",
       [&] {
         // Compare with the row before: an optional switch set to false is written, so false and
         // not set are different requests.
         return Of(acc.UpdateActiveDirectoryAccountMatch(bg, "t", "c", "a")
                       .ActiveDirectoryAccountMatchRequest(
                           ActiveDirectoryAccountMatchRequest{}.SetForceNoMatch(false))
                       .Execute());
       },
       "PUT", ra + "/accounts/a/match", kJSON, kJSON, R"({"force_no_match":false})",
       "activedirectoryaccountsapi.updateActiveDirectoryAccountMatch"},
      {"verifications",
       [&] {
         // Verifications and versions are read below the end-user path, not the administrator's
         // one.
         return Of(acc.ListActiveDirectoryAccountCredentialVerifications(bg, "t", "c", "a")
                       .Count(5)
                       .Execute());
       },
       "GET", eu + "/credential_verifications?count=5", "", kJSON, "",
       "activedirectoryaccountsapi.listActiveDirectoryAccountCredentialVerifications"},
      {"versions",
       [&] {
         return Of(acc.ListActiveDirectoryAccountCredentialVersions(bg, "t", "c", "a")
                       .Prev(false)
                       .Execute());
       },
       "GET", eu + "/credentials/versions?prev=false", "", kJSON, "",
       "activedirectoryaccountsapi.listActiveDirectoryAccountCredentialVersions"},
      {"rotate",
       [&] {
         // An empty request satisfies the required body. Leaving the setter out stops the call
         // before it is sent, which a later test checks.
         return Of(acc.RotateActiveDirectoryAccountPassword(bg, "t", "c", "a")
                       .ActiveDirectoryAccountsRotatePasswordRequest({})
                       .Execute());
       },
       "POST", eu + "/rotate_password", kJSON, kJSON, fresh_rotate,
       "activedirectoryaccountsapi.rotateActiveDirectoryAccountPassword"},
      {"trigger a verification: POST without body or Content-Type",
       [&] {
         // A POST alone doesn't bring a Content-Type; this operation takes no body, so none is
         // declared.
         return Of(
             acc.TriggerActiveDirectoryAccountCredentialVerification(bg, "t", "c", "a").Execute());
       },
       "POST", eu + "/verify_credentials", "", kJSON, "",
       "activedirectoryaccountsapi.triggerActiveDirectoryAccountCredentialVerification"},
      // Connections.
      {"connections",
       [&] { return Of(con.ListActiveDirectoryConnections(bg, "t").Count(2).Execute()); }, "GET",
       cn + "?count=2", "", kJSON, "",
       "activedirectoryconnectionsapi.listActiveDirectoryConnections"},
      {"connection", [&] { return Of(con.GetActiveDirectoryConnection(bg, "t", "c").Execute()); },
       "GET", cn + "/c", "", kJSON, "",
       "activedirectoryconnectionsapi.getActiveDirectoryConnection"},
      {"history, lists repeat their key",
       [&] {
         // The status list gives two keys in order, while the empty source list gives none.
         return Of(con.ListActiveDirectoryConnectionSyncHistory(bg, "t", "c")
                       .Status({ADConnectionSyncHistoryStatus("SUCCESS"),
                                ADConnectionSyncHistoryStatus("FAILED")})
                       .Source({})
                       .Completed("2026-01-01")
                       .Execute());
       },
       "GET", cn + "/c/history?completed=2026-01-01&status=SUCCESS&status=FAILED", "", kJSON, "",
       "activedirectoryconnectionsapi.listActiveDirectoryConnectionSyncHistory"},
      {"one run",
       [&] { return Of(con.GetActiveDirectoryConnectionSyncHistory(bg, "t", "c", "h").Execute()); },
       "GET", cn + "/c/history/h", "", kJSON, "",
       "activedirectoryconnectionsapi.getActiveDirectoryConnectionSyncHistory"},
      {"a run's accounts, values outside the tables sent unchanged",
       [&] {
         // The filter values are typed, but their tables aren't applied before sending. The keys
         // are sorted as action, order_by, reason, and the two reasons stay in the order given.
         return Of(con.ListActiveDirectoryConnectionSyncHistoryAccounts(bg, "t", "c", "h")
                       .Reason({ADConnectionSyncHistoryAccountReason("SOMETHING_ELSE"),
                                ADConnectionSyncHistoryAccountReason("NEW")})
                       .Action({ADConnectionSyncHistoryAccountAction("ADDED")})
                       .OrderBy("account_name")
                       .Execute());
       },
       "GET",
       cn + "/c/history/h/accounts?action=ADDED&order_by=account_name&reason=SOMETHING_ELSE&"
            "reason=NEW",
       "", kJSON, "",
       "activedirectoryconnectionsapi.listActiveDirectoryConnectionSyncHistoryAccounts"},
      {"status change without a status",
       [&] {
         // The body is required but the status inside it isn't, so an empty request goes out as
         // {}.
         return Of(con.UpdateActiveDirectoryConnectionStatus(bg, "t", "c")
                       .UpdateActiveDirectoryConnectionStatusRequest({})
                       .Execute());
       },
       "PUT", cn + "/c/status", kJSON, kJSON, "{}",
       "activedirectoryconnectionsapi.updateActiveDirectoryConnectionStatus"},
      {"status change",
       [&] {
         // With the status set, the wrapper type is written as plain text.
         return Of(con.UpdateActiveDirectoryConnectionStatus(bg, "t", "c")
                       .UpdateActiveDirectoryConnectionStatusRequest(
                           UpdateActiveDirectoryConnectionStatusRequest{}.SetStatus(
                               UpdateableADConnectionStatus("disconnected")))
                       .Execute());
       },
       "PUT", cn + "/c/status", kJSON, kJSON, R"({"status":"disconnected"})",
       "activedirectoryconnectionsapi.updateActiveDirectoryConnectionStatus"},
      {"forced sync: PUT without body or Content-Type",
       [&] { return Of(con.StartActiveDirectoryAccountForceSync(bg, "t", "c").Execute()); }, "PUT",
       ra + "/force_sync", "", kJSON, "",
       "activedirectoryconnectionsapi.startActiveDirectoryAccountForceSync"},
  };
  // Runs the rows and hands back their span names in order, ready for one more to be added.
  std::vector<std::string> want = ExpectEachSends(cases);
  // The sync status answers a bare string.
  Answer(200, R"("SYNC_IN_PROGRESS")");
  // This call stands outside the table because its answer must be a bare string; a JSON object
  // would fail to decode, as the next test shows.
  auto status = acc.GetActiveDirectoryAccountSyncStatus(bg, "t", "c").Execute();
  EXPECT_FALSE(status.Err) << status.Err.Message();
  ExpectLast("sync status", "GET", ra + "/sync_status", "", kJSON, "");
  // Must be added before the comparison, as the capture has seen this call as well.
  want.push_back("activedirectoryaccountsapi.getActiveDirectoryAccountSyncStatus");
  // Comparing the whole list also catches a span that is missing, repeated or out of order.
  EXPECT_EQ(spans.Names(), want);
}

// The result is an enumeration value read straight from the body. Text outside its table is still
// a success, and only IsValid tells the difference.
TEST_F(ADOpsTest, TheSyncStatusIsABareStringOfAnyText) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  // Repeats the same call, so that each step below differs only in the answer set before it.
  auto run = [&] {
    return client_->ActiveDirectoryAccountsAPI.GetActiveDirectoryAccountSyncStatus(bg, "t", "c")
        .Execute();
  };
  Answer(200, R"("SYNC_IN_PROGRESS")");
  auto r = run();
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Result, "SYNC_IN_PROGRESS");
  EXPECT_TRUE(r.Result.IsValid());
  Answer(200, R"("PAUSED_BY_ADMIN")");
  r = run();
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Result, "PAUSED_BY_ADMIN");
  // The call succeeded with a status that the table doesn't have. Code that acts on the status
  // must be ready for that.
  EXPECT_FALSE(r.Result.IsValid());
  Answer(200, R"({"status":"SYNC_FAILED"})");
  r = run();
  // The fixed prefix comes from the client and says which stage failed; what went wrong inside is
  // checked below it.
  EXPECT_TRUE(r.Err.Message().starts_with("error unmarshalling the raw HTTP response body: "))
      << r.Err.Message();
  // The wrong-type cause can still be found beneath the prefix, so callers needn't compare message
  // text.
  EXPECT_TRUE(errors::Is(r.Err, ErrWrongType()));
}

// A missing required body is reported by the client itself, before anything reaches the server.
// The message names the parameter, starting with a lower-case letter.
TEST_F(ADOpsTest, RequiredBodiesSendNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& acc = client_->ActiveDirectoryAccountsAPI;
  // The calls run while this table is being built, so by the time the loop starts they have all
  // finished and only their outcomes are compared.
  const struct {
    Sent sent;
    const char* message;
  } cases[] = {
      {Of(acc.RotateActiveDirectoryAccountPassword(bg, "t", "c", "a").Execute()),
       "activeDirectoryAccountsRotatePasswordRequest is required and must be specified"},
      {Of(acc.ConfigureActiveDirectoryAccountRuleSettings(bg, "t", "c").Execute()),
       "activeDirectoryAccountRuleSettings is required and must be specified"},
      {Of(acc.CreateActiveDirectoryAccountRule(bg, "t", "c").Execute()),
       "activeDirectoryAccountRuleRequest is required and must be specified"},
      {Of(client_->ActiveDirectoryConnectionsAPI.UpdateActiveDirectoryConnectionStatus(bg, "", "")
              .Execute()),
       "updateActiveDirectoryConnectionStatusRequest is required and must be specified"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sent.err.Message(), c.message);
    // No request was made, so there is no response to hand back, unlike with the status errors in
    // the next test.
    EXPECT_EQ(c.sent.response, nullptr);
  }
  // The server recorded no target at all. This covers the status change too, which was given empty
  // path values and still reported the body.
  EXPECT_TRUE(targets_.empty());
  // A setter gives a changed copy; the builder it came from keeps no body.
  auto bare = acc.CreateActiveDirectoryAccountRule(bg, "t", "c");
  auto with = bare.ActiveDirectoryAccountRuleRequest(ActiveDirectoryAccountRuleRequest{});
  EXPECT_TRUE(bare.Execute().Err);
  EXPECT_FALSE(with.Execute().Err);
  // A second run of the same builder must send the request again with its body still in place.
  EXPECT_FALSE(with.Execute().Err);
  // Two requests from the filled builder and none from the bare one.
  EXPECT_EQ(targets_.size(), 2u);
}

// Each operation has its own list of statuses with a typed error record. The rows walk through
// those lists, together with statuses that lead to a general error.
TEST_F(ADOpsTest, ErrorTablesInOrder) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& acc = client_->ActiveDirectoryAccountsAPI;
  auto& con = client_->ActiveDirectoryConnectionsAPI;
  // The calls are kept as lambdas so that one operation can be paired with several statuses in the
  // table.
  auto account = [&] { return Of(acc.GetActiveDirectoryAccount(bg, "t", "c", "a").Execute()); };
  auto details = [&] {
    return Of(acc.GetActiveDirectoryAccountDetails(bg, "t", "rg", "p", "a").Execute());
  };
  auto end_user = [&] {
    return Of(acc.GetActiveDirectoryAccountEndUser(bg, "t", "c", "a").Execute());
  };
  auto domain = [&] { return Of(acc.GetActiveDirectoryDomainEndUser(bg, "t", "c").Execute()); };
  auto rule = [&] { return Of(acc.GetActiveDirectoryAccountRule(bg, "t", "c", "r").Execute()); };
  // No body is set, as this operation doesn't require one and the request still goes out.
  auto update_rule = [&] {
    return Of(acc.UpdateActiveDirectoryAccountRule(bg, "t", "c", "r").Execute());
  };
  auto delete_rule = [&] {
    return Of(acc.DeleteActiveDirectoryAccountRule(bg, "t", "c", "r").Execute());
  };
  // The empty request is needed here: without it the required-body check would end the call and no
  // status would ever be seen. The settings and status calls below do the same.
  auto create_rule = [&] {
    return Of(acc.CreateActiveDirectoryAccountRule(bg, "t", "c")
                  .ActiveDirectoryAccountRuleRequest({})
                  .Execute());
  };
  auto settings = [&] {
    return Of(acc.ConfigureActiveDirectoryAccountRuleSettings(bg, "t", "c")
                  .ActiveDirectoryAccountRuleSettings({})
                  .Execute());
  };
  // Sent without a list, which this operation accepts.
  auto reorder = [&] { return Of(acc.ReorderActiveDirectoryAccountRules(bg, "t", "c").Execute()); };
  auto accounts = [&] { return Of(acc.ListActiveDirectoryAccounts(bg, "t", "c").Execute()); };
  auto all = [&] {
    return Of(acc.ListAllActiveDirectoryAccountsForSecurityAdmin(bg, "t").Execute());
  };
  auto versions = [&] {
    return Of(acc.ListActiveDirectoryAccountCredentialVersions(bg, "t", "c", "a").Execute());
  };
  auto verifications = [&] {
    return Of(acc.ListActiveDirectoryAccountCredentialVerifications(bg, "t", "c", "a").Execute());
  };
  auto trigger = [&] {
    return Of(acc.TriggerActiveDirectoryAccountCredentialVerification(bg, "t", "c", "a").Execute());
  };
  auto sync_status = [&] {
    return Of(acc.GetActiveDirectoryAccountSyncStatus(bg, "t", "c").Execute());
  };
  auto history = [&] {
    return Of(con.ListActiveDirectoryConnectionSyncHistory(bg, "t", "c").Execute());
  };
  auto run_accounts = [&] {
    return Of(con.ListActiveDirectoryConnectionSyncHistoryAccounts(bg, "t", "c", "h").Execute());
  };
  auto connection = [&] { return Of(con.GetActiveDirectoryConnection(bg, "t", "c").Execute()); };
  auto force = [&] { return Of(con.StartActiveDirectoryAccountForceSync(bg, "t", "c").Execute()); };
  auto status = [&] {
    return Of(con.UpdateActiveDirectoryConnectionStatus(bg, "t", "c")
                  .UpdateActiveDirectoryConnectionStatusRequest({})
                  .Execute());
  };
  // One error body serves all rows. It has both a "type" and a "nottype" key, so it shows which of
  // the two a record knows.
  const std::string body = R"({"code":7,"message":"gone","nottype":"n","type":"t"})";
  // What the typed error records write back from that body: "nottype" is kept and "type" is
  // dropped as unknown.
  const std::string nottype = R"({"code":7,"message":"gone","nottype":"n"})";
  // A row is a label, the call, the status, the expected record and the expected text. With a
  // record, the text is the record written back; with nullptr it is just the message, "gone". The
  // same status can go either way: 412 has its own record for the trigger and none for the
  // reorder.
  const std::vector<testsupport::ErrorAnswer> cases = {
      {"account 401", account, 401, As<UnauthorizedAccessResponse>(), nottype},
      {"account 404", account, 404, As<NotFoundResponse>(), nottype},
      {"details 403", details, 403, nullptr, "gone"},
      {"details 500", details, 500, nullptr, "gone"},
      {"end user 404", end_user, 404, nullptr, "gone"},
      {"end user 401", end_user, 401, nullptr, "gone"},
      {"domain 404", domain, 404, nullptr, "gone"},
      {"rule 404", rule, 404, nullptr, "gone"},
      {"rule update 401", update_rule, 401, nullptr, "gone"},
      {"rule delete 401", delete_rule, 401, As<UnauthorizedAccessResponse>(), nottype},
      {"rule create 409", create_rule, 409, nullptr, "gone"},
      {"rule create 400", create_rule, 400, nullptr, "gone"},
      {"settings 404", settings, 404, As<NotFoundResponse>(), nottype},
      {"reorder 400", reorder, 400, As<BadRequestResponse>(), nottype},
      {"reorder 409", reorder, 409, As<ConflictResponse>(), nottype},
      {"reorder 412", reorder, 412, nullptr, "gone"},
      {"accounts 401", accounts, 401, As<UnauthorizedAccessResponse>(), nottype},
      {"accounts 400", accounts, 400, nullptr, "gone"},
      {"all 403", all, 403, nullptr, "gone"},
      {"versions 403", versions, 403, As<ForbiddenUAMResponse>(), nottype},
      {"versions 404", versions, 404, As<NotFoundResponse>(), nottype},
      {"verifications 403", verifications, 403, nullptr, "gone"},
      {"trigger 400", trigger, 400, As<BadRequestResponse>(), nottype},
      {"trigger 401", trigger, 401, As<UnauthorizedAccessResponse>(), nottype},
      {"trigger 404", trigger, 404, As<NotFoundResponse>(), nottype},
      {"trigger 409", trigger, 409, As<ConflictResponse>(), nottype},
      {"trigger 412", trigger, 412, As<PreconditionFailedResponse>(), nottype},
      {"trigger 403", trigger, 403, nullptr, "gone"},
      {"sync status 401", sync_status, 401, As<UnauthorizedAccessResponse>(), nottype},
      {"history 400", history, 400, As<BadRequestResponse>(), nottype},
      {"run accounts 400", run_accounts, 400, As<BadRequestResponse>(), nottype},
      {"run accounts 404", run_accounts, 404, As<NotFoundResponse>(), nottype},
      {"connection 400", connection, 400, nullptr, "gone"},
      {"force sync 409", force, 409, As<ConflictResponse>(), nottype},
      {"force sync 404", force, 404, As<NotFoundResponse>(), nottype},
      {"status 409", status, 409, nullptr, "gone"},
      {"status 401", status, 401, As<UnauthorizedAccessResponse>(), nottype},
  };
  // Gives the same body to every row, so the differences come only from the operation and the
  // status.
  ExpectErrorAnswers(cases, body);

  // A listed status whose body is not JSON names its record and keeps both
  // causes and the body.
  const struct {
    std::function<Sent()> run;
    int status;
    std::string record;
  } undecodable[] = {
      {history, 400, "BadRequestResponse"},
      {settings, 401, "UnauthorizedAccessResponse"},
      {end_user, 404, "APIError"},
  };
  // The three rows cover different records. For the end-user read a 404 has no record of its own,
  // so the message names the general APIError.
  for (const auto& c : undecodable) {
    Answer(c.status, "not json", "text/plain");
    Sent s = c.run();
    // The status part of the message, for example "non-successful status code: 400". It appears
    // both at the start of the full message and alone as the first cause.
    const std::string core = "non-successful status code: " + std::to_string(c.status);
    EXPECT_TRUE(s.err.Message().starts_with(core + ": error unmarshalling response body into " +
                                            c.record + ": "))
        << s.err.Message();
    // Fatal, because the two causes are indexed next.
    ASSERT_EQ(s.err.Causes().size(), 2u);
    EXPECT_EQ(s.err.Causes()[0].Message(), core);
    // The second cause keeps the parser's own error, so malformed JSON can be recognised without
    // reading the message.
    EXPECT_TRUE(errors::Is(s.err.Causes()[1], ErrMalformedJSON()));
    ASSERT_NE(s.response, nullptr);
    // The raw body stays on the response, which is the one place to see what the server really
    // sent when it can't be decoded.
    EXPECT_EQ(s.response->Body, "not json");
  }
  // An empty error body: the core's error with the response.
  Answer(404, "", "");
  Sent s = Of(acc.GetActiveDirectoryAccountMatch(bg, "t", "c", "a").Execute());
  // With no body there is nothing to decode, so the message is the status alone, without the
  // decoding part seen above.
  EXPECT_EQ(s.err.Message(), "non-successful status code: 404");
  // The cast gives null because no typed error was built. Code that casts an error to reach its
  // record must check for this.
  EXPECT_EQ(errors::Cast<ErrNonDefaultResponse>(s.err), nullptr);
  ASSERT_NE(s.response, nullptr);
}

// These operations return only an error and a response. Each is run against three answers: an
// empty 204, a 200 with JSON and a 200 with an empty body.
TEST_F(ADOpsTest, OperationsWithoutAResultTakeA204) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& acc = client_->ActiveDirectoryAccountsAPI;
  auto& con = client_->ActiveDirectoryConnectionsAPI;
  const std::vector<std::function<Sent()>> ops = {
      [&] {
        // Operations that require a body get an empty request here, or they would stop before
        // reaching the server.
        return Of(acc.ConfigureActiveDirectoryAccountRuleSettings(bg, "t", "c")
                      .ActiveDirectoryAccountRuleSettings({})
                      .Execute());
      },
      [&] { return Of(acc.DeleteActiveDirectoryAccountRule(bg, "t", "c", "r").Execute()); },
      [&] { return Of(acc.UpdateActiveDirectoryAccountRule(bg, "t", "c", "r").Execute()); },
      [&] {
        return Of(acc.RotateActiveDirectoryAccountPassword(bg, "t", "c", "a")
                      .ActiveDirectoryAccountsRotatePasswordRequest({})
                      .Execute());
      },
      [&] {
        return Of(
            acc.TriggerActiveDirectoryAccountCredentialVerification(bg, "t", "c", "a").Execute());
      },
      [&] { return Of(con.StartActiveDirectoryAccountForceSync(bg, "t", "c").Execute()); },
      [&] {
        return Of(con.UpdateActiveDirectoryConnectionStatus(bg, "t", "c")
                      .UpdateActiveDirectoryConnectionStatusRequest({})
                      .Execute());
      },
  };
  for (size_t i = 0; i < ops.size(); ++i) {
    // The calls have no labels, so the index identifies a failing one: 0 is the settings call and
    // 6 the status change.
    SCOPED_TRACE(i);
    // Sets the server's reply for the call that follows, so the order of Answer and call matters
    // throughout this loop.
    Answer(204, "", "");
    Sent s = ops[i]();
    EXPECT_FALSE(s.err) << s.err.Message();
    ASSERT_NE(s.response, nullptr);
    // The response is returned on success as well, and the status is how a caller tells a 204 from
    // a 200.
    EXPECT_EQ(s.response->StatusCode, 204);
    // A 200 must still carry JSON, which is dropped.
    Answer(200, R"({"started":true})");
    // The body must parse as JSON, but its content doesn't reach the caller.
    EXPECT_FALSE(ops[i]().err);
    Answer(200, "");
    s = ops[i]();
    // An empty body is fine with a 204 but is a decoding error with a 200, even though no result
    // is expected from it.
    EXPECT_TRUE(s.err.Message().starts_with("error unmarshalling the raw HTTP response body: "))
        << s.err.Message();
  }
  // A 204 to an operation with a result gives an empty record.
  Answer(204, "", "");
  auto m = acc.GetActiveDirectoryAccountMatch(bg, "t", "c", "a").Execute();
  EXPECT_FALSE(m.Err);
  // The record is untouched rather than partly filled, and as it has no required keys it writes an
  // empty object. Success alone therefore doesn't mean that a match was returned.
  EXPECT_EQ(*m.Result.MarshalJSON(), "{}");
}

// A result and an error are not exclusive: when a 200 body fails part-way, the fields that could
// be read come back next to the error. Callers have to look at the error first and not judge by a
// filled record.
TEST_F(ADOpsTest, AnswersAreReadIntoTheirRecordsAndKeptWhenTheyFailPartWay) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& acc = client_->ActiveDirectoryAccountsAPI;
  auto& con = client_->ActiveDirectoryConnectionsAPI;
  Answer(200,
         R"({"list":[{"id":"h1","added_accounts":null,"completed_at":"2026-01-01T00:00:00Z"}]})");
  auto h = con.ListActiveDirectoryConnectionSyncHistory(bg, "t", "c").Execute();
  ASSERT_FALSE(h.Err) << h.Err.Message();
  // Fatal, since the first entry is read next.
  ASSERT_EQ(h.Result.GetList().size(), 1u);
  // The key was sent as null and still counts as present, so a null count can be told from a
  // missing one.
  EXPECT_TRUE(h.Result.GetList()[0].HasAddedAccounts());

  Answer(200, "{}");
  auto empty = con.ListActiveDirectoryConnectionSyncHistory(bg, "t", "c").Execute();
  // The list is required in the history answer, so a missing one is written as null.
  EXPECT_EQ(*empty.Result.MarshalJSON(), R"({"list":null})");
  // The server's answer stays in force until it is replaced, so this call gets the same empty
  // object. In this record the list is optional, and Has reports that it is absent.
  auto accounts = acc.ListActiveDirectoryAccounts(bg, "t", "c").Execute();
  EXPECT_FALSE(accounts.Result.HasList());

  // Read part-way: what was read comes back beside the core's error.
  Answer(200, R"({"id":"r1","priority":1e2,"name":"n"})");
  // The value 1e2 equals 100, but an exponent isn't accepted for this whole-number field, so the
  // read fails there.
  auto rule = acc.GetActiveDirectoryAccountRule(bg, "t", "c", "r1").Execute();
  EXPECT_TRUE(rule.Err.Message().starts_with("error unmarshalling the raw HTTP response body: "))
      << rule.Err.Message();
  EXPECT_EQ(rule.Result.GetId(), "r1");
  // The name follows the bad value in the body and was still read, so one bad field doesn't stop
  // the rest from being filled.
  EXPECT_EQ(rule.Result.GetName(), "n");
  // The field that failed keeps its zero value, not 100.
  EXPECT_EQ(rule.Result.GetPriority(), 0);
  Answer(200, R"({"id":"c","domain":"d","status":7})");
  // The number 7 stands where text is expected. The fields before it are kept.
  auto conn = con.GetActiveDirectoryConnection(bg, "t", "c").Execute();
  EXPECT_TRUE(conn.Err);
  EXPECT_EQ(conn.Result.GetDomain(), "d");
  // A status error never yields a record.
  Answer(404, R"({"message":"gone","id":"x"})");
  conn = con.GetActiveDirectoryConnection(bg, "t", "c").Execute();
  // The body did contain an id, but with an error status it isn't read into the result. The
  // assignment also replaced the earlier record, so the id "c" from the previous answer is gone
  // too.
  EXPECT_EQ(conn.Result.GetId(), "");
}

}  // namespace
}  // namespace apiclient
