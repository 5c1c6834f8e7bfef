/*
 * Checks the client's access methods against exact JSON text and small tables of cases. Service
 * JSON is read into a generated record and converted, then written, read back and compared;
 * further tests build methods directly to try matching, conditions, credential kinds and filters.
 * The two long texts below are the service's and the client's form of one method, so a change to
 * one usually needs a change to the other. The tests share only constants and helper functions,
 * and may run in any order.
 */
#include "client/sdk/user_access_method.h"

#include <gtest/gtest.h>

#include "base64/base64.h"

namespace client::sdk {
namespace {

// A method as the service sends it in a resolution answer: every field set,
// rule ids and sudo commands deliberately out of order.
constexpr std::string_view kServiceMethod = R"({
  "identity": "Administrator", "access_credential": "encrypted-ad-rdp-password",
  "brokered": true, "short_text": "RDP as Administrator", "server_id": "srv-1",
  "server_host_name": "win.example.com",
  "conditionals": [
    {"type": "access_request", "condition_is_met": false, "description": "Needs approval",
     "access_request_type_id": "art-1", "access_request_type_name": "Prod",
     "expires_after_seconds": 3600},
    {"type": "mfa", "condition_is_met": true, "description": "MFA", "acr_values": "phr"}],
  "rule_ids": ["r2", "r1"], "rule_resource_type": "server", "user_access_type": "ad",
  "details": {"_type": "encrypted_ad_rdp_password", "server_id": "srv-1",
              "identity": "Administrator", "identity_id": "ad-77",
              "access_credential": "encrypted-ad-rdp-password"},
  "checkout_requirements": {"required": true, "max_checkout_duration_in_seconds": 900},
  "resource_status": "checked_out", "current_user_checkout_expires_at": "2026-01-02T03:04:05Z",
  "sudo_command_bundles": [
    {"sudo_id": "s1", "ent_type": "bundle", "sudo_login_username": "ops",
     "sudo_group_name": "wheel", "sudo_name": "restart", "sudo_runas": "root",
     "sudo_nopasswd": true, "sudo_noexec": false, "sudo_setenv": false,
     "sudo_commands": ["/usr/bin/systemctl restart b", "/usr/bin/systemctl restart a"]}],
  "sudo_display_name": "Admin"})";

// The client's form of kServiceMethod, byte for byte: declared key order,
// the rule resource type dropped, the conditional's and bundle's keys all
// written.
constexpr std::string_view kClientMethod =
    R"({"identity":"Administrator","access_credential":"encrypted-ad-rdp-password",)"
    R"("brokered":true,"short_text":"RDP as Administrator","server_id":"srv-1",)"
    R"("conditionals":[{"type":"access_request","condition_is_met":false,)"
    R"("description":"Needs approval","access_request_type_id":"art-1",)"
    R"("access_request_type_name":"Prod","expires_after_seconds":3600},)"
    R"({"type":"mfa","condition_is_met":true,"description":"MFA","access_request_type_id":"",)"
    R"("access_request_type_name":"","expires_after_seconds":0,"acr_values":"phr"}],)"
    R"("rule_ids":["r2","r1"],"user_access_type":"ad",)"
    R"("details":{"_type":"encrypted_ad_rdp_password",)"
    R"("access_credential":"encrypted-ad-rdp-password","identity":"Administrator",)"
    R"("identity_id":"ad-77","server_id":"srv-1"},)"
    R"("checkout_requirements":{"required":true,"max_checkout_duration_in_seconds":900},)"
    R"("resource_status":"checked_out","current_user_checkout_expires_at":"2026-01-02T03:04:05Z",)"
    R"("sudo_command_bundles":[{"sudo_id":"s1","ent_type":"bundle","sudo_login_username":"ops",)"
    R"("sudo_group_name":"wheel","sudo_name":"restart","sudo_runas":"root",)"
    R"("sudo_nopasswd":true,"sudo_noexec":false,"sudo_setenv":false,"sudo_add_env":null,)"
    R"("sudo_sub_env":null,"sudo_commands":["/usr/bin/systemctl restart b",)"
    R"("/usr/bin/systemctl restart a"]}],"sudo_display_name":"Admin",)"
    R"("server_host_name":"win.example.com"})";

