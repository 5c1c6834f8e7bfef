// The secret and folder calls against the fake service: the requests each
// sends after resolving, the three outcomes, paging, and the reveal key.
#include "client/sdk/secret_calls.h"

#include <gtest/gtest.h>

#include "apiclient/codec.h"
#include "client/sdk/fake_service_test_util.h"
#include "client/sdk/request.h"
#include "client/sdk/reveal_open.h"
#include "crypto/crypto.h"
#include "jose/jose.h"

namespace client::sdk {
namespace {

using nlohmann::json;

constexpr char kResolve[] = "/v1/teams/acme/resolve_secret";
// Built from the ids in ResolvedJSON (rg1, p1) and not from the names in the identifiers (ops,
// web), so a request addressed by name would miss the answers set up under it.
constexpr char kP[] = "/v1/teams/acme/resource_groups/rg1/projects/p1";

// The lookup answer used throughout. The path runs from the outermost folder to the direct parent,
// f1. extra is spliced in before the closing brace, so it must begin with a comma.
std::string ResolvedJSON(const std::string& id = "s1", const std::string& extra = "") {
  return R"({"id":")" + id +
         R"(","name":"db","description":"old",)"
         R"("path":[{"id":"t1","name":"team"},{"id":"f1","name":"app"}],)"
         R"("resource_group":{"id":"rg1","name":"ops","type":"resource_group"},)"
         R"("project":{"id":"p1","name":"web","type":"project"})" +
         extra + "}";
}

// Gives each test a lookup that succeeds and a team key set of one key. The private half stays in
// vault_, so a test can open what the client sealed.
class SecretCallsTest : public testsupport::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    // One answer serves every lookup of a test, whichever identifier is used.
    Answers(kResolve, {{200, ResolvedJSON()}});
    vault_ = crypto::GenerateRSAKeyPair(2048).value();
    Answers(
        "/v1/teams/acme/vault/jwks.json",
        {{200, R"({"keys":[)" + jose::MarshalRSAPublicJWK(vault_, "RSA-OAEP-256").value() + "]}"}});
  }
  // The requests after the resolve and key set fetches.
  std::vector<Seen> Writes() {
    // Reads such as describes and listings are kept too. Leaving out the key set fetches means the
    // counts do not depend on how often the client asks for it.
    std::vector<Seen> out;
    for (auto& s : Requests()) {
      if (s.path != kResolve && s.path.find("jwks") == std::string::npos) out.push_back(s);
    }
    return out;
  }
  // Links to a next page are written as absolute URLs, so the tests need the server's base in
  // front of the path.
  std::string URL(const std::string& path) const { return server_.BaseURL() + path; }

  keyutil::Key vault_;
  // Both identifiers meet the same canned lookup, which is why folder requests are also addressed
  // to s1.
  const IDBasedSecretIdentifier secret_{"ops", "web", "s1"};
  const NameBasedSecretFolderIdentifier folder_{"ops", "web", "/team/", "app"};
};

// For each case exactly one request may follow the lookup, and its method, target and body must
// match.
TEST_F(SecretCallsTest, EachCallSendsItsOperationByTheResolvedIds) {
  const std::string secret = std::string(kP) + "/secrets/s1";
  const std::string folder = std::string(kP) + "/secret_folders/s1";
  Answers(secret, {{200, R"({"id":"s1","name":"db"})"}});
  Answers(folder, {{200, R"({"id":"s1","name":"app"})"}});
  Answers(std::string(kP) + "/secrets", {{200, R"({"id":"s2","name":"n"})"}});
  Answers(std::string(kP) + "/secret_folders", {{200, R"({"id":"s3","name":"n"})"}});
  const auto bg = ctx::Background();
  struct Case {
    const char* name;
    std::function<bool()> run;  // true when the call succeeded
    const char* method;
    std::string path;
    std::string body;  // "" for none; "sealed" bodies are checked by keys only
  } cases[] = {
      {"describe", [&] { return client_->DescribeSecret(bg, secret_).has_value(); }, "GET", secret,
       ""},
      {"describe folder", [&] { return client_->DescribeSecretFolder(bg, folder_).has_value(); },
       "GET", folder, ""},
      {"create folder, empty description",
       [&] { return client_->CreateSecretFolder(bg, folder_, "n", "").has_value(); }, "POST",
       std::string(kP) + "/secret_folders",
       R"({"description":"","name":"n","parent_folder_id":"s1"})"},
      {"update folder keeps name and description",
       [&] { return client_->UpdateSecretFolder(bg, folder_, "", std::nullopt).has_value(); },
       "PUT", folder, R"({"description":"old","name":"db"})"},
      {"update secret, nothing new: no sealed values, parent from the path",
       [&] {
         // UpdateSecret seals a null even here, but the expected body has no secret_jwe: the
         // sealed text must not be sent when no values were given.
         return client_->UpdateSecret(bg, secret_, "", std::nullopt, std::nullopt).has_value();
       },
       "PUT", secret, R"({"description":"old","name":"db","parent_folder_id":"f1"})"},
      {"update secret, new name and empty description",
       [&] { return client_->UpdateSecret(bg, secret_, "db2", "", std::nullopt).has_value(); },
       "PUT", secret, R"({"description":"","name":"db2","parent_folder_id":"f1"})"},
      {"delete", [&] { return client_->DeleteSecret(bg, secret_).has_value(); }, "DELETE", secret,
       ""},
  };
  Answers(secret, {{200, R"({"id":"s1","name":"db"})"}});
  for (const auto& c : cases) {
    // Changed only now, because the earlier describe and update cases use the same path and need
    // the 200 answer with a body.
    if (std::string(c.method) == "DELETE") Answers(secret, {{204, ""}});
    // Requests pile up over the cases, so each one is measured against the count before it.
    const size_t before = Writes().size();
    EXPECT_TRUE(c.run()) << c.name;
    auto w = Writes();
    ASSERT_EQ(w.size(), before + 1) << c.name;
    EXPECT_EQ(w.back().method, c.method) << c.name;
    EXPECT_EQ(w.back().target, c.path) << c.name;
    if (c.body.empty()) {
      EXPECT_EQ(w.back().body, "") << c.name;
    } else {
      // Compared as parsed JSON: key order and spacing do not matter, but a missing or extra key
      // fails.
      EXPECT_EQ(json::parse(w.back().body), json::parse(c.body)) << c.name;
    }
  }
}

