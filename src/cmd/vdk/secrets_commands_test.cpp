// The `secrets` commands, run through the real program against a fake vault
// on loopback: in workload-token mode without a terminal, and with an
// enrolled account at a terminal of its own (script). Values are sealed and
// opened by python3-jwcrypto, an independent JOSE implementation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "browser/browser.h"
#include "cmd/vdk/run_vdk.h"
#include "cmd/vdk/vault_test_support.h"
#include "jose/jwcrypto_test_util.h"
#include "testing/fake_service.h"
#include "testing/files.h"
#include "testing/https_test_server.h"
#include "testing/stub_executable.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using jose::testutil::Jwcrypto;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using vdktest::Ran;

// Paths the program is expected to build. The ids rg1 and p1 in kP are the ones Resolved() hands
// out, so a call lands here only if the program used the ids from the lookup and not the names
// typed by the user. The two strings extend kP and must stay below it.
constexpr char kTeam[] = "/v1/teams/acme";
constexpr char kResolve[] = "/v1/teams/acme/resolve_secret";
constexpr char kP[] = "/v1/teams/acme/resource_groups/rg1/projects/p1";
const std::string kSecretPath = std::string(kP) + "/secrets/s1";
const std::string kFolder = std::string(kP) + "/secret_folders/f1";

// What the service resolves a name or id to.
std::string Resolved(const std::string& id, const std::string& name,
                     const std::vector<std::string>& path = {"team", "app"}) {
  // Starting from an explicit array makes an empty path come out as [] and not null. The default
  // path becomes e0 "team" followed by e1 "app".
  json p = json::array();
  for (size_t i = 0; i < path.size(); ++i)
    p.push_back({{"id", "e" + std::to_string(i)}, {"name", path[i]}});
  // For a folder, path holds the parents only: Resolved("f1", "app", {"team"}) describes what the
  // program prints as "team/app".
  return json{{"id", id},
              {"name", name},
              {"path", p},
              {"resource_group", {{"id", "rg1"}, {"name", "ops"}, {"type", "resource_group"}}},
              {"project", {{"id", "p1"}, {"name", "web"}, {"type", "project"}}}}
      .dump();
}

// One access method for the secret s1 with one condition.
json Method(const std::string& type, bool met) {
  // The tests use two settings: "mfa" with met true, which lets the program go on at once, and
  // "access_request" with met false, which needs a request to be filed first. The double braces
  // keep conditionals an array, here of one object.
  return {{"identity", "admin"},
          {"access_credential", "secret"},
          {"resource_status", "available"},
          {"rule_ids", {"r1"}},
          {"details", {{"_type", "secret"}, {"secret_id", "s1"}, {"secret_name", "db"}}},
          {"conditionals",
           {{{"type", type}, {"condition_is_met", met}, {"access_request_type_id", "art-1"}}}}};
}
// The body that goes with a 403 to offer a way in. A refusal with a plain {} offers none, and the
// program treats the two differently.
std::string Refusal(const json& method) {
  json out = json::object();
  out["list"] = json::array({method});
  return out.dump();
}

// The vault side of the service: answers each path from a queue of canned
// answers (the last repeats) or a responder, and records every request.
class Vault {
 public:
  // An empty body means that no content is set on the response at all, which is how a 204 or a
  // page without a body is served.
  struct Answer {
    int status = 200;
    std::string body = "{}";
    std::vector<std::pair<std::string, std::string>> headers{};
  };
  // target includes the query and path does not: tests check paging on the first and match calls
  // on the second.
  struct Seen {
    std::string method, target, path, body;
  };

