// Enrolment and the account commands, run through the real program without
// a terminal (and once at one) against a fake service on loopback, with a
// stub in place of the browser opener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base64/base64.h"
#include "browser/browser.h"
#include "cmd/vdk/run_vdk.h"
#include "rootcerts/rootcerts.h"
#include "testing/connect_proxy.h"
#include "testing/fake_service.h"
#include "testing/files.h"
#include "testing/https_test_server.h"
#include "testing/run_tool.h"
#include "testing/stub_executable.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "testing/zip_entries.h"
#include "utils/url.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using vdktest::Ran;

constexpr std::string_view kSecret = vdktest::kFleetSecret;
using Service = vdktest::FakeService;

class AccountCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Data());
    vdktest::WriteFile(Data() / "vdk.conf",
                       "section network {\n  tls_use_bundled_cas = false\n}\n");
  }

  Ran Run(std::vector<std::string> args,
          std::map<std::string, std::optional<std::string>> vars = {}) {
    vars.emplace("SSL_CERT_FILE", https_.CACertFile().string());
    vars.emplace("VDK_KEYRING", "system");
    return vdktest::RunVdk(args, {.home = home_.Path().string(), .vars = vars, .detached = true});
  }
  void Start() { ASSERT_NO_FATAL_FAILURE(service_.Start()); }
  // Both ways of enrolling into the service fail, each with an error whose
  // text ends in ending.
  void ExpectEnrolmentsFail(const std::string& ending) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"enroll", "--url", service_.Base(), "--team", "acme"},
             {"fleet", "enroll", "--token", Token("fleet", service_.Base())}}) {
      Ran r = Run(args);
      EXPECT_EQ(r.code, 1) << args[0];
      EXPECT_THAT(r.err, ::testing::StartsWith("error: ")) << r.err;
      EXPECT_THAT(r.err, ::testing::EndsWith(ending)) << r.err;
    }
  }

  fs::path Data() const { return home_.Path() / "Library" / "Application Support" / "Vardeko"; }
  fs::path StateFile() const { return Data() / "state.json"; }
  std::string StateBytes() const { return vdktest::ReadFile(StateFile()); }
  nlohmann::json State() const { return nlohmann::json::parse(StateBytes()); }
  std::string Logs() const { return vdktest::VdkLogs(home_.Path()); }
  std::string Token(const std::string& team, const std::string& url) const {
    const std::string inner =
        base64::EncodeURLPadded(nlohmann::json{{"s", kSecret}, {"t", team}}.dump());
    return base64::EncodeURLPadded(nlohmann::json{{"u", url}, {"s", inner}, {"x", 1}}.dump());
  }

  vdktest::TempDir home_;
  vdktest::StubPath stubs_;
  vdktest::StubExecutable& opener_ =
      stubs_.Add(std::string(browser::kOpenerProgram), vdktest::CannedStub());
  Service service_;
  vdktest::HttpsTestServer& https_ = service_.Https();
};