// Opening the bodies with the fixture's private key checks two things at once, that the right key
// was used and that the plaintext is the expected JSON.
TEST_F(SecretCallsTest, CreateAndUpdateSealValuesToTheTeamVaultKey) {
  Answers(std::string(kP) + "/secrets", {{200, R"({"id":"s2","name":"n"})"}});
  Answers(std::string(kP) + "/secrets/s1", {{200, R"({"id":"s1","name":"db"})"}});
  auto made = client_->CreateSecret({}, folder_, "n", "", {{"user", "u"}, {"pass", "p\n"}});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Value.GetId(), "s2");
  // An empty map and not nullopt: values were given, though there are none, so secret_jwe is sent
  // and opens to {}.
  auto updated =
      client_->UpdateSecret({}, secret_, "", std::nullopt, std::map<std::string, std::string>{});
  ASSERT_TRUE(updated) << updated.error().Message();
  auto w = Writes();
  ASSERT_EQ(w.size(), 2u);
  auto create = json::parse(w[0].body);
  // A create uses the resolved item itself as parent, hence s1; an update would name f1, the last
  // entry of the path.
  EXPECT_EQ(create["parent_folder_id"], "s1");
  EXPECT_EQ(create["description"], "");
  // The raw literal holds a backslash and an n, as the newline in the value is escaped by the JSON
  // dump. The keys come out sorted, pass before user, though they were given the other way round.
  EXPECT_EQ(jose::Decrypt(create["secret_jwe"].get<std::string>(), vault_).value_or("?"),
            R"({"pass":"p\n","user":"u"})");
  auto update = json::parse(w[1].body);
  EXPECT_EQ(jose::Decrypt(update["secret_jwe"].get<std::string>(), vault_).value_or("?"), "{}");
}

// The fake seals its answer to whatever public key the request brought, so the value opens only if
// the private key handed back belongs to the key that was sent.
TEST_F(SecretCallsTest, RevealSendsAFreshKeyAndItsAnswerOpensWithThePrivateHalf) {
  const std::string path = std::string(kP) + "/secrets/s1";
  Respond(path, [](const httplib::Request& req) -> Answer {
    auto pub = json::parse(req.body)["public_key"];
    // The 400 makes the call fail if the key states another algorithm, carries a key id, or
    // includes d, the private exponent of an RSA key.
    if (pub["alg"] != "RSA-OAEP-256" || pub.contains("kid") || pub.contains("d")) return {400, ""};
    auto jwk = jose::ParseJWK(pub.dump()).value();
    auto sealed = jose::Encrypt(jwk, R"({"user":"admin"})", jose::kA256GCM).value();
    return {200, json{{"secret_jwe", sealed}}.dump()};
  });
  auto got = client_->RevealSecret({}, secret_, std::nullopt);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->Value.PrivateKey.has_value());
  // The reveal is the last request, since the lookup goes before it.
  auto body = json::parse(Last().body);
  EXPECT_EQ(body.size(), 1u);  // public_key only
  auto values = OpenSecretValues(got->Value.Response.GetSecretJwe(), *got->Value.PrivateKey);
  ASSERT_TRUE(values) << values.error().Message();
  EXPECT_EQ(values->at("user"), "admin");
}

