// The `kubernetes` commands through the real program against a fake service
// on loopback, and the real kubectl running the program as its credential
// plugin against a fake Kubernetes API over TLS that answers only to the
// tokens the fake service issued.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "build_paths.h"
#include "cmd/vdk/server_commands_fixture.h"
#include "testing/fake_service.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using vdktest::Ran;

// Compared byte for byte with what `kubectl get --raw` prints, so neither side may gain a newline
// or other formatting.
constexpr char kVersionBody[] = R"({"major":"1","minor":"32","gitVersion":"v1.32.0"})";
// Has to differ from vdktest::kAccountID: the test with two accounts looks for both ids in one
// file, and with equal ids a single surviving entry would satisfy both checks.
constexpr char kOtherAccountID[] = "22222222-2222-4222-8222-222222222222";

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask keeps the
// setuid, setgid and sticky bits, so a stray one makes a comparison with 0700 or 0600 fail. If
// lstat fails, the expectation is recorded and the zeroed struct yields 0.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Looks in three fixed directories and not along PATH; a kubectl installed elsewhere counts as
// absent and the test that asks is skipped.
bool HaveKubectl() {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    if (::access((std::string(dir) + "/kubectl").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Two servers joined by issued_: the credentials handler of service_ mints a token and stores it,
// and the /version handler of api_ accepts a bearer token when it finds it there. A 200 from api_
// therefore proves that the token came through the service. Both handlers run on server threads
// while the test body runs on its own, so the state they share is read and written under mu_.
class KubernetesCommandsTest : public vdktest::ServerCommandsTest {
 protected:
  void SetUp() override {
    ServerCommandsTest::SetUp();
    api_.Get("/version", [this](const auto& req, auto& res) {
      std::lock_guard lock(mu_);
      const std::string auth = req.get_header_value("Authorization");
      // Recorded before the check, so refused attempts show up in APISeen() too; a request without
      // the header is recorded as an empty string.
      api_seen_.push_back(auth);
      // 7 is the length of "Bearer ": "Bearer k8s-token-1" is looked up as "k8s-token-1". The
      // prefix test has to come first, because substr(7) throws on a shorter header.
      if (!auth.starts_with("Bearer ") || !issued_.contains(auth.substr(7))) {
        res.status = 401;
        res.set_content(R"({"kind":"Status","status":"Failure","code":401})", "application/json");
        return;
      }
      res.set_content(kVersionBody, "application/json");
    });
    // Started before the cluster lists are built below, because Cluster() copies this server's URL
    // and CA certificate into the listing at that moment.
    ASSERT_NO_FATAL_FAILURE(api_.Start());
    // Only cluster c1 of acme has credentials; other ids get the service's
    // refusal.
    service_.Respond(
        "/v1/teams/acme/kubernetes/clusters/c1/credentials", [this](const httplib::Request&) {
          std::lock_guard lock(mu_);
          // Numbered from the set's size before the insert: the first token is k8s-token-1, the
          // second k8s-token-2. Tokens are not removed, so a number does not come back within a
          // test. Size and insert sit under one lock, or two requests at once could be given the
          // same name.
          const std::string token = "k8s-token-" + std::to_string(issued_.size() + 1);
          issued_.insert(token);
          // The expiration carries a fraction and a +02:00 offset on purpose of the plugin test,
          // which expects it in UTC and whole seconds: 09:08:07.9+02:00 becomes 07:08:07Z, with
          // the fraction cut off and not rounded up.
          return vdktest::Answer(200, nlohmann::json{{"type", answer_type_},
                                                     {"token", token},
                                                     {"expiration", "2030-05-06T09:08:07.9+02:00"}}
                                          .dump());
        });
    SetClusters("acme", nlohmann::json::array({Cluster("prod", "c1")}));
    SetClusters("beta", nlohmann::json::array({Cluster("dev", "c2")}));
    ASSERT_NO_FATAL_FAILURE(service_.Start());
    port_ = service_.Port();
  }

  Ran Run(std::vector<std::string> args,
          std::map<std::string, std::optional<std::string>> vars = {}) {
    // emplace leaves an existing key alone, so a test that passes its own SSL_CERT_FILE keeps it;
    // otherwise the program is given the CA of the fake service.
    vars.emplace("SSL_CERT_FILE", service_.CACertFile().string());
    return ServerCommandsTest::Run(std::move(args), std::move(vars));
  }

  nlohmann::json Cluster(const std::string& key, const std::string& id) const {
    // Each record built here points at the same api_ server and carries its CA, whatever the key
    // and id. What tells clusters apart in the tests is the id, and the key, which is repeated as
    // the "env" label.
    return {{"id", id},
            {"key", key},
            {"api_url", api_.BaseURL()},
            {"auth", "token"},
            {"labels", {{"env", key}}},
            {"public_certificate", api_.CACertPEM()},
            {"created_at", "2024-01-01T00:00:00Z"},
            {"updated_at", "2024-01-02T00:00:00Z"}};
  }
  // The clusters the service lists for team.
  void SetClusters(const std::string& team, nlohmann::json list) {
    // Serialised now and captured by value, since the handler answers requests long after this
    // call has returned. Changing the list means calling this again, as the list-clusters test
    // does to go from one cluster to none and back.
    const std::string body = nlohmann::json{{"list", std::move(list)}}.dump();
    service_.Respond("/v1/teams/" + team + "/kubernetes/clusters",
                     [body](const httplib::Request&) { return vdktest::Answer(200, body); });
  }

  // Two enrolled accounts, acme (the default) and beta, both logged in.
  void SeedTwo() {
    Seed();
    auto state = nlohmann::ordered_json::parse(vdktest::ReadFile(Data() / "state.json"));
    // A copy, not a reference: the entry is changed and then appended to the array it came from.
    // Fields not overwritten below stay the same as acme's.
    auto beta = state["teams"][0];
    beta["id"] = kOtherAccountID;
    beta["name"] = "beta";
    beta["user"] = "bob";
    state["teams"].push_back(beta);
    vdktest::WriteFile(Data() / "state.json", state.dump(4));
  }

  fs::path Kubeconfig() const { return home_.Path() / ".kube" / "config"; }

  // kubectl as the user would run it, with HOME and the program's settings
  // that the plugin inherits.
  Ran Kubectl(const std::vector<std::string>& args) {
    process::Command cmd;
    cmd.name = "kubectl";
    cmd.args = args;
    cmd.SetEnv("HOME", home_.Path().string());
    cmd.SetEnv("SSL_CERT_FILE", service_.CACertFile().string());
    cmd.SetEnv("VDK_KEYRING", "system");
    // Cleared so that the environment the tests are started from cannot send kubectl to another
    // kubeconfig, or the plugin it starts to another team or login.
    for (const char* v : {"KUBECONFIG", "VDK_KUBECONFIG", "VDK_TEAM", "VDK_DEBUG", "HXV_TOKEN"}) {
      cmd.UnsetEnv(v);
    }
    return vdktest::RunCapturing(std::move(cmd));
  }

  // "METHOD target Authorization X-HXV-Token" of the team's calls.
  std::vector<std::string> Seen() {
    // The two header values are joined without a separator, as a call is expected to carry one of
    // them: the line ends in "Bearer client-token" for an account login or in "wl-secret" for a
    // workload token. A call with both would match neither expectation.
    std::vector<std::string> out;
    for (const auto& r : service_.Requests()) {
      if (!r.path.starts_with("/v1/teams/")) continue;
      out.push_back(r.method + " " + r.target + " " + r.Authorization() + r.Header("X-HXV-Token"));
    }
    return out;
  }
  std::vector<std::string> APISeen() {
    // Returns a copy made under the lock, so matchers do not walk a vector that a handler may
    // still be appending to.
    std::lock_guard lock(mu_);
    return api_seen_;
  }

  vdktest::FakeService service_;
  vdktest::HttpsTestServer api_;  // the cluster's Kubernetes API
  std::mutex mu_;
  // Belongs to one test: GoogleTest builds a new fixture object for each, which is why tests can
  // expect numbering to start at k8s-token-1.
  std::set<std::string> issued_;
  std::vector<std::string> api_seen_;
  // The "type" of the next credentials answer, read at each request; a test changes it under mu_
  // while the service is running.
  std::string answer_type_ = "token";
};

TEST_F(KubernetesCommandsTest, LoginWritesAKubeconfigThatKubectlUsesThroughThePlugin) {
  if (!HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  // Exec plugins of the credential API's v1, which the kubeconfig names,
  // came with kubectl 1.22; older ones refuse the kubeconfig.
  Ran client = Kubectl({"version", "--client", "-o", "json"});
  ASSERT_EQ(client.code, 0) << client.err;
  const auto minor = nlohmann::json::parse(client.out)["clientVersion"].value("minor", "0");
  // atoi stops at the first non-digit, so a vendor's minor such as "27+" reads as 27. A missing
  // minor becomes "0" and leads to the skip.
  if (std::atoi(minor.c_str()) < 22) {
    GTEST_SKIP() << "kubectl 1." << minor
                 << " (Debian 12's kubernetes-client is 1.20) cannot run exec credential plugins "
                    "of client.authentication.k8s.io/v1; it needs kubectl 1.22 or later";
  }
  // Seeded without a client token, so the login below has to obtain one. The credentials request
  // at the end carries client-L1 and not the client-token seen after a plain Seed(), which shows
  // that the plugin used the new session.
  Seed(/*client_token=*/"");
  Ran r = Run({"login", "--team", "acme"}, {{"VDK_KUBECONFIG", std::nullopt}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::MatchesRegex("Session expires in [0-9hms]+\n"));
  EXPECT_EQ(Mode(Kubeconfig().parent_path()), 0700u);
  EXPECT_EQ(Mode(Kubeconfig()), 0600u);

  Ran view = Kubectl({"config", "view", "-o", "json"});
  ASSERT_EQ(view.code, 0) << view.err;
  const auto cfg = nlohmann::json::parse(view.out);
  // Fatal, because the lines below index element 0 of these arrays, which is undefined on an empty
  // one.
  ASSERT_EQ(cfg["users"].size(), 1u) << view.out;
  ASSERT_EQ(cfg["clusters"].size(), 1u) << view.out;
  ASSERT_EQ(cfg["contexts"].size(), 1u) << view.out;
  const auto& exec = cfg["users"][0]["user"]["exec"];
  EXPECT_EQ(exec["command"], VDK_BINARY);
  // The plugin is given the account's id, although the login named the team as "acme".
  EXPECT_EQ(exec["args"],
            nlohmann::json({"kubernetes", "authenticate", "--team", vdktest::kAccountID}));
  EXPECT_EQ(cfg["clusters"][0]["cluster"]["server"], api_.BaseURL());
  const std::string context = cfg["contexts"][0]["name"];
  EXPECT_EQ(cfg["contexts"][0]["context"]["cluster"], cfg["clusters"][0]["name"]);
  EXPECT_EQ(cfg["contexts"][0]["context"]["user"], cfg["users"][0]["name"]);

  // Drives the whole chain: kubectl runs the plugin, the plugin fetches a token from service_, and
  // api_ answers 200 if that token is in issued_.
  Ran version = Kubectl({"--context", context, "get", "--raw", "/version"});
  ASSERT_EQ(version.code, 0) << version.err;
  EXPECT_EQ(version.out, kVersionBody);
  // kubectl may ask more than once; every call carries the issued token.
  EXPECT_THAT(APISeen(), ::testing::Each(std::string("Bearer k8s-token-1")));
  // Each() also holds for an empty list, so this check is what proves that a call arrived.
  EXPECT_FALSE(APISeen().empty());
  EXPECT_THAT(Seen(),
              ::testing::Contains(
                  "POST /v1/teams/acme/kubernetes/clusters/c1/credentials Bearer client-L1"));
}

TEST_F(KubernetesCommandsTest, PluginOutputAndItsExecInfo) {
  Seed();
  // Ends just before the token's number, which grows with every successful case; the regular
  // expression in the loop checks the rest of the output.
  const std::string want =
      "{\n \"kind\": \"ExecCredential\",\n \"apiVersion\": \"client.authentication.k8s.io/v1\",\n"
      " \"spec\": {\n  \"interactive\": false\n },\n \"status\": {\n  \"expirationTimestamp\": "
      "\"2030-05-06T07:08:07Z\",\n  \"token\": \"k8s-token-";
  const auto info = [](std::string version, nlohmann::json cluster) {
    nlohmann::json spec = {{"interactive", true}};
    // A null cluster leaves the key out altogether, which is a different input from a cluster
    // without the extension's config.
    if (!cluster.is_null()) spec["cluster"] = std::move(cluster);
    return nlohmann::json{
        {"apiVersion", std::move(version)}, {"kind", "ExecCredential"}, {"spec", spec}}
        .dump();
  };
  const nlohmann::json with_id = {{"server", "https://x"},
                                  {"config", {{"vdk-cluster-id", "c1"}, {"other", 1}}}};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // std::nullopt means no KUBERNETES_EXEC_INFO, the case of a user running the command by hand.
    // An empty string means the variable is set, and is expected to fail as unparsable.
    std::optional<std::string> exec_info;
    std::string err;  // "" when the plugin succeeds
  } cases[] = {
      {"by hand", {"k8s", "auth", "--cluster-id", "c1"}, std::nullopt, ""},
      {"no cluster information",
       {"kubernetes", "authenticate", "--cluster-id", "c1"},
       info("client.authentication.k8s.io/v1", nullptr),
       ""},
      {"the extension's id wins",
       {"k8s", "auth", "--cluster-id", "nope"},
       info("client.authentication.k8s.io/v1", with_id),
       ""},
      {"v1beta1",
       {"k8s", "auth"},
       info("client.authentication.k8s.io/v1beta1", with_id),
       "error: vdk only supports \"client.authentication.k8s.io/v1\" of \"ExecCredential\" not "
       "\"client.authentication.k8s.io/v1beta1\" of \"ExecCredential\": parsing "
       "KUBERNETES_EXEC_INFO\n"},
      {"empty exec info",
       {"k8s", "auth", "--cluster-id", "c1"},
       "",
       "parsing KUBERNETES_EXEC_INFO"},
      {"cluster without the extension",
       {"k8s", "auth"},
       info("client.authentication.k8s.io/v1", {{"server", "https://x"}}),
       "error: unexpected end of JSON input: parsing KUBERNETES_EXEC_INFO\n"},
      {"no cluster id", {"k8s", "auth"}, std::nullopt, ": requesting credentials\n"},
      {"an id that looks like a path",
       {"k8s", "auth", "--cluster-id", "../x"},
       std::nullopt,
       ": requesting credentials\n"},
      {"an unknown account",
       {"k8s", "auth", "--team", "nobody", "--cluster-id", "c1"},
       std::nullopt,
       "unable to find matching team for 'nobody'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = Run(c.args, {{"KUBERNETES_EXEC_INFO", c.exec_info}});
    if (c.err.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_THAT(r.out, ::testing::StartsWith(want));
      EXPECT_THAT(r.out, ::testing::MatchesRegex(".*k8s-token-[0-9]+\"\n }\n}\n"));
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.code, 1);
      // Standard output is what kubectl parses as the credential, so a failing run must leave it
      // empty and put the reason on standard error.
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, ::testing::StartsWith("error: "));
      EXPECT_THAT(r.err, HasSubstr(c.err));
    }
  }
  // Holds the calls of all the cases above. The id "../x" must arrive as "..%2Fx", one path
  // segment, or it would climb to another resource; a missing id is still sent, as an empty
  // segment.
  const auto seen = Seen();
  EXPECT_THAT(seen,
              ::testing::Contains("POST /v1/teams/acme/kubernetes/clusters/..%2Fx/credentials "
                                  "Bearer client-token"));
  EXPECT_THAT(seen,
              ::testing::Contains(
                  "POST /v1/teams/acme/kubernetes/clusters//credentials Bearer client-token"));

  // A service answering with another type of credential is refused.
  {
    std::lock_guard lock(mu_);
    // Differs from the accepted "token" in case alone, so the comparison has to be exact.
    answer_type_ = "Token";
  }
  Ran r = Run({"k8s", "auth", "--cluster-id", "c1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: received \"Token\" format credentials which are not supported\n");
}

TEST_F(KubernetesCommandsTest, PluginWithAWorkloadTokenUsesTheNamedTeam) {
  // No state at all: the workload token is the whole login.
  const std::map<std::string, std::optional<std::string>> hxv = {{"HXV_TOKEN", "wl-secret"},
                                                                 {"HXV_ADDR", Base()}};
  auto vars = hxv;
  Ran r = Run({"k8s", "auth", "--team", "acme", "--cluster-id", "c1"}, vars);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"token\": \"k8s-token-1\"\n"));
  // ElementsAre demands that this be the sole team call: the name given with --team goes straight
  // into the path, with no account lookup first. The workload token is sent bare, without
  // "Bearer".
  EXPECT_THAT(Seen(), ::testing::ElementsAre(
                          "POST /v1/teams/acme/kubernetes/clusters/c1/credentials wl-secret"));

  r = Run({"k8s", "auth", "--cluster-id", "c1"}, vars);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr(": attempting to make Kubernetes authentication material\n"));

  // The other commands need the account state, which this mode has not.
  r = Run({"k8s", "list-clusters", "--team", "acme"}, vars);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("this feature is not available when using HXV token "
                               "authentication"));
  // Still the one call of the first run, so both refusals came before any team request was sent.
  EXPECT_EQ(Seen().size(), 1u);
  EXPECT_FALSE(fs::exists(Kubeconfig()));
}