  // The handlers hold a pointer to this object, and they are added to a server that the account
  // service owns. The fixture builds its Vault before SetUp starts that service.
  explicit Vault(httplib::Server& s) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      // The responder is copied under the lock and called after it is released. Sealing with an
      // outside program can take a while, and a responder that called back into this class would
      // otherwise block on the mutex.
      std::function<Answer(const httplib::Request&)> respond;
      // Stands unless an answer is found below, so a call to a path the test did not prepare gets
      // a 404 and is still recorded.
      Answer a{404, R"({"message":"not here"})"};
      {
        std::lock_guard lock(mu_);
        // The query is cut from the raw target, question mark included, and stays empty when there
        // is none.
        const std::string query = req.target.find('?') == std::string::npos
                                      ? ""
                                      : req.target.substr(req.target.find('?'));
        seen_.push_back({req.method, req.path + query, req.path, req.body});
        // The query is not part of the key, so all pages of one list draw from the same queue in
        // turn.
        const std::string key = req.method + " " + req.path;
        // A responder wins over a queue for the same method and path.
        if (auto r = responders_.find(key); r != responders_.end()) {
          respond = r->second;
        } else if (auto it = answers_.find(key); it != answers_.end() && !it->second.empty()) {
          a = it->second.front();
          // The last answer is never removed. With a 403 and a 200 queued, the first call gets the
          // 403 and every later one the 200; a single 403 is repeated for as long as the program
          // tries.
          if (it->second.size() > 1) it->second.pop_front();
        }
      }
      if (respond) a = respond(req);
      res.status = a.status;
      for (auto& [k, v] : a.headers) res.set_header(k, v);
      if (!a.body.empty()) res.set_content(a.body, "application/json");
    };
    // Only these parts of the team's paths are taken over and recorded. Requests elsewhere, such
    // as those of enrolment, do not show up in Requests().
    const std::string any =
        std::string(kTeam) + "/(resolve_secret|secrets|resource_groups|vault|access_requests).*";
    s.Get(any, handle);
    s.Post(any, handle);
    s.Put(any, handle);
    s.Delete(any, handle);
  }

  // Answers to "METHOD path", in order; the last one repeats.
  void Answers(const std::string& method_path, std::deque<Answer> a) {
    // Replaces what was queued for that path, leftovers included. The lock is needed because the
    // server handles requests on threads of its own.
    std::lock_guard lock(mu_);
    answers_[method_path] = std::move(a);
  }
  void Respond(const std::string& method_path,
               std::function<Answer(const httplib::Request&)> respond) {
    // There is no way to take a responder away again, so for the rest of the test it hides any
    // queue set for the same key.
    std::lock_guard lock(mu_);
    responders_[method_path] = std::move(respond);
  }
  // Returns a copy, so callers can walk it without holding the lock.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The requests other than lookups and the key set fetch.
  std::vector<Seen> Calls() {
    // What is left are the calls that act on secrets or folders, and access requests. Creating a
    // secret, for example, takes a lookup, a fetch of the key set and a POST, and only the POST is
    // returned.
    std::vector<Seen> out;
    for (auto& s : Requests()) {
      if (s.path != kResolve && s.path.find("/vault/") == std::string::npos) out.push_back(s);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    // Forgets the requests only. Answers stay in place, each queue where it had got to, so later
    // steps of a test can build on earlier ones.
    seen_.clear();
  }

 private:
  // Guards the three members below, which the test and the server's threads both use.
  std::mutex mu_;
  std::map<std::string, std::deque<Answer>> answers_;
  std::map<std::string, std::function<Answer(const httplib::Request&)>> responders_;
  std::vector<Seen> seen_;
};