// Covers the line between a refusal and an error. A 403 whose body can be read is a refusal even
// if it offers nothing, while a 403 without a body stays an error with its status in the message.
TEST_F(SecretCallsTest, RefusalsComeBackAsDataOnlyWhenTheOperationItselfRefuses) {
  const std::string path = std::string(kP) + "/secrets/s1";
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool refused;
    // nullopt expects Methods to be unset and 0 expects a list that is there but empty.
    std::optional<size_t> methods;
    std::string error;
  } cases[] = {
      {"methods offered", 403, R"({"list":[{"identity":"a"},{"identity":"b"}]})", true, 2, ""},
      {"empty list", 403, R"({"list":[]})", true, 0, ""},
      {"no list key", 403, "{}", true, std::nullopt, ""},
      {"no body", 403, "", false, std::nullopt, "non-successful status code: 403"},
  };
  for (const auto& c : cases) {
    Answers(path, {{c.status, c.body}});
    auto got = client_->DescribeSecret({}, secret_);
    if (!c.refused) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_TRUE(got->Refused) << c.name;
    ASSERT_TRUE(got->Resolved.has_value()) << c.name;
    EXPECT_EQ(got->Methods.has_value(), c.methods.has_value()) << c.name;
    if (c.methods && got->Methods) {
      EXPECT_EQ(got->Methods->size(), *c.methods) << c.name;
    }
  }
  // A refused lookup is an ordinary failure, and nothing follows it.
  Answers(kResolve, {{403, R"({"list":[{"identity":"a"}],"message":"no"})"}});
  // Writes leaves lookups out, so an unchanged count shows that no reveal was sent after the
  // refused lookup.
  const size_t before = Writes().size();
  auto got = client_->RevealSecret({}, secret_, std::nullopt);
  ASSERT_FALSE(got);
  // The lookup's 403 carries a list of methods just like an operation's refusal, yet it comes back
  // as an error with the service's message.
  EXPECT_EQ(got.error().Message(), "no");
  EXPECT_EQ(Writes().size(), before);
}

// UpdateSecret is used because it runs all the checks: the three ids that each resolved call
// needs, and then the parent folder from the path.
TEST_F(SecretCallsTest, AnAnswerWithoutAnIdIsRefusedBeforeAnyWrite) {
  // Each answer lacks one thing and is otherwise complete, so the message shows which check
  // stopped the call. An id that is absent, as in the project row, is treated like an empty one.
  struct Case {
    std::string resolved;
    std::string message;
  } cases[] = {
      {ResolvedJSON(""), R"(the service gave no secret id for "db")"},
      {R"({"id":"s1","name":"db","path":[{"id":"f1"}],"resource_group":{"id":""},)"
       R"("project":{"id":"p1"}})",
       R"(the service gave no resource group id for "db")"},
      {R"({"id":"s1","name":"db","path":[{"id":"f1"}],"resource_group":{"id":"rg1"},)"
       R"("project":{}})",
       R"(the service gave no project id for "db")"},
      {R"({"id":"s1","name":"db","path":[{"id":""}],"resource_group":{"id":"rg1"},)"
       R"("project":{"id":"p1"}})",
       R"(the service gave no parent folder id for "db")"},
      {R"({"id":"s1","name":"db","resource_group":{"id":"rg1"},"project":{"id":"p1"}})",
       R"(the service gave no parent folder for "db")"},
  };
  for (const auto& c : cases) {
    Answers(kResolve, {{200, c.resolved}});
    // The new name x must not show up in the error, which quotes the name from the lookup, db.
    auto got = client_->UpdateSecret({}, secret_, "x", std::nullopt, std::nullopt);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().Message(), c.message);
  }
  // One check after the loop is enough, as none of the cases may send anything beyond the lookup.
  EXPECT_TRUE(Writes().empty());
}