TEST_F(KubernetesCommandsTest, ListClustersPrintsAndUpdatesTheKubeconfig) {
  Seed();
  // The "kc" directory does not exist yet, so this run also covers creating the parent of the
  // named file.
  const fs::path file = home_.Path() / "kc" / "config";
  Ran r = Run({"k8s", "list-clusters"}, {{"VDK_KUBECONFIG", file.string()}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("prod"));
  EXPECT_THAT(r.out, HasSubstr(api_.BaseURL()));
  EXPECT_THAT(r.out, HasSubstr(R"({"env":"prod"})"));
  EXPECT_THAT(r.out, Not(HasSubstr("BEGIN CERTIFICATE")));
  const std::string written = vdktest::ReadFile(file);
  EXPECT_THAT(written, HasSubstr("vdk-cluster-id: c1\n"));

  // Other forms show the record's other keys; --skip-kubeconfig writes
  // nothing, even where the file is gone.
  fs::remove(file);
  r = Run({"kubernetes", "list-clusters", "-o", "json", "--skip-kubeconfig", "--filename",
           file.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  auto rows = nlohmann::json::parse(r.out);
  ASSERT_EQ(rows.size(), 1u);
  // The certificate that the default table leaves out is present in full in the JSON form.
  EXPECT_EQ(rows[0]["public_certificate"], api_.CACertPEM());
  EXPECT_FALSE(fs::exists(file));

  // No clusters: the message, and the user entry still written.
  SetClusters("acme", nlohmann::json::array());
  r = Run({"k8s", "list-clusters", "--filename", file.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "no clusters found\n");
  EXPECT_THAT(vdktest::ReadFile(file), HasSubstr("- kubernetes\n"));
  EXPECT_THAT(vdktest::ReadFile(file), Not(HasSubstr("vdk-cluster-id")));

  // A failing update is only a warning, and the file stays as it was.
  SetClusters("acme", nlohmann::json::array({Cluster("prod", "c1")}));
  // A users entry with a plain token instead of the exec plugin. The update is expected to give up
  // on it, yet the command exits 0 and the file keeps its exact bytes.
  const std::string foreign = "users:\n- name: ANN@acme.127001\n  user: {token: t}\n";
  vdktest::WriteFile(file, foreign);
  r = Run({"k8s", "list-clusters", "--filename", file.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("prod"));
  EXPECT_THAT(r.err, ::testing::StartsWith("warning: failed to synchronize kubeconfig: "));
  EXPECT_EQ(vdktest::ReadFile(file), foreign);

  // An empty VDK_KUBECONFIG names no file: the clusters, then the note.
  r = Run({"k8s", "list-clusters"}, {{"VDK_KUBECONFIG", ""}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("prod"));
  EXPECT_EQ(r.err,
            "unable to determine location of default kubeconfig, not updating local configuration");
}

TEST_F(KubernetesCommandsTest, KubeconfigUpdateThroughLinksRelativeNamesAndNoName) {
  Seed();
  // A relative name against the working directory, shown as given.
  fs::create_directories(home_.Path() / "work");
  // Calls RunVdk directly to set the working directory, so the settings that Run() would fill in
  // are spelled out here.
  Ran r = vdktest::RunVdk(
      {"k8s", "kubeconfig", "update", "--filename", "sub/config"},
      {.home = home_.Path().string(),
       .vars = {{"SSL_CERT_FILE", service_.CACertFile().string()}, {"VDK_KEYRING", "system"}},
       .dir = (home_.Path() / "work").string(),
       .detached = true});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Updated \"sub/config\" successfully.\n");
  EXPECT_EQ(Mode(home_.Path() / "work" / "sub"), 0700u);
  EXPECT_EQ(Mode(home_.Path() / "work" / "sub" / "config"), 0600u);

  // A symbolic link is followed to its target and stays a link.
  const fs::path real = home_.Path() / "dotfiles" / "kubeconfig";
  fs::create_directories(real.parent_path());
  // The leading comment and the 0640 mode below are markers: a file written from scratch would
  // lose the first and, as shown above, get 0600 instead of the second.
  vdktest::WriteFile(real, "# my clusters\nclusters: []\n");
  ::chmod(real.c_str(), 0640);
  fs::create_directories(Kubeconfig().parent_path());
  // A relative target resolves from the link's own directory, .kube, and so reaches `real`
  // whatever the working directory is.
  fs::create_symlink("../dotfiles/kubeconfig", Kubeconfig());
  r = Run({"k8s", "kubeconfig", "update"}, {{"VDK_KUBECONFIG", std::nullopt}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Updated \"" + Kubeconfig().string() + "\" successfully.\n");
  // Renaming a new file over the link's path would leave a regular file here and the target
  // without the update.
  EXPECT_TRUE(fs::is_symlink(Kubeconfig()));
  EXPECT_EQ(Mode(real), 0640u);
  EXPECT_THAT(vdktest::ReadFile(real), ::testing::StartsWith("# my clusters\n"));
  EXPECT_THAT(vdktest::ReadFile(real), HasSubstr("vdk-cluster-id: c1\n"));

  // A parent that is a file fails at the write.
  r = Run({"k8s", "kubeconfig", "update", "--filename", (real / "config").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("error: "));

  // VDK_KUBECONFIG present but empty: no file is touched, by any command.
  const auto before = vdktest::ReadFile(real);
  const std::map<std::string, std::optional<std::string>> none = {{"VDK_KUBECONFIG", ""}};
  r = Run({"k8s", "kubeconfig", "update"}, none);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Unable to determine default kubeconfig file. You may need to set "
            "VDK_KUBECONFIG.\n");
  // Login must succeed even when there is no kubeconfig to write; the comparison below covers this
  // run and the one before it.
  EXPECT_EQ(Run({"login", "--team", "acme"}, none).code, 0);
  EXPECT_EQ(vdktest::ReadFile(real), before);

  for (const auto& args : std::vector<std::vector<std::string>>{{"k8s", "kubeconfig"},
                                                                {"k8s", "kubeconfig", "remove"}}) {
    r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: app: not implemented\n");
  }
  EXPECT_EQ(vdktest::ReadFile(real), before);
}

TEST_F(KubernetesCommandsTest, TwoAccountsUpdatingOneFileAtOnceAreBothKept) {
  SeedTwo();
  for (int round = 0; round < 3; ++round) {
    // Both processes start from no file in each round, so an entry found afterwards cannot be left
    // over from an earlier one. Repeating gives the two more chances to overlap.
    fs::remove(Kubeconfig());
    // Each thread writes its own result, and both are read after the joins, so they need no lock.
    Ran a, b;
    std::thread ta([&] { a = Run({"k8s", "kubeconfig", "update", "--team", "acme"}); });
    std::thread tb([&] { b = Run({"k8s", "kubeconfig", "update", "--team", "beta"}); });
    ta.join();
    tb.join();
    ASSERT_EQ(a.code, 0) << a.err;
    ASSERT_EQ(b.code, 0) << b.err;
    // If each process read the file before the other had written it, the last writer would drop
    // the first one's entries. Finding both account ids and both cluster ids shows that neither
    // update was lost.
    const std::string text = vdktest::ReadFile(Kubeconfig());
    EXPECT_THAT(text, HasSubstr("vdk-account-id: \"" + std::string(vdktest::kAccountID) + "\"\n"));
    EXPECT_THAT(text, HasSubstr("vdk-account-id: \"" + std::string(kOtherAccountID) + "\"\n"));
    EXPECT_THAT(text, HasSubstr("vdk-cluster-id: c1\n"));
    EXPECT_THAT(text, HasSubstr("vdk-cluster-id: c2\n"));
  }
}

}  // namespace