TEST_F(AccountCommandsTest, EnrolmentAndAccountCommandsAgainstTheService) {
  Start();
  const std::string url = service_.Base();

  // Browser enrolment: the stub opener gets the approval page.
  Ran r = Run({"enroll", "--url", url, "--team", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Enrolled Device: user=\"ann\" team=\"acme\"\n");
  EXPECT_EQ(r.err, "Waiting on browser...\nBrowser enrollment completed successfully.\n");
  auto opened = opener_.WaitForCalls(1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].back(), url + "/enroll/E1");
  struct stat sb {};
  ASSERT_EQ(stat(StateFile().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  EXPECT_THAT(StateBytes(), Not(HasSubstr("device-E1")));
  ASSERT_EQ(State()["teams"].size(), 1u);
  const std::string acme_id = State()["teams"][0]["id"];
  EXPECT_EQ(State()["teams"][0]["url"], service_.Instance());

  // A service that names another host for the token is refused.
  const std::string before = StateBytes();
  service_.foreign_token_url = true;
  r = Run({"enroll", "--url", url, "--team", "other"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(
      r.err, HasSubstr("error: the token URL (https://localhost:" +
                       std::to_string(service_.Port()) + ") does not match the client URL (" + url +
                       "). This could be because of a malicious host (MITM attack) or "
                       "misconfiguration\n"));
  EXPECT_EQ(StateBytes(), before);
  service_.foreign_token_url = false;

  // A re-enrolment (answered yes without a terminal) whose approval fails
  // keeps the working account.
  service_.refuse_enrolment = true;
  r = Run({"enroll", "--url", url, "--team", "acme"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("enrollment refused"));
  EXPECT_EQ(StateBytes(), before);
  service_.refuse_enrolment = false;

  // Token enrolment from a file, which is gone afterwards.
  const fs::path token_file = home_.Path() / "token";
  vdktest::WriteFile(token_file, "  " + Token("fleet", service_.Instance()) + "\n");
  r = Run({"fleet", "enroll", "--token-file", token_file.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Enrolled Userless Device: team=\"fleet\"\n");
  EXPECT_FALSE(fs::exists(token_file));
  EXPECT_EQ(State()["teams"].size(), 2u);
  EXPECT_EQ(State()["teams"][1].value("user", ""), "");
  EXPECT_THAT(StateBytes(), Not(HasSubstr("device-fleet")));

  // Again on the command line (beating a file given too): skipped. Then a
  // new team with debug logging; the secret reaches no log.
  vdktest::WriteFile(token_file, "not a token");
  r = Run({"fleet", "enroll", "--token", Token("fleet", url), "--token-file", token_file.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "The device is already enrolled in team \"fleet\", skipping enrollment\n");
  EXPECT_TRUE(fs::exists(token_file));
  const auto default_before = State()["default_team"];
  r = Run({"fleet", "enroll", "--default=false", "--token", Token("fleet2", url)},
          {{"VDK_DEBUG", "1"}, {"VEMO_DEBUG", "http.request"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Enrolled Userless Device: team=\"fleet2\"\n");
  EXPECT_THAT(r.err, HasSubstr("/v1/unbound_client_enrollment"));  // the request dump
  EXPECT_EQ(State()["default_team"], default_before);
  EXPECT_THAT(Logs(), HasSubstr(R"("--token", "[REDACTED]")"));
  EXPECT_THAT(Logs() + r.err, Not(HasSubstr(kSecret)));
  EXPECT_EQ(State()["teams"].size(), 3u);

  r = Run({"use", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(State()["default_team"], acme_id);

  r = Run({"list-teams", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto rows = nlohmann::json::parse(r.out);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (nlohmann::json{{"team", "acme"},
                                     {"url", service_.Instance()},
                                     {"id", acme_id},
                                     {"username", "ann"},
                                     {"status", "(default) Never used"}}));
  EXPECT_EQ(rows[1]["status"], "Never used");
  // Keys in the row's declared order, as scripts reading the text expect.
  EXPECT_LT(r.out.find("\"team\""), r.out.find("\"url\""));
  EXPECT_LT(r.out.find("\"url\""), r.out.find("\"id\""));
  EXPECT_LT(r.out.find("\"id\""), r.out.find("\"username\""));
  EXPECT_LT(r.out.find("\"username\""), r.out.find("\"status\""));
  r = Run({"list-teams", "-l", "bogus=1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: selector: 'bogus' is not a known key\n");
  r = Run({"list-teams", "-l", "team=nobody"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "no teams found\n");

  // Login: the device token is refreshed, then one browser login; a second
  // login finds the session valid.
  r = Run({"login", "--team", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::MatchesRegex("Session expires in [0-9]+h[0-9]+m0s\n"));
  EXPECT_THAT(r.err, HasSubstr("Browser step completed successfully.\n"));
  EXPECT_EQ(service_.Count("POST /v1/refresh_client_token"), 1u);
  EXPECT_EQ(service_.Count("POST /v1/client_logins "), 1u);
  r = Run({"login", "--team", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(service_.Count("POST /v1/client_logins "), 1u);
  EXPECT_THAT(StateBytes(), Not(HasSubstr("client-L1")));
  EXPECT_THAT(Run({"list-teams"}).out, HasSubstr("(default) Valid for "));

  r = Run({"logout", "--team", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(nlohmann::json::parse(Run({"list-teams", "-o", "json"}).out)[0]["status"],
            "(default) Never used");

  const size_t opened_before = opener_.Calls().size();
  r = Run({"dash"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Waiting on browser...\n");
  // The opener is started and not waited for: it may record after vdk ends.
  opened = opener_.WaitForCalls(opened_before + 1);
  ASSERT_EQ(opened.size(), opened_before + 1);
  EXPECT_EQ(opened.back().back(), url + "/t/acme");
  // Without a browser the page is shown, and the command still succeeds.
  r = Run({"dash"}, {{"VDK_NO_BROWSER", "true"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("to visit the dashboard:\n\n    " + url + "/t/acme\n"));

  // Unenrolment of the current account: it signs in again for the call.
  r = Run({"unenroll", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Unenrolled Device: user=\"ann\" team=\"acme\" instance=\"" +
                       service_.Instance() + "\"\n");
  EXPECT_EQ(service_.Count("POST /v1/teams/acme/client_unenroll Bearer client-L2"), 1u);
  EXPECT_EQ(State()["teams"].size(), 2u);

  r = Run({"unenroll", "--all", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::EndsWith("Unenrolled all accounts from this client.\n"));
  // Each account's call carries its own login.
  EXPECT_EQ(service_.Count("POST /v1/teams/fleet/client_unenroll Bearer client-L3"), 1u);
  EXPECT_EQ(service_.Count("POST /v1/teams/fleet2/client_unenroll Bearer client-L4"), 1u);
  EXPECT_TRUE(State()["teams"].empty());
  EXPECT_TRUE(State()["default_team"].is_null() || State()["default_team"] == "");

  r = Run({"device-info"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto facts = nlohmann::json::parse(r.out);
  EXPECT_TRUE(facts.is_object());
  EXPECT_EQ(r.out.substr(0, 4), "{\n  ");

  r = Run({"version"});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::StartsWith("Version: "));
  EXPECT_THAT(r.err, HasSubstr("\nBuild Info:\n\tcompiler="));
  EXPECT_THAT(r.err, HasSubstr("\tos=linux\n"));
  EXPECT_THAT(r.err,
              HasSubstr("Runtime Info:\n\tLOGDIR=" +
                        (home_.Path() / "Library" / "Logs" / "Vardeko" / "vdk").string() + "\n"));
}

// The resolver's cache answers for a login at hand only: outside the quiet
// check, a login that has run out is renewed first (the browser login of
// any command), and the name is still answered from the cache; the quiet
// check never starts one.
TEST_F(AccountCommandsTest, ResolveRenewsALoginThatRanOutBeforeItsCacheAnswers) {
  service_.AddHost({.name = "web01", .id = "s1", .hostname = "web01"});
  Start();
  ASSERT_EQ(Run({"enroll", "--url", service_.Base(), "--team", "acme"}).code, 0);
  Ran r = Run({"resolve", "web01"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(service_.Count("POST /v1/client_logins "), 1u);
  EXPECT_EQ(service_.Count("POST /v1/resolve"), 1u);

  auto state = nlohmann::ordered_json::parse(StateBytes());
  state["teams"][0]["client_token_expires"] = "2020-01-01T00:00:00Z";
  vdktest::WriteFile(StateFile(), state.dump(4));
  r = Run({"resolve", "-q", "web01"});
  EXPECT_EQ(r.code, 126);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(service_.Count("POST /v1/client_logins "), 1u);

  r = Run({"resolve", "web01"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"s1\""));
  EXPECT_THAT(r.err, HasSubstr("Browser step completed successfully.\n"));
  EXPECT_EQ(service_.Count("POST /v1/client_logins "), 2u);
  EXPECT_EQ(service_.Count("POST /v1/resolve"), 1u);
}

// A pasted instance URL may end in a slash or hold doubled ones: each form
// is the one instance it names, kept as one account, and no request path
// the service sees holds "//".
TEST_F(AccountCommandsTest, EveryFormOfAnInstanceURLIsThatOneInstance) {
  Start();
  const std::string base = service_.Base();
  for (const std::string& url : {base + "/", base + "//", base + "/v1/", base + "//v1//"}) {
    SCOPED_TRACE(url);
    Ran r = Run({"enroll", "--force", "--url", url, "--team", "acme"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(State()["teams"].size(), 1u);
    EXPECT_EQ(State()["teams"][0]["url"], service_.Instance());
  }
  // A token's URL likewise: the second form finds the account the first
  // one made.
  ASSERT_EQ(Run({"fleet", "enroll", "--token", Token("fleet", base + "//")}).code, 0);
  Ran again = Run({"fleet", "enroll", "--token", Token("fleet", base + "/v1/")});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "The device is already enrolled in team \"fleet\", skipping enrollment\n");
  Ran login = Run({"login", "--team", "acme"});
  ASSERT_EQ(login.code, 0) << login.err;

  EXPECT_EQ(service_.Count("POST /v1/client_enrollment "), 4u);
  EXPECT_EQ(service_.Count("POST /v1/unbound_client_enrollment "), 1u);
  for (const vdktest::Seen& s : service_.Requests()) {
    EXPECT_EQ(s.target.find("//"), std::string::npos) << s.method << " " << s.target;
  }
}

// The fake service's certificate comes from a CA of its own, as a private
// CA's would: the built-in roots refuse it, and the enrolment's and the
// login's failures keep their text and say, on a line of their own, which
// setting trusts the system's roots instead.
TEST_F(AccountCommandsTest, AServiceTheBuiltInRootsRefuseIsAnErrorThatNamesTheSetting) {
  Start();
  const std::string hint = std::string(
      "\nthe built-in roots do not trust this service; for a certificate from a private CA, "
      "trust the system's roots (or SSL_CERT_FILE, SSL_CERT_DIR) instead: vdk config "
      "network.tls_use_bundled_cas false\n");
  const std::string conf = vdktest::ReadFile(Data() / "vdk.conf");
  fs::remove(Data() / "vdk.conf");
  ExpectEnrolmentsFail("SSL certificate problem: unable to get local issuer certificate" + hint);
  EXPECT_FALSE(fs::exists(StateFile()));

  // With the setting, the system's roots (SSL_CERT_FILE here) trust it.
  ASSERT_EQ(Run({"config", "network.tls_use_bundled_cas", "false"}).code, 0);
  ASSERT_EQ(Run({"enroll", "--url", service_.Base(), "--team", "acme"}).code, 0);
  // A login against the built-in roots again.
  vdktest::WriteFile(Data() / "vdk.conf", "");
  Ran login = Run({"login"});
  EXPECT_EQ(login.code, 1);
  EXPECT_THAT(login.err, HasSubstr("SSL certificate problem")) << login.err;
  EXPECT_THAT(login.err, ::testing::EndsWith(hint)) << login.err;
  // Refused by the system's roots, it is not the built-in roots' doing:
  // the failure names the roots it read (SSL_CERT_DIR's folders among
  // them), and why SSL_CERT_FILE's file or a folder could not be read.
  vdktest::WriteFile(Data() / "vdk.conf", conf);
  vdktest::TestCA other;
  const fs::path other_file = home_.Path() / "other-ca.pem";
  vdktest::WriteFile(other_file, other.CertPEM());
  const std::string missing = (home_.Path() / "missing.pem").string();
  const std::string folder = home_.Path().string();
  // Folders of certificates as openssl rehash leaves them, and one it never
  // saw.
  const auto certs_folder = [&](const std::string& name, const vdktest::TestCA* ca, bool hashed) {
    const fs::path dir = home_.Path() / name;
    fs::create_directories(dir);
    if (ca != nullptr) vdktest::WriteFile(dir / "ca.pem", ca->CertPEM());
    if (hashed) vdktest::RunTool({"openssl", "rehash", dir.string()});
    return dir.string();
  };
  const std::string service_dir = certs_folder("service-certs", &https_.CA(), true);
  const std::string other_dir = certs_folder("other-certs", &other, true);
  const std::string unhashed_dir = certs_folder("unhashed-certs", &https_.CA(), false);
  const std::string store = "the roots of the system store " + rootcerts::SystemStoreFile();
  const std::string advice =
      " do not trust this service; for a certificate from a private CA, name a file that holds "
      "it in SSL_CERT_FILE (or a folder of it, hashed by openssl rehash, in SSL_CERT_DIR) in "
      "the environment of every later run (the printed ssh block's included), or add it to the "
      "system store\n";
  struct Case {
    std::optional<std::string> cert_file, cert_dir;
    std::string hint;  // empty: the login succeeds
  } const cases[] = {
      {other_file.string(),
       {},
       "\nthe roots of " + other_file.string() + " (SSL_CERT_FILE)" + advice},
      {std::nullopt, {}, "\n" + store + advice},
      {missing,
       {},
       "\n" + store + " (SSL_CERT_FILE names " + missing + ", which cannot be used: open " +
           missing + ": no such file or directory)" + advice},
      {folder, {}, "\n" + store + " (SSL_CERT_FILE names " + folder + ", which cannot be used: "},
      {"/dev/null",
       {},
       "\n" + store +
           " (SSL_CERT_FILE names /dev/null, which cannot be used: /dev/null holds no "
           "certificate)" +
           advice},
      {std::nullopt, other_dir, "\n" + store + " and of " + other_dir + " (SSL_CERT_DIR)" + advice},
      {std::nullopt, unhashed_dir + "::" + missing,
       "\n" + store + " (SSL_CERT_DIR names " + unhashed_dir +
           ", which cannot be used: no certificate under a hashed name (run openssl rehash on "
           "it)) (SSL_CERT_DIR names " +
           missing + ", which cannot be used: open " + missing + ": no such file or directory)" +
           advice},
      // Last: a login that succeeds leaves a token the next ones use
      // without asking the service.
      {other_file.string(), service_dir, ""},
      {std::nullopt, other_dir + ":" + service_dir, ""},
      {std::nullopt, service_dir, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert_file.value_or("SSL_CERT_FILE unset") + ", " +
                 c.cert_dir.value_or("SSL_CERT_DIR unset"));
    Ran by_system = Run({"login"}, {{"SSL_CERT_FILE", c.cert_file}, {"SSL_CERT_DIR", c.cert_dir}});
    if (c.hint.empty()) {
      EXPECT_EQ(by_system.code, 0) << by_system.err;
      continue;
    }
    EXPECT_EQ(by_system.code, 1);
    EXPECT_THAT(by_system.err, Not(HasSubstr("vdk config"))) << by_system.err;
    EXPECT_THAT(by_system.err, HasSubstr("SSL certificate problem: unable to get local issuer "
                                         "certificate" +
                                         c.hint))
        << by_system.err;
    EXPECT_THAT(by_system.err, ::testing::EndsWith(advice)) << by_system.err;
  }
}

TEST_F(AccountCommandsTest, BadInputFailsClearlyAndChangesNothing) {
  Start();
  ASSERT_EQ(Run({"fleet", "enroll", "--token", Token("fleet", service_.Base())}).code, 0);
  const std::string before = StateBytes();
  // A token whose text ends in padding, taken off.
  std::string unpadded;
  for (std::string team = "x"; unpadded.find('=') == std::string::npos; team += "x") {
    unpadded = Token(team, service_.Base());
  }
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> vars;
    std::string err;
  } const cases[] = {
      {{"fleet", "enroll", "--token", "bm90IGpzb24="},
       {},
       "invalid enrollment token: malformed JSON"},
      {{"fleet", "enroll", "--token", unpadded.substr(0, unpadded.find('='))},
       {},
       "illegal base64 data at input byte"},
      {{"fleet", "enroll", "--token-file", (home_.Path() / "missing").string()},
       {},
       "no such file or directory"},
      {{"fleet", "enroll"}, {{"VDK_TOKEN_FILE", ""}}, "no such file or directory"},
      {{"fleet", "enroll"}, {}, "one of --token or --token-file must be specified"},
      {{"enroll", "--url", "http://127.0.0.1:1"}, {}, "only 'https' scheme is permitted"},
      {{"enroll", "--url", "127.0.0.1"}, {}, "only 'https' scheme is permitted"},
      {{"enroll", "x"}, {}, "enroll takes no arguments"},
      {{"use"}, {}, "expected parameter: single enrolled team to set as default"},
      {{"use", "nobody"}, {}, "unable to find matching team for 'nobody'"},
      {{"login", "--instance", "elsewhere.example"},
       {},
       "unable to find matching team for '' on instance 'elsewhere.example'"},
      {{"unenroll", "x"}, {}, "no additional arguments expected"},
      {{"list-teams", "x"}, {}, "'list-teams' does not take arguments"},
  };
  for (const Case& tc : cases) {
    Ran r = Run(tc.args, tc.vars);
    EXPECT_EQ(r.code, 1) << tc.args[0];
    EXPECT_THAT(r.err, HasSubstr(tc.err)) << r.err;
    EXPECT_EQ(StateBytes(), before) << tc.err;
  }
  // With no account at all.
  fs::remove(StateFile());
  for (const char* cmd : {"login", "list-teams", "dash", "unenroll"}) {
    Ran r = Run({cmd});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("you are not currently enrolled in any teams")) << cmd;
  }
  EXPECT_EQ(Run({"logout"}).err, "error: You are not currently enrolled in any active teams.\n");
}

// Every enrolment the service completes is a device there, so what would
// keep the account from being saved, or stored with it, is refused before
// the first request.
TEST_F(AccountCommandsTest, EnrolmentRefusesAnUnusableStateOrAUserPartBeforeAskingTheService) {
  Start();
  const std::string advice =
      "repair it or restore it from a backup, or move it aside and enroll again\n";
  for (const char* content : {"[]", "null", R"({"teams":5})", R"({"version":"v9","teams":null})"}) {
    SCOPED_TRACE(content);
    vdktest::WriteFile(StateFile(), content);
    ExpectEnrolmentsFail(advice);
    EXPECT_EQ(StateBytes(), content);
  }
  EXPECT_EQ(service_.Requests().size(), 0u);

  fs::remove(StateFile());
  // A user part may be a whole credential, with a password or without: the
  // refusal, the start record and every other log record show neither the
  // name nor the password. Without a scheme it is not an instance URL at
  // all, and the start record hides it too.
  const std::string host = service_.Base().substr(8);
  struct Case {
    std::string user, shown;
  } const cases[] = {{"someone:pw-s3cret@", "xxxxx:xxxxx@"}, {"TOKEN-s3cret@", "xxxxx@"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.user);
    const std::string with_user = "https://" + tc.user + host;
    const std::string shown = "https://" + tc.shown + host + "/v1";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"enroll", "--url", with_user, "--team", "acme"},
             {"enroll", "--url=" + with_user + "/"},
             {"fleet", "enroll", "--token", Token("fleet", with_user)}}) {
      Ran r = Run(args);
      EXPECT_EQ(r.code, 1) << args[1];
      EXPECT_EQ(r.err, "error: the instance URL \"" + shown +
                           "\" must not have a user name or password (\"user@\" or "
                           "\"user:password@\")\n");
    }
  }
  Ran schemeless = Run({"enroll", "--url", "someone:pw-s3cret@" + host, "--team", "acme"});
  EXPECT_EQ(schemeless.code, 1);
  EXPECT_EQ(service_.Requests().size(), 0u);
  EXPECT_FALSE(fs::exists(StateFile()));
  const std::string logs = Logs();
  EXPECT_THAT(logs, HasSubstr(R"("--url", "https://xxxxx:xxxxx@)"));
  EXPECT_THAT(logs, HasSubstr(R"("--url", "https://xxxxx@)"));
  EXPECT_THAT(logs, HasSubstr(R"("--url", "xxxxx:xxxxx@)"));
  for (const char* secret : {"pw-s3cret", "TOKEN-s3cret", "someone"}) {
    EXPECT_THAT(logs + schemeless.err, Not(HasSubstr(secret))) << secret;
  }
}

// No text the program writes shows a URL's user part, however the error
// that carries it was built: a proxy variable that does not parse (an
// unencoded '%') fails the enrolment, and neither its message on the
// terminal, nor the log records, nor the support bundle (which also copies
// a log written before, and the configuration's forward proxy written as a
// heredoc) hold the password; nor does the start record hold a second user
// part of one argument.
TEST_F(AccountCommandsTest, NoTerminalLineLogRecordOrBundleEntryShowsAURLUserPart) {
  Start();
  const fs::path logs = home_.Path() / "Library" / "Logs" / "Vardeko" / "vdk";
  fs::create_directories(logs);
  vdktest::WriteFile(logs / "vdk-2020-01-01T00_00_00Z_00.log",
                     "time=1 msg=\"proxy http://alice:50%off-S3CRET@proxy.corp:3128\"\n");
  Ran r = Run({"enroll", "--url", service_.Base(), "--team", "acme"},
              {{"HTTPS_PROXY", "http://alice:50%off-S3CRET@proxy.corp:3128"},
               {"https_proxy", std::nullopt},
               {"NO_PROXY", std::nullopt},
               {"no_proxy", std::nullopt}});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("invalid proxy address in HTTPS_PROXY: invalid URL escape"));
  EXPECT_EQ(service_.Requests().size(), 0u);
  Ran args = Run({"version", "http://a.example/x,//T0KEN@b.example/",
                  "http://a.example/,T0KEN@proxy.example:3128"});
  EXPECT_THAT(Logs(), HasSubstr(R"("http://a.example/x,//xxxxx@b.example/", )"
                                R"("http://a.example/,xxxxx@proxy.example:3128")"));

  vdktest::WriteFile(Data() / "vdk.conf",
                     "network {\n  forward_proxy = <<EOT\nT0KEN@proxy.example\nEOT\n}\n");
  const fs::path work = home_.Path() / "work", tmp = home_.Path() / "tmp";
  fs::create_directories(work);
  fs::create_directories(tmp);
  const vdktest::VdkEnv env{.home = home_.Path().string(),
                            .vars = {{"TMPDIR", tmp.string()}, {"VDK_KEYRING", "system"}},
                            .dir = work.string(),
                            .detached = true};
  Ran collect = vdktest::RunVdk({"support", "collect"}, env);
  ASSERT_EQ(collect.code, 0) << collect.err;
  std::vector<vdktest::ZipEntry> entries;
  for (const auto& f : fs::directory_iterator(work)) {
    if (f.path().extension() == ".zip") entries = vdktest::ZipEntries(f.path().string());
  }
  const vdktest::ZipEntry* conf = nullptr;
  const vdktest::ZipEntry* old_log = nullptr;
  for (const auto& e : entries) {
    if (e.name.ends_with("/vdk.conf")) conf = &e;
    if (e.name.ends_with("vdk-2020-01-01T00_00_00Z_00.log")) old_log = &e;
    for (const char* secret : {"S3CRET", "alice", "T0KEN"}) {
      EXPECT_EQ(e.content.find(secret), std::string::npos) << secret << " in " << e.name;
    }
  }
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(conf->content, "network {\n  forward_proxy = <<EOT\nxxxxx@proxy.example\nEOT\n}\n");
  ASSERT_NE(old_log, nullptr);
  EXPECT_THAT(old_log->content, HasSubstr("http://xxxxx:xxxxx@proxy.corp:3128"));
  // What this test planted aside, every record the runs logged is masked.
  fs::remove(logs / "vdk-2020-01-01T00_00_00Z_00.log");
  for (const std::string& text : {r.err, r.out, args.err, collect.err, collect.out, Logs()}) {
    for (const char* secret : {"S3CRET", "alice", "T0KEN"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text.substr(0, 2000);
    }
  }
}

// A proxy value that does not parse, its password holding a blank, "://"
// or a '/' that was not escaped, in the environment or the configuration:
// the enrolment fails naming the variable or the setting and why, and no
// byte of its user part reaches the terminal, the log records (VDK_DEBUG
// on) or the support bundle, which copies the logs and the configuration.
TEST_F(AccountCommandsTest, AMalformedProxyIsNamedButItsUserPartNeverShown) {
  Start();
  struct Case {
    std::string value;
    bool configured;  // network.forward_proxy, else HTTPS_PROXY
    std::string says;
  };
  const std::string env = "invalid proxy address in HTTPS_PROXY: ";
  const std::string conf = "invalid proxy address in network.forward_proxy: ";
  const std::vector<Case> cases = {
      {"http://alice:Pw0rd S3cr3t@127.0.0.1:3128", false, env + "invalid character \" \" in URL"},
      {"alice:Pw0rd://S3cr3t@127.0.0.1:3128", false, env + "no \"//\" and host follow the scheme"},
      {"http://alice:Pw0rd/S3cr3t@127.0.0.1:3128", false, env + "invalid port after host"},
      {"http://alice:Pw0rd S3cr3t@127.0.0.1:3128", true, conf + "invalid character \" \" in URL"},
      {"alice:Pw0rd://S3cr3t@127.0.0.1:3128", true, conf + "no \"//\" and host follow the scheme"},
  };
  std::vector<std::string> shown;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    vdktest::WriteFile(Data() / "vdk.conf",
                       c.configured ? "section network {\n  tls_use_bundled_cas = false\n  "
                                      "forward_proxy = \"" +
                                          c.value + "\"\n}\n"
                                    : "section network {\n  tls_use_bundled_cas = false\n}\n");
    Ran r = Run({"enroll", "--url", service_.Base(), "--team", "acme"},
                {{"HTTPS_PROXY", c.configured ? std::nullopt : std::optional(c.value)},
                 {"https_proxy", std::nullopt},
                 {"NO_PROXY", std::nullopt},
                 {"no_proxy", std::nullopt},
                 {"VDK_DEBUG", "1"}});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.says));
    shown.insert(shown.end(), {r.out, r.err});
  }
  EXPECT_EQ(service_.Requests().size(), 0u);
  // The configuration check, setting the key.
  vdktest::WriteFile(Data() / "vdk.conf", "section network {\n  tls_use_bundled_cas = false\n}\n");
  Ran set = Run({"config", "network.forward_proxy", "alice:Pw0rd://S3cr3t@127.0.0.1:3128"});
  EXPECT_EQ(set.code, 1);
  EXPECT_THAT(set.err, HasSubstr("config: invalid network.forward_proxy: " +
                                 std::string(utils::kProxySchemeNotShown)));
  shown.insert(shown.end(), {set.out, set.err});
  vdktest::WriteFile(
      Data() / "vdk.conf",
      "section network {\n  forward_proxy = \"http://alice:Pw0rd S3cr3t@127.0.0.1:3128\"\n"
      "  # was \"alice:Pw0rd://S3cr3t@127.0.0.1:3128\"\n}\n");
  const fs::path work = home_.Path() / "work", tmp = home_.Path() / "tmp";
  fs::create_directories(work);
  fs::create_directories(tmp);
  Ran collect = vdktest::RunVdk({"support", "collect"},
                                {.home = home_.Path().string(),
                                 .vars = {{"TMPDIR", tmp.string()}, {"VDK_KEYRING", "system"}},
                                 .dir = work.string(),
                                 .detached = true});
  ASSERT_EQ(collect.code, 0) << collect.err;
  shown.insert(shown.end(), {collect.out, collect.err, Logs()});
  bool conf_copied = false;
  for (const auto& f : fs::directory_iterator(work)) {
    if (f.path().extension() != ".zip") continue;
    for (const auto& e : vdktest::ZipEntries(f.path().string())) {
      conf_copied = conf_copied || e.name.ends_with("/vdk.conf");
      shown.push_back(e.name + ": " + e.content);
    }
  }
  EXPECT_TRUE(conf_copied);
  EXPECT_THAT(Logs(), HasSubstr("invalid proxy address in HTTPS_PROXY"));
  for (const std::string& text : shown) {
    for (const char* secret : {"alice", "Pw0rd", "S3cr3t"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text.substr(0, 2000);
    }
  }
}

// A forward proxy written as a bare host and port is an http proxy on every
// road: the configuration check takes it, and the enrolment's calls (both
// the generated client's and the hand-built ones) go through it.
TEST_F(AccountCommandsTest, AForwardProxyOfHostAndPortCarriesTheEnrolment) {
  Start();
  vdktest::ConnectProxy proxy(service_.Port());
  vdktest::WriteFile(Data() / "vdk.conf",
                     "section network {\n  tls_use_bundled_cas = false\n  forward_proxy = "
                     "\"127.0.0.1:" +
                         std::to_string(proxy.Port()) + "\"\n}\n");
  Ran r = Run({"enroll", "--url", service_.Base(), "--team", "acme"},
              {{"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("ignoring proxy URL")));
  EXPECT_GE(proxy.Requests().size(), 1u);
  EXPECT_GE(service_.Count("POST /v1/client_enrollment "), 1u);
}

// A typed instance URL without its scheme is refused with what to write.
TEST_F(AccountCommandsTest, AnInstanceURLWithoutSchemeSaysItNeedsHTTPS) {
  Ran r = Run({"enroll", "--url", "acme.example.com:8443", "--team", "acme"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: only 'https' scheme is permitted: \"acme.example.com:8443\" has no scheme; the "
            "URL needs https:// in front, as in \"https://acme.example.com:8443\"\n");
}

TEST(AccountCommandsPlainHTTPTest, EnrolmentOverPlainHTTPWhenAllowed) {
  vdktest::TempDir home;
  const fs::path data = home.Path() / "Library" / "Application Support" / "Vardeko";
  fs::create_directories(data);
  vdktest::StubPath stubs;
  stubs.Add(std::string(browser::kOpenerProgram), vdktest::CannedStub());
  Service service({.plain_http = true});
  ASSERT_NO_FATAL_FAILURE(service.Start());
  Ran r = vdktest::RunVdk({"enroll", "--url", service.Base(), "--team", "acme"},
                          {.home = home.Path().string(),
                           .vars = {{"VDK_ALLOW_INSECURE_HTTP", "true"}, {"VDK_KEYRING", "system"}},
                           .detached = true});
  service.Stop();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Enrolled Device: user=\"ann\" team=\"acme\"\n");
  EXPECT_THAT(vdktest::ReadFile(data / "state.json"), HasSubstr(service.Instance()));
}

// At a terminal a re-enrolment asks twice; a no to either changes nothing.
TEST_F(AccountCommandsTest, AtATerminalReEnrolmentAsksTwiceAndANoKeepsEverything) {
  Start();
  ASSERT_EQ(Run({"enroll", "--url", service_.Base(), "--team", "acme"}).code, 0);
  const std::string before = StateBytes();
  auto ask = [&](const std::string& answers) {
    Ran r = vdktest::RunVdkAtTerminal(
        "enroll --url " + service_.Base() + " --team acme", answers,
        {.home = home_.Path().string(),
         .vars = {{"SSL_CERT_FILE", https_.CACertFile().string()}, {"VDK_KEYRING", "system"}}});
    return std::pair{r.code, r.out};
  };
  const size_t enrolments = service_.Count("POST /v1/client_enrollment ");
  auto [code1, out1] = ask("n\n");
  EXPECT_EQ(code1, 1) << out1;
  EXPECT_THAT(out1, HasSubstr("Your client is already enrolled in this team. Re-enroll? [y/N]? "));
  EXPECT_THAT(out1, HasSubstr("error: re-enrollment cancelled by user"));
  EXPECT_THAT(out1, Not(HasSubstr("Do you wish to unenroll")));

  auto [code2, out2] = ask("y\nn\n");
  EXPECT_EQ(code2, 1) << out2;
  EXPECT_THAT(out2, HasSubstr("Are you sure you wish to unenroll from the following team:\n\n"
                              "Account  acme (default, current)\n"));
  EXPECT_THAT(out2, HasSubstr("Do you wish to unenroll from this team? [y/N]? "));
  EXPECT_THAT(out2, HasSubstr("error: unenrollment cancelled by user"));
  EXPECT_EQ(StateBytes(), before);
  EXPECT_EQ(service_.Count("POST /v1/client_enrollment "), enrolments);

  // Two yeses: the old account is replaced by the new one.
  auto [code3, out3] = ask("y\ny\n");
  EXPECT_EQ(code3, 0) << out3;
  auto st = State();
  ASSERT_EQ(st["teams"].size(), 1u);
  EXPECT_NE(st["teams"][0]["id"], nlohmann::json::parse(before)["teams"][0]["id"]);
}

}  // namespace