// EXPECT is used because ASSERT does not compile in a function that returns a value; a failed read
// is reported and the test goes on. The message is evaluated only on failure, so error() is not
// asked of a successful result.
apiclient::UserAccessMethod ServiceMethod(std::string_view text) {
  apiclient::UserAccessMethod m;
  auto st = apiclient::Unmarshal(text, m);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return m;
}

// Starts from a fresh record, so a field that text leaves out shows its default. The text is part
// of the message because several tests read more than one input through this helper.
UserAccessMethod Read(std::string_view text) {
  UserAccessMethod m;
  auto st = m.UnmarshalJSON(text);
  EXPECT_TRUE(st.has_value()) << text << ": " << st.error().Message();
  return m;
}

std::string Write(const UserAccessMethod& m) {
  auto out = m.MarshalJSON();
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  // After a failed write the empty text makes the caller's comparison fail as well, instead of
  // reading a value that is not there.
  return out.value_or("");
}

TEST(UserAccessMethodForm, ConvertedMethodIsWrittenByteForByte) {
  // Comparing text catches what comparing records cannot: key order, left-out keys, and null
  // against absent. The keys of "details" come out sorted, so "server_id", sent second by the
  // service, is written last.
  EXPECT_EQ(Write(NewUserAccessMethodFromZDQ(ServiceMethod(kServiceMethod))), kClientMethod);
}

TEST(UserAccessMethodForm, SurvivesJSONAndBase64Unchanged) {
  const UserAccessMethod m = NewUserAccessMethodFromZDQ(ServiceMethod(kServiceMethod));
  // As the access-method flag and links carry it.
  const std::string flag = base64::EncodeStd(Write(m));
  auto text = base64::DecodeStd(flag);
  // Has to stop the test on failure, because text is dereferenced next.
  ASSERT_TRUE(text.has_value());
  const UserAccessMethod back = Read(*text);
  // The details of m came through the generated record and those of back from plain JSON; they are
  // equal because operator== compares their sorted encoding.
  EXPECT_EQ(back, m);
  // Equal records need not give equal bytes, as operator== ignores the key order inside details,
  // so the text is checked too.
  EXPECT_EQ(Write(back), kClientMethod);
  // The converted details and the details read back as plain JSON name the
  // same Active Directory account.
  EXPECT_EQ(back.GetResourceTypeAndIdentity(), m.GetResourceTypeAndIdentity());
  // Pins the value itself; two empty identities would also satisfy the comparison above.
  EXPECT_EQ(back.GetResourceTypeAndIdentity().second, "ad-77");
}

TEST(UserAccessMethodForm, OmitRules) {
  // Nothing set: only the always-written keys, lists null.
  EXPECT_EQ(Write(UserAccessMethod{}),
            R"({"short_text":"","conditionals":null,"rule_ids":null,"resource_status":""})");

  // Set but empty lists are written as [] where the key is always written,
  // and left out for the sudo bundles.
  UserAccessMethod empty_lists;
  // emplace makes the list present but empty, unlike the absent list of the default record above.
  empty_lists.Conditionals.emplace();
  empty_lists.RuleIDs.emplace();
  EXPECT_EQ(Write(empty_lists),
            R"({"short_text":"","conditionals":[],"rule_ids":[],"resource_status":""})");

  // A converted method without details holds the empty reference: null.
  const UserAccessMethod converted = NewUserAccessMethodFromZDQ(
      ServiceMethod(R"({"identity":"root","access_credential":"ssh-certificate"})"));
  EXPECT_EQ(Write(converted),
            R"({"identity":"root","access_credential":"ssh-certificate","short_text":"",)"
            R"("conditionals":null,"rule_ids":null,"details":null,"resource_status":""})");
  // The absence itself is carried over; the conversion does not fill in a rule with false and 0.
  EXPECT_FALSE(converted.CheckoutRequirements.has_value());

  // Read back, a null "details" holds nothing and is then left out.
  const UserAccessMethod reread = Read(Write(converted));
  // One trip through JSON thus changes such a method: converted holds a null, reread holds
  // nothing, and the second writing drops the key that the first one wrote.
  EXPECT_FALSE(reread.Details.has_value());
  EXPECT_EQ(Write(reread).find("details"), std::string::npos);
}