// Sets up a home directory, an HTTPS service and the vault paths on it, and runs the real program
// against them. Run gives it a token and no terminal; AtTerminal gives it no token, so a test has
// to enroll first. Both use the same home, so what one run leaves there the next one finds.
class SecretsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Data());
    // Goes with SSL_CERT_FILE in the runs below: the test server's certificate comes from its own
    // CA, so the program must look beyond the CAs it carries.
    vdktest::WriteFile(Data() / "vdk.conf",
                       "section network {\n  tls_use_bundled_cas = false\n}\n");
    // A fatal failure inside Start() would only leave that function. The wrapper makes SetUp stop
    // as well, and GoogleTest then skips the test body.
    ASSERT_NO_FATAL_FAILURE(account_.Start());
  }

  // `vdk secrets SUB --team acme ARGS...` in workload-token mode.
  Ran Run(const std::string& sub, std::vector<std::string> args) {
    std::vector<std::string> all{"secrets", sub, "--team", "acme"};
    all.insert(all.end(), args.begin(), args.end());
    // RunVdk first removes the developer's own HXV_TOKEN and VDK_ settings and then applies these,
    // so the values here are the ones that count. Being detached, the program has no terminal to
    // ask on, and a command that wants an answer cannot hang the test.
    return vdktest::RunVdk(all, {.home = home_.Path().string(),
                                 .vars = {{"SSL_CERT_FILE", https_.CACertFile().string()},
                                          {"HXV_TOKEN", "wl-token"},
                                          {"HXV_ADDR", account_.Base()},
                                          {"VDK_KEYRING", "system"}},
                                 .detached = true});
  }

  // The command at a terminal of its own, fed answers; the exit code and
  // everything it wrote there.
  std::pair<int, std::string> AtTerminal(const std::string& command, const std::string& answers) {
    // The command is one string because script passes it to a shell, so words with spaces would
    // need shell quoting. RunVdkAtTerminal clears little by itself; the token, the team and the
    // signs of an ssh session are therefore unset here, or the developer's own would change the
    // outcome.
    Ran r = vdktest::RunVdkAtTerminal(command, answers,
                                      {.home = home_.Path().string(),
                                       .vars = {{"SSL_CERT_FILE", https_.CACertFile().string()},
                                                {"VDK_KEYRING", "system"},
                                                {"HXV_TOKEN", std::nullopt},
                                                {"VDK_TEAM", std::nullopt},
                                                {"SSH_CLIENT", std::nullopt},
                                                {"SSH_TTY", std::nullopt}}});
    return {r.code, r.out};
  }

  std::string Logs() const { return vdktest::LogsUnder(home_.Path()); }
  fs::path Data() const { return home_.Path() / "Library" / "Application Support" / "Vardeko"; }
  std::string URL(const std::string& path) const { return account_.Base() + path; }

  // A team vault key pair made by jwcrypto, its public half served.
  json VaultKey() {
    // Hands back the whole pair, so callers open sealed values with key["priv"].
    json key = vdktest::MakeVaultKey();
    vault_.Answers("GET /v1/teams/acme/vault/jwks.json", {{200, key["pub"].dump()}});
    return key;
  }

  // The order of these members matters, as they are built from top to bottom: opener_ is added to
  // stubs_, https_ refers into account_, and vault_ registers its handlers on the server behind
  // https_.
  vdktest::TempDir home_;
  vdktest::StubPath stubs_;
  // A stub takes the place of the program that opens the browser, so that enrolling in a test does
  // not start a real one.
  vdktest::StubExecutable& opener_ =
      stubs_.Add(std::string(browser::kOpenerProgram), vdktest::CannedStub());
  vdktest::FakeService account_;
  vdktest::HttpsTestServer& https_ = account_.Https();
  Vault vault_{https_.Server()};
};

TEST_F(SecretsCommandsTest, ArgumentChecksFailBeforeAnyRequest) {
  const std::vector<std::string> rp = {"--resource-group", "ops", "--project", "web"};
  // Puts the resource group and project in front of a case's own flags, for the cases that must
  // get past the check for those two.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = rp;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    std::string sub;
    std::vector<std::string> args;
    // Compared between "error: " and a line end, so it has to be the full text up to the end of
    // the line.
    std::string message;
  } cases[] = {
      {"list", rp,
       "must either specify --resource-group, --project, and either --path or id, or none of "
       "these options"},
      {"list",
       {"--path", "/a/"},
       "must either specify --resource-group, --project, and either --path or id, or none of these "
       "options"},
      {"list", with({"--path", "/a/", "--id", "f"}), "cannot specify both --path and --id"},
      {"describe", {}, "must specify --resource-group"},
      {"describe", {"--resource-group", "ops"}, "must specify --project"},
      {"describe", with({"--id", "s", "--name", "n"}), "cannot specify --path or --name with --id"},
      {"reveal", with({"--path", "/a/"}), "must specify --id, or --path and --name"},
      {"describe-folder", with({"--path", "/a/"}), "must either specify id, or --path and name"},
      {"create-folder", with({"--name", "n"}), "must specify either --path or parent-folder-id"},
      {"create-folder", with({"--path", "/a/", "--parent-folder-id", "f", "--name", "n"}),
       "must specify either --path or parent-folder-id"},
      {"create-folder", with({"--path", "/a/"}), "must specify name"},
      {"create", with({"--path", "/a/", "--name", "n"}), "must specify --key"},
      {"create", with({"--path", "/a/", "--name", "n", "--key", "k"}), "must specify --value"},
      {"create", {"--key", "k", "--value", "v"}, "must specify --resource-group"},
      {"update-secret", with({"--key", "k", "--value", "v", "--path", "/a/"}),
       "must specify --id, or --path and --name"},
      {"delete", with({}), "must specify --id, or --path and --name"},
      // After the team client is made, still before any request.
      {"reveal", with({"--id", "s", "extra"}), "secrets does not take arguments"},
      {"create", with({"--path", "/a/", "--name", "n", "--key", "a", "--key", "b", "--value", "1"}),
       "mismatched number of keys and values"},
      {"create", with({"--path", "/a/", "--name", "n", "--key", "a b", "--value", "x"}),
       "invalid format for key. Must contain only alphanumeric characters or _, -, or . Key: a b"},
      {"create",
       with({"--path", "/a/", "--name", "n", "--key", "k", "--value", "1", "--key", "k", "--value",
             "2"}),
       "secret cannot contain duplicate keys"},
      {"update-secret-metadata", with({"--id", "s"}),
       "must specify either --new-name or --description"},
      {"update-folder-metadata", with({"--id", "f", "--new-name", ""}),
       "must specify either --new-name or --description"},
  };
  for (const Case& c : cases) {
    Ran r = Run(c.sub, c.args);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_THAT(r.err, HasSubstr("error: " + c.message + "\n"));
    EXPECT_EQ(r.out, "");
  }
  // Requests are never cleared in this test, so a single lookup sent by any of the cases would
  // fail it.
  EXPECT_TRUE(vault_.Requests().empty());
}

