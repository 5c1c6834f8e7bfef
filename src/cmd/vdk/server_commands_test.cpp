// resolve, select-uam, the listings and ssh-config through the real program
// against a fake service on loopback HTTPS, with the account seeded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>

#include "base64/base64.h"
#include "build_paths.h"
#include "cmd/vdk/server_commands_fixture.h"
#include "process/process.h"
#include "testing/pty_program.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vdktest::Ran;

// The path is built on VDK_TESTDATA, a directory fixed at build time, so the result does not
// depend on where the test is started.
std::string Golden(const std::string& name) {
  return vdktest::ReadFile(std::string(VDK_TESTDATA) + "/" + name);
}

// One server as the service would list it. The address takes the id without its first character,
// so "s2" gets 10.0.0.2. An id must therefore not be empty: substr(1) throws on an empty string.
nlohmann::json Server(std::string id, std::string host, std::string project, std::string team,
                      std::vector<std::string> services, bool managed = true) {
  return {{"id", id},
          {"hostname", host},
          {"project_name", project},
          {"team_name", team},
          {"os_type", "linux"},
          {"access_address", "10.0.0." + id.substr(1)},
          {"services", services},
          {"managed", managed},
          {"state", "ACTIVE"},
          {"registered_at", "2024-03-05T14:07:09Z"},
          {"last_seen", "2024-03-06T08:00:00Z"}};
}

// Returns a reference to one shared constant. A test that needs a variant copies it into its own
// json value and changes that, as the "admin" and access-request cases do.
const nlohmann::json& SSHMethod() {
  static const nlohmann::json m{{"identity", "root"},
                                {"access_credential", "ssh-certificate"},
                                {"short_text", "root (certificate)"},
                                {"server_id", "s1"},
                                {"rule_ids", {"r1"}},
                                {"resource_status", "available"}};
  return m;
}
// The counterpart with a managed credential on the same server s1. The tests use it to see whether
// a method is filtered by protocol.
const nlohmann::json& RDPMethod() {
  static const nlohmann::json m{{"identity", "Administrator"},
                                {"access_credential", "managed"},
                                {"short_text", "Administrator (RDP)"},
                                {"server_id", "s1"},
                                {"resource_status", "available"}};
  return m;
}