// Only the offset is taken from a next link. The first link also has count=9, and the second
// request must go out without it.
TEST_F(SecretCallsTest, FolderItemsFollowPagesByOffsetOnly) {
  const std::string items = std::string(kP) + "/secret_folders/s1/items";
  auto next = [&](const std::string& query) {
    return std::vector<std::pair<std::string, std::string>>{
        {"Link", "<" + URL(items) + query + ">; rel=\"next\""}};
  };
  // The second link has an empty query and ends the listing quietly. A query that has parameters
  // but no offset is an error instead, as the "no offset" case below shows.
  Answers(items, {{200, R"({"list":[{"id":"a","name":"a"}]})", next("?offset=o2&count=9")},
                  {200, R"({"list":[{"id":"b","name":"b"}]})", next("?")}});
  auto got = client_->ListSecretFolderItems({}, folder_);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Value.size(), 2u);
  EXPECT_EQ(got->Value[1].GetId(), "b");
  auto w = Writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].target, items);
  EXPECT_EQ(w[1].target, items + "?offset=o2");

  struct Case {
    const char* name;
    // The answers in the order they are served, one for each request to the listing.
    std::deque<Answer> pages;
    std::string error;  // "" for a refusal
  } cases[] = {
      {"offset twice",
       {{200, R"({"list":[{"id":"a"}]})", next("?offset=1&offset=2")}},
       "invalid offset"},
      {"no offset", {{200, R"({"list":[{"id":"a"}]})", next("?count=2")}}, "invalid offset"},
      {"refused on the third page",
       {{200, R"({"list":[{"id":"a"}]})", next("?offset=2")},
        {200, R"({"list":[{"id":"b"}]})", next("?offset=3")},
        {403, R"({"list":[{"identity":"i"}]})"}},
       ""},
  };
  for (auto& c : cases) {
    Answers(items, c.pages);
    auto r = client_->ListSecretFolderItems({}, folder_);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_TRUE(r->Refused) << c.name;
      // Items a and b had already arrived with the first two pages; they are dropped, so a refusal
      // is not mistaken for a short list.
      EXPECT_TRUE(r->Value.empty()) << c.name;
      ASSERT_TRUE(r->Methods.has_value()) << c.name;
      // The one method comes from the third page's body, which shows that a refusal met inside the
      // page loop reaches the caller with its details.
      EXPECT_EQ(r->Methods->size(), 1u) << c.name;
    }
  }
}

// This listing goes straight to the team's secrets path without a lookup, and its search results
// come back as ordinary list items.
TEST_F(SecretCallsTest, TopLevelFoldersAreConvertedSearchResultsOverEveryPage) {
  const std::string path = "/v1/teams/acme/secrets";
  Answers(path, {{200,
                  R"({"list":[{"id":"a","name":"a","searchable_field_values":{"k":"v"},)"
                  R"("resource_group":{"id":"rg1"},"project":{"id":"p1"}}]})",
                  {{"Link", "<" + URL(path) + "?offset=x>; rel=\"next\""}}},
                 {200, R"({"list":[{"id":"b","name":"b"}]})"}});
  auto got = client_->ListTopLevelSecretFoldersForUser({});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].GetResourceGroup().GetId(), "rg1");
  auto written = apiclient::Marshal((*got)[0]).value();
  // Searched in the marshalled text, so the values given in the first answer would be noticed if
  // the conversion carried them along.
  EXPECT_EQ(written.find("searchable"), std::string::npos);
  auto w = Writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].target, path);
  EXPECT_EQ(w[1].target, path + "?offset=x");
}

// A page of null, or one without any body, holds nothing; its links still
// lead on, in the folder listing and in the top-level one.
TEST_F(SecretCallsTest, APageOfNullOrNoBodyIsEmptyAndPagingGoesOn) {
  const std::string items = std::string(kP) + "/secret_folders/s1/items";
  const std::string top = "/v1/teams/acme/secrets";
  auto next = [&](const std::string& path, const std::string& query) {
    return std::vector<std::pair<std::string, std::string>>{
        {"Link", "<" + URL(path) + query + ">; rel=\"next\""}};
  };
  // null decodes to an empty page by itself. The empty body and the one of white space do not
  // decode, and are turned into empty pages afterwards.
  for (const char* empty : {"null", "", " \n"}) {
    SCOPED_TRACE(std::string("body ") + empty);
    // Two empty pages in a row cover both places one can turn up: as the first answer, and as an
    // answer fetched inside the page loop.
    Answers(items, {{200, empty, next(items, "?offset=3")},
                    {200, empty, next(items, "?offset=4")},
                    {200, R"({"list":[{"id":"c","name":"c"}]})"}});
    auto got = client_->ListSecretFolderItems({}, folder_);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->Value.size(), 1u);
    EXPECT_EQ(got->Value[0].GetId(), "c");
    // The offset 4 appears only in the second empty page's link, so this shows that the link was
    // followed.
    EXPECT_EQ(Last().target, items + "?offset=4");

    // The top-level listing has its own code for sending pages, so the empty first page is tried
    // there as well.
    Answers(top,
            {{200, empty, next(top, "?offset=x")}, {200, R"({"list":[{"id":"d","name":"d"}]})"}});
    auto listed = client_->ListTopLevelSecretFoldersForUser({});
    ASSERT_TRUE(listed) << listed.error().Message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].GetId(), "d");
  }
  // A body that is not JSON is still an error.
  Answers(items, {{200, "{", {}}});
  auto bad = client_->ListSecretFolderItems({}, folder_);
  ASSERT_FALSE(bad);
  // Only the start is compared, as the rest of the message may hold the parser's own wording.
  EXPECT_TRUE(bad.error().Message().starts_with("error unmarshalling the raw HTTP response body"))
      << bad.error().Message();
}

}  // namespace
}  // namespace client::sdk