TEST(UserAccessMethodForm, ReadingIgnoresUnknownKeysAndRefusesWrongTypes) {
  // Besides the unknown key, this shows that a key is found regardless of letter case: "BROKERED"
  // sets Brokered.
  const UserAccessMethod m = Read(R"({"identity":"a","future_key":[1,2],"BROKERED":true})");
  EXPECT_EQ(m.Identity, "a");
  EXPECT_TRUE(m.Brokered);
  // Any credential text is kept.
  EXPECT_EQ(Read(R"({"access_credential":"quantum-key"})").AccessCredential, "quantum-key");

  // Six ways to fail: a number for a text, a text for a list, an unreadable time, a wrong type
  // inside a nested record, an array in place of the object, and an object cut short.
  for (std::string_view bad : {R"({"identity":5})", R"({"rule_ids":"r1"})",
                               R"({"current_user_checkout_expires_at":"yesterday"})",
                               R"({"conditionals":[{"condition_is_met":"yes"}]})", "[]", "{"}) {
    // A new record for each input, so nothing a failed read leaves behind can affect the next one.
    UserAccessMethod m;
    EXPECT_FALSE(m.UnmarshalJSON(bad).has_value()) << bad;
  }
}

TEST(UserAccessMethodConversion, AbsentTextsBecomeEmptyAndBundlesKeepTheirOrder) {
  const UserAccessMethod m = NewUserAccessMethodFromZDQ(ServiceMethod(R"({
    "conditionals": [{}],
    "sudo_command_bundles": [{"sudo_id": "b", "sudo_commands": ["z", "a", "m"]},
                             {"sudo_id": "a"}]})"));
  EXPECT_EQ(m.ShortText, "");
  EXPECT_EQ(m.AvailabilityDetailsText, "");
  EXPECT_EQ(m.ServerID, "");
  ASSERT_TRUE(m.Conditionals.has_value());
  // Checked with ASSERT because front() on an empty list is undefined.
  ASSERT_EQ(m.Conditionals->size(), 1u);
  // The service's {} converts to the same record as a default one: no kind, not met, empty texts
  // and 0 seconds.
  EXPECT_EQ(m.Conditionals->front(), UserAccessConditional{});
  ASSERT_EQ(m.SudoCommandBundles.size(), 2u);
  // Bundle "b" stays ahead of "a", and its commands stay "z", "a", "m"; sorting at either level
  // would fail here.
  EXPECT_EQ(m.SudoCommandBundles[0].ID, "b");
  EXPECT_EQ(m.SudoCommandBundles[0].SortedCommands, (std::vector<std::string>{"z", "a", "m"}));
  // The second bundle was sent without commands, which must stay absent and not turn into an empty
  // list.
  EXPECT_FALSE(m.SudoCommandBundles[1].SortedCommands.has_value());

  const auto map = m.SudoCommandBundles[0].StructToMapAny();
  // The service sent only two of this bundle's keys; the map still holds all twelve, with defaults
  // or null for the rest.
  EXPECT_EQ(map.size(), 12u);
  EXPECT_EQ(map.at("sudo_commands"), nlohmann::json({"z", "a", "m"}));
  EXPECT_TRUE(map.at("sudo_add_env").is_null());
  // An unset flag appears as false, whereas an unset list appears as null.
  EXPECT_EQ(map.at("sudo_nopasswd"), false);
}