// The fake service's routes and a log of what was asked of them. The handlers capture this and run
// on the HTTP server's threads, so the object must stay in place while requests can arrive, and
// the log is kept under a lock.
class Service {
 public:
  explicit Service(httplib::Server& s) {
    // Answers with one result per asked name, in the order asked. What a name gets depends on the
    // name alone, so a test picks its case by the target it types.
    s.Post("/v1/resolve", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      nlohmann::json results = nlohmann::json::array();
      for (const auto& name : body.value("names", nlohmann::json::array())) {
        const std::string n = name.get<std::string>();
        nlohmann::json r{{"name", n}, {"servers", nlohmann::json::array()}};
        // These two names lead to the same managed server s1 and differ in the cache life set
        // below. "legacy" leads to an unmanaged one, and another name such as "nowhere" still gets
        // a result, with an empty server list.
        if (n == "web01" || n == "short") {
          r["servers"].push_back(Server("s1", n, "a", "acme", {"ssh"}));
          // Methods go out only to a caller that asks for them, so a plain resolve can be told
          // from a method selection by its answer.
          if (body.value("include_user_access_methods", false)) {
            r["user_access_methods"] = methods;
          }
        } else if (n == "legacy") {
          r["servers"].push_back(Server("s2", n, "a", "acme", {"ssh"}, false));
        }
        results.push_back(r);
      }
      // Looks for the quoted name in the raw body, so a single "short" among the names shortens
      // the life of the whole answer. The two values sit on either side of the limit: 300 seconds
      // is kept by the program, 299 is not.
      const bool brief = req.body.find("\"short\"") != std::string::npos;
      res.set_header("Cache-Control", brief ? "max-age=299" : "max-age=300");
      res.set_content(nlohmann::json{{"results", results}}.dump(), "application/json");
    });
    // The list follows no order of id, host name or project. It also has a host and a team with a
    // space in the name and a server without services, which the golden files then have to account
    // for.
    s.Get("/v1/teams/acme/servers", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      nlohmann::json list = nlohmann::json::array();
      if (!no_servers) {
        list = nlohmann::json::array({Server("s3", "z-web", "a", "acme", {"ssh", "rdp"}),
                                      Server("s1", "db 1", "b", "ops team", {"rdp", "ssh"}),
                                      Server("s2", "y-web", "a", "acme", {"ssh"}),
                                      Server("s4", "other", "b", "acme", {})});
      }
      // Labels go to s3 and s2 and leave the other two without any. The no_servers check matters
      // here: on an empty array list[0] and list[2] would grow it to three elements, and the
      // listing would no longer be empty.
      if (!no_servers && req.get_param_value("include_labels") == "true") {
        list[0]["labels"] = {{"env", "prod"}};
        list[2]["labels"] = {{"env", "dev"}, {"tier", "web"}};
      }
      res.set_content(nlohmann::json{{"list", list}}.dump(), "application/json");
    });
  }

  // Answers each request with the same id without looking at the body; a test sees that a request
  // was filed from the log. Like Projects, this has to be called before the server starts.
  void AccessRequests(httplib::Server& s) {
    s.Post("/v1/teams/acme/access_requests",
           [this](const httplib::Request& req, httplib::Response& res) {
             Record(req);
             res.set_content(R"({"access_request_id":"ar-9"})", "application/json");
           });
  }

  // Sends zeta/web, acme/db, zeta/api, which is sorted neither by team nor by name, so a sorted
  // table must be the program's own work.
  void Projects(httplib::Server& s) {
    s.Get("/v1/teams/acme/projects", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      // No group id is sent, which is why the expected table shows 0 in the NEXT_UNIX_GID column.
      auto p = [](std::string name, std::string team) {
        return nlohmann::json{{"name", name}, {"team", team}, {"next_unix_uid", 2000}};
      };
      res.set_content(
          nlohmann::json{{"list", {p("web", "zeta"), p("db", "acme"), p("api", "zeta")}}}.dump(),
          "application/json");
    });
  }

  // Counts the logged requests that start with prefix. Parameters come last in a log line, so a
  // method and path alone match whatever the parameters were; a longer path with the same
  // beginning would match too.
  size_t Count(std::string_view prefix) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& s : seen_) n += s.starts_with(prefix);
    return n;
  }
  // Returns a copy made under the lock, so the caller can index it freely while the server goes on
  // logging.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // What the resolve handler hands out as access methods. The lock does not cover it, so replace
  // it only while no program is running; the tests do so between runs.
  nlohmann::json methods = nlohmann::json::array({SSHMethod()});
  // Makes the server listing empty. A test sets it on its own thread and the handler reads it on a
  // server thread, hence the atomic.
  std::atomic<bool> no_servers{false};

 private:
  // Logs a request as method, path and then each parameter after a space, for example "GET
  // /v1/teams/acme/projects self=true". Tests match on this form, so a change here changes what
  // they must look for. The log is never cleared, so counts add up over all runs of a test.
  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    std::string line = req.method + " " + req.path;
    for (const auto& [k, v] : req.params) line += " " + k + "=" + v;
    seen_.push_back(line);
  }
  // Guards seen_, which server threads append to and the test thread reads.
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Joins the temporary home to the fake service. The base class owns the HTTPS server, so the
// server exists before service_ registers its routes and outlives it.
class ServerCommands : public vdktest::ServerCommandsTest {
 protected:
  // The order counts: the routes are in place before the server accepts requests, and Start sets
  // the port that Seed writes into the account's URL. Seeding is left to each test, since some
  // need no account or a different one.
  void SetUp() override {
    ServerCommandsTest::SetUp();
    service_.Projects(https_.Server());
    service_.AccessRequests(https_.Server());
    Start();
  }
  Service service_{https_.Server()};
};