// Goes through the three ways to list: the whole team, a folder by path, and a folder by id.
TEST_F(SecretsCommandsTest, ListFollowsPagesByOffsetAndAddressesFoldersByPath) {
  const std::string top = std::string(kTeam) + "/secrets";
  // Builds the link to the next page as an absolute URL on the same server; query comes with its
  // question mark.
  auto next = [&](const std::string& path, const std::string& query) {
    return std::vector<std::pair<std::string, std::string>>{
        {"Link", "<" + URL(path) + query + ">; rel=\"next\""}};
  };
  vault_.Answers("GET " + top,
                 {{200,
                   R"({"list":[{"id":"f1","name":"app","type":"folder",)"
                   R"("resource_group":{"id":"rg1","name":"ops"},"project":{"id":"p1"}}]})",
                   next(top, "?offset=o2&limit=9")},
                  {200, R"({"list":[{"id":"f2","name":"infra","type":"folder"}]})"}});
  // Without a resource group, project or path the list is the team's own, so no name has to be
  // resolved and the two pages are the only calls.
  Ran r = Run("list", {});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("NAME"));
  EXPECT_THAT(r.out, HasSubstr("app"));
  EXPECT_THAT(r.out, HasSubstr("infra"));
  EXPECT_THAT(r.out, HasSubstr("ops"));  // the resource group by name
  EXPECT_THAT(r.out, HasSubstr("p1"));   // the project by id: it has no name
  auto calls = vault_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].target, top);
  // The offset is taken from the link, while its limit=9 is not passed on.
  EXPECT_EQ(calls[1].target, top + "?offset=o2");

  // A folder by its path: an empty page (no body at all) leads on.
  vault_.Clear();
  vault_.Answers("POST " + std::string(kResolve), {{200, Resolved("f1", "app", {"team"})}});
  const std::string items = kFolder + "/items";
  vault_.Answers("GET " + items,
                 {{200, "", next(items, "?offset=2")},
                  {200, R"({"list":[{"id":"s1","name":"db","type":"key_value_secret"}]})"}});
  // --project is given twice on purpose; the lookup must send both values as one name joined by a
  // comma, "a,b".
  r = Run("list",
          {"--resource-group", "ops", "--project", "a", "--project", "b", "--path", "/team/app/"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("key_value_secret"));
  auto seen = vault_.Requests();
  // One lookup and two pages. The first page had no body but did have a link, so stopping at the
  // missing body would leave this at 2.
  ASSERT_EQ(seen.size(), 3u);
  auto lookup = json::parse(seen[0].body);
  // The path is split at its last part: "/team/app/" becomes the parent "/team/", slashes kept,
  // and the folder name "app".
  EXPECT_EQ(lookup["parent_folder_path"], "/team/");
  EXPECT_EQ(lookup["secret_folder_name"], "app");
  EXPECT_EQ(lookup["project"]["name"], "a,b");
  EXPECT_EQ(seen[2].target, items + "?offset=2");

  // An empty folder is no error.
  vault_.Answers("GET " + items, {{200, R"({"list":[]})"}});
  // The lookup is still answered with f1 from the step above. Finding nothing is reported on
  // standard output with exit code 0.
  r = Run("list", {"--resource-group", "ops", "--project", "web", "--id", "f1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "no secret found\n");
}

TEST_F(SecretsCommandsTest, DescribeAsJSONWritesKeysInByteOrder) {
  vault_.Answers("POST " + std::string(kResolve), {{200, Resolved("s1", "db")}});
  // The service sends its keys out of order, updated_by first, so output that merely copied them
  // would not pass the order check below.
  vault_.Answers("GET " + kSecretPath,
                 {{200, R"({"updated_by":"bo","name":"db","id":"s1","description":"d",)"
                        R"("created_at":"2030-01-02T03:04:05Z","created_by":"ann"})"}});
  Ran r =
      Run("describe", {"--resource-group", "ops", "--project", "web", "--id", "s1", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Plain json sorts its keys while parsing and would make that check pass whatever was printed;
  // ordered_json keeps them as written.
  auto got = nlohmann::ordered_json::parse(r.out);
  ASSERT_TRUE(got.is_array());
  // A single secret still comes as an array of one, so scripts can read it like a list.
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = got[0].begin(); it != got[0].end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::ranges::is_sorted(keys)) << r.out;
  EXPECT_EQ(got[0]["created_by"], "ann");

  // --name alone addresses the folder with an empty parent path.
  vault_.Clear();
  vault_.Answers("GET " + kFolder, {{200, R"({"id":"f1","name":"app","description":"apps"})"}});
  vault_.Answers("POST " + std::string(kResolve), {{200, Resolved("f1", "app", {"team"})}});
  r = Run("describe-folder", {"--resource-group", "ops", "--project", "web", "--name", "app"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("apps"));
  // The lookup has to be the first request, since the folder's id is not known before it.
  auto lookup = json::parse(vault_.Requests().front().body);
  // With no --path the parent is sent as an empty string and not as "/".
  EXPECT_EQ(lookup["parent_folder_path"], "");
  EXPECT_EQ(lookup["secret_folder_name"], "app");
}

// The program makes a key pair and sends the public half, and the fake seals a secret to it. This
// shows that the program can read sealed values in several written forms, and that it holds to the
// algorithm it asked for.
TEST_F(SecretsCommandsTest, RevealOpensWhatAnotherImplementationSealed) {
  REQUIRE_JWCRYPTO();
  vault_.Answers("POST " + std::string(kResolve), {{200, Resolved("s1", "db")}});
  // The responder below captures both by reference, so changing them between runs changes how the
  // next answer is sealed. No run is under way at those moments, so the server's thread is not
  // reading them.
  std::string form, alg = "RSA-OAEP-256";
  vault_.Respond("POST " + kSecretPath, [&](const httplib::Request& req) -> Vault::Answer {
    json pub = json::parse(req.body)["public_key"];
    // "d" is the private part of an RSA key in JWK form. A request that carried it would give the
    // key away, so it is answered with 400 and the test fails.
    if (pub.value("alg", "") != "RSA-OAEP-256" || pub.contains("d")) return {400, ""};
    pub.erase("alg");
    // Seals the payload in one of three forms: "compact" on a single line, "lines" with the same
    // text broken every 40 characters, and "json" in the JSON serialization with the content
    // compressed (DEF). The payload's password holds a control sequence that starts with ESC and
    // ends with BEL.
    json sealed = Jwcrypto::Run(
        R"(
prot = {"alg": inp["alg"], "enc": "A256GCM"}
if inp["form"] == "json":
    prot["zip"] = "DEF"
t = jwe.JWE(inp["payload"].encode(), json_encode(prot))
t.add_recipient(jwk.JWK.from_json(json.dumps(inp["jwk"])))
s = t.serialize(compact=inp["form"] != "json")
if inp["form"] == "lines":
    s = "\n".join(s[i:i + 40] for i in range(0, len(s), 40))
print(json.dumps({"jwe": s}))
)",
        json{{"jwk", pub},
             {"alg", alg},
             {"form", form},
             {"payload", R"({"user":"admin","password":"p\u001b]0;x\u0007w","gone":null})"}});
    return {200, json{{"id", "s1"}, {"name", "db"}, {"secret_jwe", sealed["jwe"]}}.dump()};
  });
  const std::vector<std::string> id = {"--resource-group", "ops", "--project", "web", "--id", "s1"};
  for (const char* f : {"compact", "lines", "json"}) {
    SCOPED_TRACE(f);
    form = f;
    Ran r = Run("reveal", id);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("KEY_NAME"));
    EXPECT_THAT(r.out, HasSubstr("admin"));
    // Control characters are shown as escapes, ESC as \x1b and BEL as \a. The raw string makes
    // these plain backslashes, and the check after it confirms that no real ESC was written.
    EXPECT_THAT(r.out, HasSubstr(R"(p\x1b]0;x\aw)"));
    EXPECT_THAT(r.out, Not(HasSubstr("\x1b")));
  }
  std::vector<std::string> one = id;
  // With --key only that one value is printed, without the KEY_NAME header. "admin" has 5
  // characters, so the line is 9 wide.
  one.insert(one.end(), {"--key", "user"});
  Ran r = Run("reveal", one);
  ASSERT_EQ(r.code, 0) << r.err;
  // One line, the value alone, padded as every table cell is: to its
  // column's widest cell plus four.
  EXPECT_EQ(r.out, "admin    \n");
  // Overwrites the last word, which is the value of --key. A key the secret does not have is
  // reported in words and is not a failure.
  one.back() = "nothing";
  r = Run("reveal", one);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "no secret found\n");

  // A key algorithm other than the one asked for is refused.
  form = "compact";
  // The secret is still properly sealed to the right key, so it could be opened; it is the check
  // of the algorithm that has to stop it, before anything is printed.
  alg = "RSA-OAEP";
  r = Run("reveal", id);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("error: "));
}