TEST(UserAccessMethodTests, Matches) {
  // ServerID and AccessCredential are the same in all methods built here, so each result depends
  // only on the rules and the identity passed in.
  auto method = [](std::optional<std::vector<std::string>> rules, std::string identity = "root") {
    UserAccessMethod m;
    m.Identity = std::move(identity);
    m.ServerID = "srv";
    m.AccessCredential = "ssh-certificate";
    m.RuleIDs = std::move(rules);
    return m;
  };
  using Rules = std::vector<std::string>;
  struct Case {
    const char* name;
    // Not const, because Matches may sort the rule ids on both sides.
    UserAccessMethod a, b;
    bool want;
  } cases[] = {
      {"same set, other order", method(Rules{"r2", "r1"}), method(Rules{"r1", "r2"}), true},
      {"both absent", method(std::nullopt), method(std::nullopt), true},
      {"absent and empty", method(std::nullopt), method(Rules{}), false},
      {"empty and absent", method(Rules{}), method(std::nullopt), false},
      {"different lengths", method(Rules{"r1"}), method(Rules{"r1", "r1"}), false},
      {"different rule", method(Rules{"r1"}), method(Rules{"r2"}), false},
      {"different identity", method(Rules{"r1"}), method(Rules{"r1"}, "admin"), false},
  };
  // The "different lengths" row holds the same set of ids on both sides, {r1} and {r1, r1}, and
  // fails on the sizes 1 and 2. The two rows with absent and empty lists try both directions,
  // since either side may be the absent one.
  for (Case& c : cases) EXPECT_EQ(c.a.Matches(c.b), c.want) << c.name;

  // Both lists are left sorted.
  UserAccessMethod a = method(Rules{"r3", "r1", "r2"}), b = method(Rules{"r2", "r3", "r1"});
  // The sorting is reached only once the cheaper tests have passed, so the order checks below make
  // sense only after a match.
  ASSERT_TRUE(a.Matches(b));
  EXPECT_EQ(*a.RuleIDs, (Rules{"r1", "r2", "r3"}));
  EXPECT_EQ(*b.RuleIDs, (Rules{"r1", "r2", "r3"}));

  // A null receiver answers false without touching b, which still matches a on the next line.
  EXPECT_FALSE(Matches(nullptr, b));
  EXPECT_TRUE(Matches(&a, b));
}

TEST(UserAccessMethodTests, AllConditionsAreMet) {
  UserAccessMethod m;
  EXPECT_TRUE(m.AllConditionsAreMet());
  // Moves from an absent list to a present but empty one; the two take different paths in the code
  // and both give true.
  m.Conditionals.emplace();
  EXPECT_TRUE(m.AllConditionsAreMet());
  // unmet stays as built, since ConditionIsMet starts as false.
  UserAccessConditional met, unmet;
  met.ConditionIsMet = true;
  m.Conditionals->push_back(met);
  EXPECT_TRUE(m.AllConditionsAreMet());
  m.Conditionals->push_back(unmet);
  // The unmet condition now stands between two met ones, so a test that looked only at the first
  // or the last would wrongly give true.
  m.Conditionals->push_back(met);
  EXPECT_FALSE(m.AllConditionsAreMet());
}

TEST(UserAccessMethodTests, ConditionTypeDisplay) {
  EXPECT_EQ(ConditionType("access_request").String(), "Access Request");
  EXPECT_EQ(ConditionType("gateway").String(), "Gateway");
  EXPECT_EQ(ConditionType("gateway_with_session_recording").String(),
            "Gateway with Session Recording");
  EXPECT_EQ(ConditionType("mfa").String(), "MFA");
  // "MFA" is what String() returns for "mfa", but it is not itself a kind, as letter case counts.
  EXPECT_EQ(ConditionType("MFA").String(), "Unknown");
  EXPECT_EQ(ConditionType("").String(), "Unknown");
}