TEST_F(ServerCommands, QuietResolveAnswersWithItsStatusAlone) {
  // No account.
  Ran r = Run({"resolve", "-q", "web01"});
  // The three statuses told apart in this test are 1 for no account or a failed resolution, 126
  // for an account without a usable login, and 0 for a resolved name.
  EXPECT_EQ(r.code, 1);
  // Joining both streams checks them at once: the sum is empty only when each of them is.
  EXPECT_EQ(r.out + r.err, "");
  // An account without a login, and one whose login has run out: nobody is
  // asked, no browser opens.
  Seed("");
  r = Run({"resolve", "-q", "web01"});
  EXPECT_EQ(r.code, 126);
  EXPECT_EQ(r.out + r.err, "");
  Seed("client-token", "2020-01-01T00:00:00Z");
  r = Run({"resolve", "-q", "web01"});
  EXPECT_EQ(r.code, 126);
  EXPECT_EQ(r.out + r.err, "");
  // The log covers every run so far, so zero here means that none of the three contacted the
  // service.
  EXPECT_EQ(service_.Seen().size(), 0u);
  // With a forwarding socket named, a login is at hand only when the peer
  // answers: one that is not there gives 126 too.
  Seed();
  // Run adds its defaults with emplace, which keeps an entry that is already there, so variables
  // passed here win over them.
  r = Run({"resolve", "-q", "web01"}, {{"VDK_AUTH_SOCK", (home_.Path() / "no.sock").string()}});
  EXPECT_EQ(r.code, 126);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(service_.Seen().size(), 0u);

  // The same account without the socket variable now resolves, which shows that the 126 before
  // came from the socket and not from the login.
  r = Run({"resolve", "-q", "web01"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(service_.Count("POST /v1/resolve"), 1u);
  // Stored for the cache's life: the repeat asks nobody.
  r = Run({"resolve", "-q", "web01"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(service_.Count("POST /v1/resolve"), 1u);
  // Failures after the streams are closed stay silent too.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"resolve", "-q", "nowhere"}, {"resolve", "-q", "a", "b"}}) {
    // "nowhere" gets a result with no servers, so this covers an answer that resolves nothing as
    // well as a wrong number of arguments.
    r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out + r.err, "");
  }
}

TEST_F(ServerCommands, ResolvePrintsManagedServersAndCachesOnlyLongLivedAnswers) {
  Seed();
  Ran r = Run({"resolve", "web01"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The last-seen time is a fixed date while the clock moves on, so the age can only be matched as
  // a pattern. The pattern has to cover the whole output, blank line included.
  EXPECT_THAT(r.out,
              ::testing::MatchesRegex("\tName: \t\"web01\"\n\t\tId: \t\t\"s1\"\n\t\tProject: "
                                      "\t\"a\"\n\t\tLastSeen: \t[0-9hms]+ ago\n\n"));
  // Only unmanaged servers: nothing printed, nothing stored.
  r = Run({"resolve", "legacy"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: Could not resolve: legacy\n");
  r = Run({"resolve", "legacy"});
  // One request for web01 and one for each of the two legacy runs make three; a stored failure
  // would have left it at two.
  EXPECT_EQ(service_.Count("POST /v1/resolve"), 3u);
  // 299 seconds are not enough to be kept.
  for (int i = 0; i < 2; ++i) {
    r = Run({"resolve", "short"});
    EXPECT_EQ(r.code, 0) << r.err;
  }
  // Three so far plus one for each run of "short" make five. Had the answer been kept, the second
  // run would have added none.
  EXPECT_EQ(service_.Count("POST /v1/resolve"), 5u);
  // Synthetic hops and account parts never reach the service.
  r = Run({"resolve", "VARDEKO-SYNTHESIZED-HOP-1"});
  EXPECT_EQ(r.err, "error: Skipping resolution for synthetic hop: VARDEKO-SYNTHESIZED-HOP-1\n");
  r = Run({"resolve", "alice@web01"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: set account flag: no such flag -account\n");
  // Still five, so neither the synthetic hop nor the name with an account part led to a request.
  EXPECT_EQ(service_.Count("POST /v1/resolve"), 5u);
}

TEST_F(ServerCommands, SelectedMethodPrintsAsJSONAndAsTheFlagValue) {
  Seed();
  service_.methods = nlohmann::json::array({SSHMethod(), RDPMethod()});
  // Each run asks the service, so both print the method as it answered.
  const std::map<std::string, std::optional<std::string>> fresh{{"VDK_SKIP_RESOLVE_CACHE", "1"}};
  // Two methods are on offer, yet no choice is needed: without --protocol the RDP one is not
  // counted, which leaves the root method.
  Ran plain = Run({"select-uam", "web01"}, fresh);
  ASSERT_EQ(plain.code, 0) << plain.err;
  auto method = nlohmann::json::parse(plain.out);
  EXPECT_EQ(method["identity"], "root");
  // The fake's JSON has its keys sorted, with access_credential first. Starting with identity
  // therefore shows that the program writes its own field order, indented by two spaces.
  EXPECT_THAT(plain.out, ::testing::StartsWith("{\n  \"identity\": \"root\",\n"));

  Ran b64 = Run({"select-uam", "--base64", "web01"}, fresh);
  ASSERT_EQ(b64.code, 0) << b64.err;
  ASSERT_FALSE(b64.out.empty());
  EXPECT_EQ(b64.out.back(), '\n');
  // The final newline is not part of the base64 text and is cut off before decoding. The check for
  // empty output above has to come first, as back() and size() - 1 need at least one character.
  auto decoded = base64::DecodeStd(b64.out.substr(0, b64.out.size() - 1));
  ASSERT_TRUE(decoded) << b64.out;
  // Compared as parsed values, so differences in spacing or key order between the two forms do not
  // matter.
  EXPECT_EQ(nlohmann::json::parse(*decoded), method);

  // With --list the output is a plain JSON array even though --base64 is given too, and --protocol
  // rdp leaves one of the two methods in it.
  Ran list = Run({"select-uam", "--list", "--base64", "--protocol", "rdp", "web01"}, fresh);
  ASSERT_EQ(list.code, 0) << list.err;
  auto all = nlohmann::json::parse(list.out);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["identity"], "Administrator");

  // The protocol name is case-sensitive: "RDP" is refused although "rdp" was accepted just above.
  Ran bad = Run({"select-uam", "--protocol", "RDP", "web01"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "error: invalid --protocol \"RDP\": must be one of ssh, rdp\n");
  EXPECT_EQ(bad.out, "");

  // With the RDP method alone on offer and no --protocol given, nothing is left to list, and that
  // is an error rather than an empty array.
  service_.methods = nlohmann::json::array({RDPMethod()});
  Ran none = Run({"select-uam", "--list", "short"}, fresh);
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "error: no user access methods available for the target\n");

  // Two to choose from and no terminal: the failure says how to name one.
  nlohmann::json sudo = SSHMethod();
  // The copy differs from the first method in identity and display text, so two ssh methods remain
  // and neither can be picked automatically.
  sudo["identity"] = "admin";
  sudo["short_text"] = "admin (sudo)";
  service_.methods = nlohmann::json::array({SSHMethod(), sudo});
  Ran two = Run({"select-uam", "web01"}, fresh);
  EXPECT_EQ(two.code, 1);
  EXPECT_EQ(two.out, "");
  // The start and the end of the message are checked separately; what stands between them is left
  // open.
  EXPECT_THAT(two.err, ::testing::HasSubstr("cannot auto-select user access method, 2 found: "
                                            "non-interactive mode\n"));
  EXPECT_THAT(two.err, ::testing::EndsWith(
                           "\nwithout a terminal to choose at, name the access method: --sudo "
                           "<sudo display name>, or --uam with what `vdk select-uam --base64 "
                           "<target>` prints at a terminal\n"));
}

// A method behind an access request, chosen at a terminal: the request is
// filed, and the command ends with 1 having printed nothing.
TEST_F(ServerCommands, SelectionWaitingOnAnAccessRequestPrintsNothing) {
  Seed();
  nlohmann::json gated = SSHMethod();
  // The condition is reported as not met, so the method is offered but cannot be used until access
  // has been requested.
  gated["conditionals"] =
      nlohmann::json::array({nlohmann::json{{"type", "access_request"},
                                            {"condition_is_met", false},
                                            {"access_request_type_id", "art-1"}}});
  service_.methods = nlohmann::json::array({gated});
  // This run does not go through Run, which works without a terminal, so the environment is set up
  // here again. The unset variables keep the runner's own team, account and debug settings out of
  // the test. Nothing is typed, as there is just one method.
  vdktest::PtyProgram run(VDK_BINARY, {"select-uam", "web01"},
                          vdktest::PtyOptions()
                              .Set("HOME=" + home_.Path().string())
                              .Set("SSL_CERT_FILE=" + https_.CACertFile().string())
                              .Set("VDK_KEYRING=system")
                              .Set("VDK_NO_BROWSER=true")
                              .Unset("VDK_TEAM")
                              .Unset("VDK_ACCOUNT")
                              .Unset("VDK_DEBUG"));
  ASSERT_TRUE(run.Wait());
  // The exit status on the next line has a meaning only if the program exited by itself and was
  // not ended by a signal.
  EXPECT_TRUE(WIFEXITED(run.Status()));
  EXPECT_EQ(WEXITSTATUS(run.Status()), 1) << run.Output() << run.Transcript();
  EXPECT_EQ(run.Output(), "");
  EXPECT_EQ(service_.Count("POST /v1/teams/acme/access_requests"), 1u) << run.Transcript();
}

TEST_F(ServerCommands, ServerListingsMatchTheirGoldenFiles) {
  Seed();
  // Each row is one run and so one logged request. The order of the rows fixes which entries of
  // the log are checked further down.
  for (const auto& [args, golden] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"list-servers"}, "list_servers.default.golden"},
           {{"list-servers", "-o", "json"}, "list_servers.json.golden"},
           {{"list-servers", "-o", "describe"}, "list_servers.describe.golden"},
       }) {
    Ran r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, Golden(golden)) << golden;
  }
  // Labels are asked for only when a column in effect shows them; an
  // unknown format fails after the request.
  Ran r = Run({"list-servers", "-o", "json", "--columns", "hostname"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run({"list-servers", "-o", "yaml"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: unknown output format: yaml\n");
  auto seen = service_.Seen();
  // Three golden runs, the one with --columns and the one with the unknown format. This must stop
  // the test on failure, because the lines below index the entries.
  ASSERT_EQ(seen.size(), 5u);
  // In run order: the default table asks for no labels, json and describe do, json cut down to the
  // hostname column does not, and the unknown format does.
  EXPECT_THAT(seen[0], ::testing::Not(HasSubstr("include_labels")));
  EXPECT_THAT(seen[1], HasSubstr("include_labels=true"));
  EXPECT_THAT(seen[2], HasSubstr("include_labels=true"));
  EXPECT_THAT(seen[3], ::testing::Not(HasSubstr("include_labels")));
  EXPECT_THAT(seen[4], HasSubstr("include_labels=true"));

  // The rJSON document replaces a longer file whole.
  const fs::path out = home_.Path() / "servers.json";
  // The old content is far longer than the listing, so a write that did not drop it would leave a
  // tail of x characters and fail the comparison below.
  vdktest::WriteFile(out, std::string(10000, 'x'), 0640);
  r = Run({"list-servers-rjson", "-f", out.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::string want = Golden("list_servers.rjson.golden");
  const std::string port = std::to_string(https_.Port());
  // The golden file holds PORT where the server's port belongs, since that is known only at run
  // time. Each pass replaces one four-letter placeholder, and the loop ends because the digits put
  // in never form a new one.
  for (size_t at; (at = want.find("PORT")) != std::string::npos;) want.replace(at, 4, port);
  EXPECT_EQ(vdktest::ReadFile(out), want);
  // With the old file gone, the next run has to create it, so the permissions checked below are
  // those of a new file and not the 0640 set above.
  fs::remove(out);
  r = Run({"list-servers-rjson", "-f", out.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~0u);
}

TEST_F(ServerCommands, AnEmptyServerListingPrintsNullAsJSONAndTheMessageAsATable) {
  Seed();
  service_.no_servers = true;
  Ran r = Run({"list-servers", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // An empty listing is the JSON value null, not an empty array; scripts that read this output see
  // that difference.
  EXPECT_EQ(r.out, "null\n");
  r = Run({"list-servers"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "no servers found\n");
}

TEST_F(ServerCommands, ProjectsListByTeamThenNameAndOnlyTheUsersOwnByDefault) {
  Seed();
  Ran r = Run({"list-projects"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Sorted by team first: db of acme comes before api and web of zeta, although api is the first
  // name in the alphabet.
  EXPECT_EQ(r.out,
            "NAME    TEAM    NEXT_UNIX_UID    NEXT_UNIX_GID    \n"
            "db      acme    2000             0                \n"
            "api     zeta    2000             0                \n"
            "web     zeta    2000             0                \n");
  // An empty selector is not the same as none: it takes away the default restriction to the user's
  // own projects, as the logged parameters below show.
  r = Run({"list-projects", "--selector", ""});
  ASSERT_EQ(r.code, 0) << r.err;
  auto seen = service_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  // The leading space belongs to the log format and ties the match to the start of a parameter
  // name.
  EXPECT_THAT(seen[0], HasSubstr(" self=true"));
  EXPECT_THAT(seen[1], ::testing::Not(HasSubstr("self=")));
  r = Run({"list-projects", "-l", "nope=1"});
  EXPECT_EQ(r.err, "error: selector: 'nope' is not a known key\n");
  // The count has not moved, so the unknown key was refused before a request was sent.
  EXPECT_EQ(service_.Seen().size(), 2u);
}

TEST_F(ServerCommands, BadSelectorsFailBeforeAnyRequest) {
  // The account has a valid login, so these failures can come only from the arguments.
  Seed();
  // The cases cover an unknown key, an unknown key with a dotted part, of which the message names
  // just the part before the dot, a flag and a selector that set the same thing, and a stray
  // argument.
  for (const auto& [args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"list-servers", "-l", "bogus=1"}, "selector: 'bogus' is not a known key"},
           {{"list-servers-rjson", "-l", "bogus.x=1", "-f", "/nonexistent/x"},
            "selector: 'bogus' is not a known key"},
           {{"list-servers", "-p", "a", "-l", "project_name=b"},
            "conflicting flag 'project' and selector 'project_name'"},
           {{"list-servers", "x"}, "list-servers does not take arguments"},
       }) {
    Ran r = Run(args);
    EXPECT_EQ(r.code, 1) << args.back();
    EXPECT_EQ(r.err, "error: " + err + "\n");
  }
  EXPECT_TRUE(service_.Seen().empty());
}

TEST_F(ServerCommands, SSHConfigPrintsTheBlockAndSSHTakesIt) {
  // No account is seeded, so the block can be printed before anyone has enrolled. The extra
  // argument is accepted and does not show up in the output.
  Ran r = Run({"ssh-config", "--team", "ops", "--via", "jump1", "ignored"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The block names the program by its resolved path, so the expected text needs the same form in
  // case the build path goes through a symbolic link.
  const std::string exe = fs::canonical(VDK_BINARY).string();
  // --team goes to both commands, but --via only to proxycommand, as resolving does not use it.
  // The known-hosts path holds a space, in "Application Support", and so has to be quoted.
  EXPECT_EQ(r.out,
            "# To use Vardeko proxycommand, add this configuration block to your "
            "$HOME/.ssh/config\n"
            "Match exec \"" +
                exe + " resolve -q --team ops %h\"\n    ProxyCommand \"" + exe +
                "\" proxycommand --team ops --via jump1 %h\n    UserKnownHostsFile \"" +
                (Data() / "proxycommand_known_hosts").string() + "\"\n\n");

  const fs::path cfg = home_.Path() / "ssh_config";
  vdktest::WriteFile(cfg, r.out);
  process::Command g;
  g.name = "/usr/bin/ssh";
  // With -G ssh evaluates the configuration, including Match lines, prints the result and exits
  // without connecting, so web01 does not have to exist.
  g.args = {"-G", "-F", cfg.string(), "web01"};
  // The Match line runs `vdk resolve -q`: in the test's home, never the
  // runner's.
  g.SetEnv("HOME", home_.Path().string());
  g.SetEnv("VDK_KEYRING", "system");
  g.stdout_sink = process::Sink::Capture();
  g.stderr_sink = process::Sink::Capture();
  auto got = process::Run({}, g);
  ASSERT_TRUE(got) << got.error().Message();

  r = Run({"ssh-config", "--cygwin"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: --cygwin is only supported on Windows\n");
}

}  // namespace