// Takes the writing commands one after another. Each step clears the recorded requests but keeps
// the earlier answers, so a step sets only the paths it needs to change, and moving a step can
// change what it is served.
TEST_F(SecretsCommandsTest, WritesSealValuesToTheVaultKeyAndReportEachItem) {
  REQUIRE_JWCRYPTO();
  const json key = VaultKey();
  // Takes a request body, opens its secret_jwe with the private half and parses the text inside,
  // which is a JSON object of the secret's keys and values.
  auto open = [&](const std::string& body) {
    return json::parse(vdktest::OpenWithJwcrypto(key["priv"], json::parse(body)["secret_jwe"]));
  };
  const std::vector<std::string> rp = {"--resource-group", "ops", "--project", "web"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = rp;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };

  // create: the folder app under /team/, the pairs sealed, the value in no log.
  vault_.Answers("POST " + std::string(kResolve), {{200, Resolved("f1", "app", {"team"})}});
  vault_.Answers("POST " + std::string(kP) + "/secrets", {{200, R"({"id":"s9","name":"db"})"}});
  // This path has no trailing slash, unlike the one in the list test, and must still be split into
  // "/team/" and "app".
  Ran r = Run("create", with({"--path", "/team/app", "--name", "db", "--key", "user", "--value",
                              "admin", "--key", "password", "--value", "hunter2-secret"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "\"db\" was successfully created\n");
  auto seen = vault_.Requests();
  // Relies on the lookup being sent before the vault key is fetched, as front() is the first
  // request of either kind.
  auto lookup = json::parse(seen.front().body);
  EXPECT_EQ(lookup["parent_folder_path"], "/team/");
  EXPECT_EQ(lookup["secret_folder_name"], "app");
  auto calls = vault_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Objects are compared by key, so the order in which the pairs were sealed does not matter.
  EXPECT_EQ(open(calls[0].body), (json{{"user", "admin"}, {"password", "hunter2-secret"}}));
  // The value is on the command line here, which makes a log of the arguments an easy place for it
  // to leak.
  EXPECT_THAT(Logs(), Not(HasSubstr("hunter2-secret")));
  EXPECT_THAT(r.err, Not(HasSubstr("hunter2-secret")));

  // create-folder: the name written as an ASCII literal.
  vault_.Clear();
  vault_.Answers("POST " + std::string(kP) + "/secret_folders", {{200, R"({"id":"f9"})"}});
  r = Run("create-folder", with({"--parent-folder-id", "f1", "--name", "we\"ird é"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "\"we\\\"ird \\u00e9\" was successfully created\n");
  // The parent's id goes out under "id" in the first request of the command.
  EXPECT_EQ(json::parse(vault_.Requests().front().body)["id"], "f1");

  // update-secret: the last of a repeated key wins; the resolved name.
  vault_.Clear();
  vault_.Answers("POST " + std::string(kResolve), {{200, Resolved("s1", "db")}});
  vault_.Answers("PUT " + kSecretPath, {{200, R"({"id":"s1","name":"db"})"}});
  // create refuses the same repeated key as a duplicate; update-secret accepts it and keeps the
  // later value.
  r = Run("update-secret",
          with({"--id", "s1", "--key", "k", "--value", "1", "--key", "k", "--value", "2"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Your changes to \"db\" were successfully saved\n");
  calls = vault_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "PUT");
  EXPECT_EQ(open(calls[0].body), (json{{"k", "2"}}));

  // update-secret-metadata: saved under the new name.
  vault_.Clear();
  vault_.Answers("PUT " + kSecretPath, {{200, R"({"id":"s1","name":"db2"})"}});
  // The lookup answer is still the one for s1 from the step before, because Clear() does not touch
  // the answers.
  r = Run("update-secret-metadata", with({"--id", "s1", "--new-name", "db2"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Your changes to \"db2\" were successfully saved\n");
  calls = vault_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  auto body = json::parse(calls[0].body);
  EXPECT_EQ(body["name"], "db2");
  // A rename must not touch the stored values, so no sealed value may be sent along.
  EXPECT_FALSE(body.contains("secret_jwe")) << calls[0].body;

  // update-folder-metadata: reported under the folder's former place.
  vault_.Clear();
  vault_.Answers("POST " + std::string(kResolve), {{200, Resolved("f1", "app", {"team"})}});
  vault_.Answers("PUT " + kFolder, {{200, R"({"id":"f1","name":"apps"})"}});
  r = Run("update-folder-metadata", with({"--id", "f1", "--new-name", "apps"}));
  ASSERT_EQ(r.code, 0) << r.err;
  // Here the old name is printed, although the folder is now called "apps"; renaming a secret, one
  // step earlier, printed the new one. The text is the parent "team" joined with the looked-up
  // name "app".
  EXPECT_EQ(r.out, "Your changes to \"team/app\" were successfully saved\n");

  // The deletes with --force ask nothing.
  vault_.Clear();
  vault_.Answers("POST " + std::string(kResolve), {{200, Resolved("s1", "db")}});
  vault_.Answers("DELETE " + kSecretPath, {{204, ""}});
  // The run has no terminal, so without --force there would be nobody to confirm the delete.
  r = Run("delete", with({"--id", "s1", "--force"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "\"db\" was successfully deleted\n");
  // The lookup must now give the folder in place of the secret. The requests are not cleared, so
  // both deletes can be checked in order at the end.
  vault_.Answers("POST " + std::string(kResolve), {{200, Resolved("f1", "app", {"team"})}});
  vault_.Answers("DELETE " + kFolder, {{204, ""}});
  r = Run("delete-folder", with({"--id", "f1", "--force"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "\"team/app\" was successfully deleted\n");
  calls = vault_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method + " " + calls[0].path, "DELETE " + kSecretPath);
  EXPECT_EQ(calls[1].method + " " + calls[1].path, "DELETE " + kFolder);
}

// Follows what happens after a 403: go on and try again, give up at once, or give up after a fixed
// number of tries.
TEST_F(SecretsCommandsTest, RefusalsAreSettledOrFailWithoutAWrite) {
  const std::vector<std::string> id = {"--resource-group", "ops", "--project", "web", "--id", "s1"};
  vault_.Answers("POST " + std::string(kResolve), {{200, Resolved("s1", "db")}});

  // One method whose conditions are all met: the call is made once more.
  vault_.Answers("GET " + kSecretPath,
                 {{403, Refusal(Method("mfa", true))}, {200, R"({"id":"s1","name":"db"})"}});
  // The refusal offers a method whose condition is met, so the program repeats the GET, and the
  // second answer in the queue lets it through.
  Ran r = Run("describe", id);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("db"));
  EXPECT_EQ(vault_.Calls().size(), 2u);

  struct Case {
    const char* name;
    std::string sub;
    std::vector<std::string> extra;
    std::string path;
    std::deque<Vault::Answer> answers;
    std::string message;
    // Calls other than the lookup. Without a method on offer there is no second try, so 1. In the
    // other case the single 403 keeps repeating: the first call and 5 further attempts make 6.
    size_t calls;
  } cases[] = {
      {"refused without methods",
       "delete",
       {"--force"},
       "DELETE " + kSecretPath,
       {{403, "{}"}},
       "access to \"db\" was refused and no access methods were offered",
       1},
      {"still refused",
       "delete",
       {"--force"},
       "DELETE " + kSecretPath,
       {{403, Refusal(Method("mfa", true))}},
       "access to \"db\" is still refused after 5 attempts",
       6},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    vault_.Clear();
    vault_.Answers(c.path, c.answers);
    std::vector<std::string> args = id;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    r = Run(c.sub, args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("error: " + c.message + "\n"));
    // Nothing on standard output, so a failed delete cannot be taken for the "successfully
    // deleted" message.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(vault_.Calls().size(), c.calls);
  }

  // A lookup that names no id sends nothing further.
  vault_.Clear();
  vault_.Answers("POST " + std::string(kResolve), {{200, Resolved("", "db")}});
  r = Run("delete", {"--resource-group", "ops", "--project", "web", "--path", "/team/app/",
                     "--name", "db", "--force"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("error: the service gave no secret id for "));
  // The lookup itself is not counted here. Had the program gone on with the empty id, its DELETE
  // would have been sent to a path ending in "/secrets/", which names no secret.
  EXPECT_TRUE(vault_.Calls().empty());
}

// With an enrolled account at a terminal: a delete answered no sends
// nothing, and a refusal that needs an access request files one and ends
// well.
TEST_F(SecretsCommandsTest, AtATerminalADeleteAsksAndAnAccessRequestIsFiled) {
  // Enrolling leaves the account under the test's home, where the terminal runs below find it. No
  // token is given, as these runs have to work from the enrolled account alone.
  Ran r = vdktest::RunVdk(
      {"enroll", "--url", account_.Base(), "--team", "acme"},
      {.home = home_.Path().string(),
       .vars = {{"SSL_CERT_FILE", https_.CACertFile().string()}, {"VDK_KEYRING", "system"}},
       .detached = true});
  ASSERT_EQ(r.code, 0) << r.err;
  vault_.Answers("POST " + std::string(kResolve), {{200, Resolved("s1", "db")}});
  const std::string id = "--resource-group ops --project web --id s1";

  auto [code, out] = AtTerminal("secrets delete " + id, "n\n");
  EXPECT_EQ(code, 1) << out;
  EXPECT_THAT(out, HasSubstr("Are you sure you want to delete this secret? [y/N]? "));
  EXPECT_THAT(out, HasSubstr("error: secret deletion canceled by user"));
  // Requests() and not Calls(): the question comes before the lookup, so a "no" means that the
  // service is not contacted about the secret at all.
  EXPECT_TRUE(vault_.Requests().empty());

  // --force=false must act as if the flag were absent. The answer is just a line end, which takes
  // the default, the capital N.
  std::tie(code, out) = AtTerminal("secrets delete --force=false " + id, "\n");
  EXPECT_EQ(code, 1) << out;
  EXPECT_THAT(out, HasSubstr("[y/N]? "));
  EXPECT_TRUE(vault_.Requests().empty());

  // The condition is not met, so trying again would be pointless and the program has to file a
  // request for access.
  vault_.Answers("GET " + kSecretPath, {{403, Refusal(Method("access_request", false))}});
  vault_.Answers("POST " + std::string(kTeam) + "/access_requests",
                 {{200, R"({"access_request_id":"ar-7"})"}});
  // Nothing is typed this time: with a single method on offer the request has to go out without an
  // answer from the user.
  std::tie(code, out) = AtTerminal("secrets describe " + id, "");
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("Sent access request. Request ID: ar-7"));
  auto calls = vault_.Calls();
  // The refused GET and the access request. The GET is not repeated after filing, since access has
  // yet to be granted, and the command still ends with code 0.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].method + " " + calls[1].path,
            "POST " + std::string(kTeam) + "/access_requests");
  // The request names the secret by the id from the lookup.
  EXPECT_EQ(json::parse(calls[1].body)["resource_id"], "s1");
}

}  // namespace