TEST(UserAccessMethodTests, CredentialKinds) {
  // One row per credential text: whether it uses a vaulted password, then the expected pair of
  // resource type and identity.
  struct Case {
    const char* credential;
    bool vaulted;
    const char* resource_type;
    const char* identity;
  } cases[] = {
      {"managed", false, "", ""},
      {"password", false, "", ""},
      {"ssh-certificate", false, "server", ""},
      {"ssh-certificate-sudo", false, "server", ""},
      {"ssh-certificate-admin", false, "server", ""},
      {"rdp-broker-certificate", false, "server", ""},
      {"rdp-broker-certificate-admin", false, "server", ""},
      {"encrypted-ssh-password", true, "server_account_password_login", "root"},
      {"encrypted-rdp-password", true, "server_account_password_login", "root"},
      {"encrypted-ad-ssh-password", true, "active_directory_account", "X"},
      {"encrypted-ad-rdp-password", true, "active_directory_account", "X"},
      {"encrypted-ad-rdp-password-with-admin", true, "active_directory_account", "X"},
      {"encrypted-ad-rdp-password-with-remote-access", true, "active_directory_account", "X"},
      {"Encrypted-SSH-Password", false, "", ""},
      {"quantum-key", false, "", ""},
  };
  for (const Case& c : cases) {
    // The two identities differ on purpose, so the result tells which source was used: "root" is
    // the method's own Identity, "X" comes from the details, and empty text means neither.
    UserAccessMethod m = Read(R"({"identity":"root","details":{"identity_id":"X"}})");
    // Set after the read, so one JSON text serves every row.
    m.AccessCredential = c.credential;
    // The free function, the client key test and the member must agree for every kind, including
    // the two unknown texts at the end of the table.
    EXPECT_EQ(IsVaultedPasswordLogin(m.AccessCredential), c.vaulted) << c.credential;
    EXPECT_EQ(NeedsClientKey(m.AccessCredential), c.vaulted) << c.credential;
    EXPECT_EQ(m.IsVaultedPasswordLogin(), c.vaulted) << c.credential;
    EXPECT_EQ(m.GetResourceTypeAndIdentity(),
              std::make_pair(std::string(c.resource_type), std::string(c.identity)))
        << c.credential;
  }
  // The cast selects the overload that takes a method; the other one takes a credential kind.
  EXPECT_FALSE(IsVaultedPasswordLogin(static_cast<const UserAccessMethod*>(nullptr)));

  // Active Directory details without an identity id, or that cannot be read
  // as server details, give an empty identity.
  for (std::string_view details :
       {R"({"details":{}})", R"({"details":{"identity_id":7}})", R"({"details":"text"})", "{}"}) {
    UserAccessMethod m = Read(details);
    m.AccessCredential = "encrypted-ad-ssh-password";
    // The resource type comes from the kind's table row and stays filled in, which tells this
    // result apart from the two empty texts of an unknown kind. The last input, "{}", has no
    // details at all.
    EXPECT_EQ(m.GetResourceTypeAndIdentity(),
              std::make_pair(std::string("active_directory_account"), std::string()))
        << details;
  }
}

TEST(UserAccessMethodFilters, FromMap) {
  const std::vector<std::string> names = {"a", "b"};
  std::map<std::string, nlohmann::json> identity = {{"identity", "root"}, {"other", "x"}};
  auto f = NewUserAccessMethodFiltersFromMap(names, &identity);
  ASSERT_TRUE(f.has_value());
  // Stops the test on a wrong count, before at() could throw for a missing name.
  ASSERT_EQ(f->size(), 2u);
  for (const auto& name : names) {
    // The written filter shows that "other" left no trace and that the display name, not given
    // here, is not written either.
    EXPECT_EQ(*apiclient::Marshal(f->at(name)), R"({"identity":"root"})") << name;
  }

  std::map<std::string, nlohmann::json> both = {{"identity", "root"},
                                                {"sudo_display_name", "Admin"}};
  // The result is a temporary, and the reference from at() is good only until this statement ends;
  // Marshal has produced its text by then.
  EXPECT_EQ(*apiclient::Marshal(NewUserAccessMethodFiltersFromMap({"a"}, &both)->at("a")),
            R"({"identity":"root","sudo_display_name":"Admin"})");

  // Entries that are not text are ignored: every name gets an empty filter.
  std::map<std::string, nlohmann::json> number = {{"identity", 5}};
  f = NewUserAccessMethodFiltersFromMap(names, &number);
  // A map that is not empty but has nothing usable still gives a result, unlike the empty map
  // tested below.
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*apiclient::Marshal(f->at("b")), "{}");

  // No filters at all.
  std::map<std::string, nlohmann::json> none;
  EXPECT_FALSE(NewUserAccessMethodFiltersFromMap(names, nullptr).has_value());
  EXPECT_FALSE(NewUserAccessMethodFiltersFromMap(names, &none).has_value());
  // Here {} is the empty list of names: usable filters without a name to attach them to give no
  // result.
  EXPECT_FALSE(NewUserAccessMethodFiltersFromMap({}, &identity).has_value());
}

}  // namespace
}  // namespace client::sdk
