/*
 * Runs the kubeconfig updater on small texts and compares the results, mostly byte for byte, which
 * works because the fixture fixes the clock, the version and the binary path. The expected text is
 * put together from three entry builders that spell out the layout the updater writes, so a change
 * to that layout has to be made in them too. A base request describes one account with one
 * cluster, user and context, and the tests alter it before passing it on. Tests that expect
 * success go through the fixture's Update, which also parses the result, while those that expect
 * or allow an error call the updater directly. Several tests feed an output back in, since a
 * second run must find its own entries and replace them without drift.
 */
#include "kubernetes/kubeconfig.h"

#include <gtest/gtest.h>

#include "kubernetes/yamltext.h"
#include "slog/capture.h"

namespace kubernetes {
namespace {

// The text ends without a newline, and its users list comes last, so a test can see that the
// output ends the same way.
constexpr std::string_view kEmptyKubeconfig =
    "apiVersion: v1\nclusters: []\ncontexts: []\ncurrent-context: \"\"\nkind: Config\n"
    "preferences: {}\nusers: []";

// 2024-03-05 14:07:09 UTC
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1709647629));

// Every line gets d spaces in front, so d is the column of the list dash. It is 4 where the
// updater starts a block list itself and 0 where it appends to a list whose dashes already stand
// at column 0. The account appears twice, as the plugin's --team argument and in the metadata by
// which the entry is found again. Names and accounts are inserted without quotes, so pass only
// values that YAML can hold as plain text.
std::string UserEntry(std::string_view name, std::string_view account, size_t d = 4) {
  const std::string i(d, ' ');
  return i + "- user:\n" + i + "      exec:\n" + i + "          command: /opt/vdk/bin/vdk\n" + i +
         "          args:\n" + i + "              - kubernetes\n" + i +
         "              - authenticate\n" + i + "              - \"--team\"\n" + i +
         "              - " + std::string(account) + "\n" + i + "          env:\n" + i +
         "              - name: VDK_TEAMNAME\n" + i + "                value: acme\n" + i +
         "          apiVersion: client.authentication.k8s.io/v1\n" + i +
         "          installHint: \"Could not find vdk binary at \\\"/opt/vdk/bin/vdk\\\".\\nYou "
         "may need to re-install it, or login again if it moved.\\n\"\n" +
         i + "          provideClusterInfo: true\n" + i +
         "          interactiveMode: IfAvailable\n" + i + "      extensions:\n" + i +
         "          - extension:\n" + i + "                provider: kubernetes.vardeko.com\n" + i +
         "                vdk-account-id: " + std::string(account) + "\n" + i +
         "                version: \"1.2.3\"\n" + i +
         "                last-update: \"Tue, 05 Mar 2024 14:07:09 UTC\"\n" + i +
         "            name: ybx-metadata\n" + i + "  name: " + std::string(name) + "\n";
}

// Unlike users and contexts, a cluster keeps its metadata under the exec extension name, the one
// whose content clients hand to the credential plugin. It records the cluster ID but no account.
std::string ClusterEntry(std::string_view name, std::string_view id, size_t d = 4) {
  const std::string i(d, ' ');
  return i + "- cluster:\n" + i + "      server: \"https://k8s.example:6443\"\n" + i +
         "      certificate-authority-data: Q0E=\n" + i + "      extensions:\n" + i +
         "          - extension:\n" + i + "                provider: kubernetes.vardeko.com\n" + i +
         "                vdk-cluster-id: " + std::string(id) + "\n" + i +
         "                version: \"1.2.3\"\n" + i +
         "                last-update: \"Tue, 05 Mar 2024 14:07:09 UTC\"\n" + i +
         "            name: client.authentication.k8s.io/exec\n" + i +
         "  name: " + std::string(name) + "\n";
}

// The cluster and user arguments are the full entry names, such as prod.acme and alice@acme,
// because a context refers to other entries by name. Its metadata is the only one of the three to
// hold both the account and the cluster ID. No namespace line is written here, so a context that
// has a namespace can't be compared with this text.
std::string ContextEntry(std::string_view name, std::string_view cluster, std::string_view user,
                         std::string_view account, std::string_view id, size_t d = 4) {
  const std::string i(d, ' ');
  return i + "- context:\n" + i + "      cluster: " + std::string(cluster) + "\n" + i +
         "      user: " + std::string(user) + "\n" + i + "      extensions:\n" + i +
         "          - extension:\n" + i + "                provider: kubernetes.vardeko.com\n" + i +
         "                vdk-account-id: " + std::string(account) + "\n" + i +
         "                vdk-cluster-id: " + std::string(id) + "\n" + i +
         "                version: \"1.2.3\"\n" + i +
         "                last-update: \"Tue, 05 Mar 2024 14:07:09 UTC\"\n" + i +
         "            name: ybx-metadata\n" + i + "  name: " + std::string(name) + "\n";
}

// The type alone is enough: none of the optional parts is set, and the command and arguments
// expected in the output come from the updater's binary path and the account.
AuthInfoDetails VDKUser() {
  AuthInfoDetails a;
  a.Type = "vdk_token";
  return a;
}

// The keys are bare names, and the updater adds the team: prod becomes prod.acme and alice becomes
// alice@acme. The default URL has the default host, so no host suffix follows.
KubeconfigDetails Details(std::string account = "acc1",
                          std::string url = "https://app.vardeko.com/v1") {
  KubeconfigDetails d;
  d.AccountID = account;
  d.TeamName = "acme";
  d.TeamURL = std::move(url);
  // An update fails if its own account is not listed here. Entries of accounts that are not listed
  // get pruned, so a test that wants another account's entries to survive has to add that account.
  d.ValidAccountIDs = {account};
  d.Clusters["prod"] = ClusterDetails{"c1", "https://k8s.example:6443", "Q0E="};
  d.AuthInfo["alice"] = VDKUser();
  d.Contexts["x"] = ContextDetails{"prod", "c1", "alice", ""};
  return d;
}

// GoogleTest builds a new fixture for each test, so the captured log holds only the records of the
// running test.
class Kubeconfig : public ::testing::Test {
 protected:
  // Has to stay declared above updater: members are initialised in declaration order, and the
  // updater's logger is made from this pointer.
  std::shared_ptr<slog::CaptureHandler> logs = std::make_shared<slog::CaptureHandler>();
  std::unique_ptr<KubeconfigUpdater> updater = NewKubeconfigUpdaterWith(
      slog::Logger(logs), "1.2.3", [] { return kNow; }, "/opt/vdk/bin/vdk");

  // For updates that should succeed. On failure it marks the test as failed and returns an empty
  // string, which a following Update would take as an empty kubeconfig, so in a chain of updates
  // the first failure reported is the one to look at.
  std::string Update(std::string_view in, const KubeconfigDetails& d) {
    auto out = updater->Update(in, d);
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    // EXPECT_TRUE doesn't leave the function, so without this return the lines below would read a
    // value that isn't there.
    if (!out) return "";
    // Whatever is written must read back.
    EXPECT_TRUE(yamltext::Parse(*out).has_value()) << *out;
    return *out;
  }
};

// No text, an empty flow mapping and a lone comment all count as an empty config. The sections
// come in the order clusters, users, contexts, no current-context is chosen for the user, and the
// comment stays on top.
TEST_F(Kubeconfig, EmptyInputGetsAWholeConfig) {
  const std::string want = "apiVersion: v1\nkind: Config\nclusters:\n" +
                           ClusterEntry("prod.acme", "c1") + "users:\n" +
                           UserEntry("alice@acme", "acc1") + "contexts:\n" +
                           ContextEntry("alice@prod.acme", "prod.acme", "alice@acme", "acc1", "c1");
  EXPECT_EQ(Update("", Details()), want);
  EXPECT_EQ(Update("{}\n", Details()), want);
  EXPECT_EQ(Update("# mine\n", Details()), "# mine\n" + want);
}

TEST_F(Kubeconfig, TheEmptyKubeconfigKeepsItsKeysAndTouchedListsBecomeBlocks) {
  // The existing keys keep their order, so contexts comes before users here. As users is last and
  // the input has no final newline, the newline that ends UserEntry is cut off.
  EXPECT_EQ(
      Update(kEmptyKubeconfig, Details()),
      "apiVersion: v1\nclusters:\n" + ClusterEntry("prod.acme", "c1") + "contexts:\n" +
          ContextEntry("alice@prod.acme", "prod.acme", "alice@acme", "acc1", "c1") +
          "current-context: \"\"\nkind: Config\npreferences: {}\nusers:\n" +
          UserEntry("alice@acme", "acc1").substr(0, UserEntry("alice@acme", "acc1").size() - 1));
}

// The suffix is the host without its port and dots: eu.vardeko.example:8443 gives
// euvardekoexample. It goes after the team name, and a context name gets it once, at the end. The
// newline in each search string makes sure that nothing follows it.
TEST_F(Kubeconfig, NameSuffixComesFromTheTeamHost) {
  const std::string out = Update("", Details("acc1", "https://eu.vardeko.example:8443/v1"));
  EXPECT_NE(out.find("name: alice@acme.euvardekoexample\n"), std::string::npos) << out;
  EXPECT_NE(out.find("name: prod.acme.euvardekoexample\n"), std::string::npos);
  EXPECT_NE(out.find("name: alice@prod.acme.euvardekoexample\n"), std::string::npos);
}

TEST_F(Kubeconfig, CommentsAndForeignEntriesSurviveTwoUpdatesOnce) {
  const std::string in =
      "# my clusters\n"
      "apiVersion: v1\n"
      "kind: Config\n"
      "clusters:\n"
      "- cluster:\n"
      "    server: https://minikube:8443   # local\n"
      "  name: minikube\n"
      "users:\n"
      "# hand-written\n"
      "- name: minikube\n"
      "  user:\n"
      "    token: abc\n"
      "contexts: []\n"
      "current-context: minikube\n";
  const std::string once = Update(in, Details());
  // The two results can only be equal because the clock stands still; otherwise the last-update
  // values would differ.
  const std::string twice = Update(once, Details());
  EXPECT_EQ(once, twice);  // the second run replaces the same entries in place
  // New entries take the indentation of the list they join. The clusters and users lists have
  // their dashes at column 0, hence the 0 passed to the builders, while the empty contexts list
  // has no item to follow and gets the default of 4.
  const std::string want =
      "# my clusters\n"
      "apiVersion: v1\n"
      "kind: Config\n"
      "clusters:\n"
      "- cluster:\n"
      "    server: https://minikube:8443   # local\n"
      "  name: minikube\n" +
      ClusterEntry("prod.acme", "c1", 0) +
      "users:\n"
      "# hand-written\n"
      "- name: minikube\n"
      "  user:\n"
      "    token: abc\n" +
      UserEntry("alice@acme", "acc1", 0) + "contexts:\n" +
      ContextEntry("alice@prod.acme", "prod.acme", "alice@acme", "acc1", "c1") +
      "current-context: minikube\n";
  EXPECT_EQ(once, want);
}

TEST_F(Kubeconfig, NoChangeReturnsTheInputItself) {
  const std::string once = Update("", Details());
  // A later clock writes other timestamps, yet the entries are still
  // replaced: only an update with nothing to do returns its input.
  KubeconfigDetails none = Details();
  none.Clusters.clear();
  none.AuthInfo.clear();
  none.Contexts.clear();
  // None of these entries carries the program's metadata and nothing is requested, so there is
  // nothing to add or prune. The text also lacks apiVersion and kind, which shows that they are
  // added only when something else changes.
  const std::string foreign = "# x\nusers: [ {name: a, user: {token: t}} ]\n";
  EXPECT_EQ(Update(foreign, none), foreign);
}

TEST_F(Kubeconfig, UsersNullBecomesABlockList) {
  KubeconfigDetails d = Details();
  d.Clusters.clear();
  d.Contexts.clear();
  // The block list takes the place of the null, and the comment stays on the key's line. The
  // absent apiVersion goes to the top while kind stays where it was. No clusters or contexts key
  // is created, because nothing was requested for them.
  EXPECT_EQ(
      Update("users: null # none yet\nkind: Config\n", d),
      "apiVersion: v1\nusers: # none yet\n" +
          UserEntry("alice@acme", "acc1").substr(0, UserEntry("alice@acme", "acc1").size() - 1) +
          "\nkind: Config\n");
}

// Builds up one config in three updates, for acc2, acc3 and acc1, then runs a fourth for acc1 with
// a new cluster key and without acc3 in the valid list. Cluster c1 moves from old-key to prod
// because entries are matched by cluster ID rather than by name.
TEST_F(Kubeconfig, RenamedClusterIsReplacedAndOtherAccountsStayWhileGoneOnesArePruned) {
  // acc2 is still enrolled, acc3 is not.
  KubeconfigDetails other = Details("acc2");
  other.AuthInfo.clear();
  other.AuthInfo["bob"] = VDKUser();
  other.Contexts["x"] = ContextDetails{"staging", "c2", "bob", "ns"};
  other.Clusters.clear();
  other.Clusters["staging"] = ClusterDetails{"c2", "https://k8s.example:6443", "Q0E="};
  const std::string withAcc2 = Update("", other);
  KubeconfigDetails gone = Details("acc3");
  gone.AuthInfo.clear();
  gone.AuthInfo["carol"] = VDKUser();
  gone.Clusters.clear();
  gone.Clusters["dev"] = ClusterDetails{"c3", "https://k8s.example:6443", "Q0E="};
  gone.Contexts["x"] = ContextDetails{"dev", "c3", "carol", ""};
  // acc2 has to be listed, or this update would already prune bob's entries and the final checks
  // on them would fail.
  gone.ValidAccountIDs = {"acc2", "acc3"};
  const std::string withAcc3 = Update(withAcc2, gone);
  // acc1's cluster c1 was written under an old key.
  KubeconfigDetails old = Details();
  old.Clusters.clear();
  old.Clusters["old-key"] = ClusterDetails{"c1", "https://k8s.example:6443", "Q0E="};
  old.Contexts["x"] = ContextDetails{"old-key", "c1", "alice", ""};
  old.ValidAccountIDs = {"acc1", "acc2", "acc3"};
  const std::string withOld = Update(withAcc3, old);
  // Proves that the old name was really written; without this, finding it gone at the end would
  // say nothing.
  ASSERT_NE(withOld.find("name: old-key.acme"), std::string::npos);

  KubeconfigDetails now = Details();
  // Leaving out acc3 is what makes carol and dev go.
  now.ValidAccountIDs = {"acc2", "acc1"};
  const std::string out = Update(withOld, now);
  EXPECT_EQ(out.find("old-key"), std::string::npos) << out;
  EXPECT_EQ(out.find("carol"), std::string::npos) << out;
  EXPECT_EQ(out.find("dev.acme"), std::string::npos) << out;
  // Searching for the whole entry shows that another account's user is left exactly as it was, not
  // merely that its name is still there.
  EXPECT_NE(out.find(UserEntry("bob@acme", "acc2")), std::string::npos) << out;
  EXPECT_NE(out.find(ClusterEntry("staging.acme", "c2")), std::string::npos) << out;
  EXPECT_NE(out.find(ClusterEntry("prod.acme", "c1")), std::string::npos) << out;
  EXPECT_NE(out.find(UserEntry("alice@acme", "acc1")), std::string::npos) << out;
  // Stands in for a comparison of bob's whole context, since ContextEntry writes no namespace.
  EXPECT_NE(out.find("namespace: ns\n"), std::string::npos) << out;
}

// An empty request is not a request to leave things alone: the account's earlier cluster and
// context go, and the user is written again. The emptied sections keep their keys, with [] as the
// value.
TEST_F(Kubeconfig, NoClustersStillWritesTheUserAndDropsTheAccountsContextsAndClusters) {
  const std::string full = Update("", Details());
  KubeconfigDetails d = Details();
  d.Clusters.clear();
  d.Contexts.clear();
  EXPECT_EQ(Update(full, d), "apiVersion: v1\nkind: Config\nclusters: []\nusers:\n" +
                                 UserEntry("alice@acme", "acc1") + "contexts: []\n");
}

// The first input has a user with no extensions, the second one with another provider's extension.
// Neither belongs to the program, so the updater must not replace it, and ALICE@acme clashes with
// alice@acme because case is ignored.
TEST_F(Kubeconfig, DuplicateUserInAnyCaseFailsAndReturnsNothing) {
  for (const char* in : {"users:\n- name: ALICE@acme\n  user: {token: t}\n",
                         "users:\n- name: alice@acme\n  user:\n    extensions:\n    - name: m\n"
                         "      extension: {provider: other}\n"}) {
    auto out = updater->Update(in, Details());
    ASSERT_FALSE(out.has_value()) << in;
    // The error matches both the step that failed and its cause, and the message joins the two in
    // that order.
    EXPECT_TRUE(errors::Is(out.error(), ErrAddingUsers()));
    EXPECT_TRUE(errors::Is(out.error(), ErrDuplicateUser()));
    EXPECT_EQ(out.error().Message(),
              "could not add new users: user name \"alice@acme\" with a different account exists "
              "in kubeconfig file");
  }
  // Two enrolled accounts with one user name: the second to write fails.
  KubeconfigDetails a = Details("acc1");
  a.ValidAccountIDs = {"acc1", "acc2"};
  KubeconfigDetails b = Details("acc2");
  // With acc1 still valid its alice@acme entry stays in the file, so acc2's user of the same name
  // clashes with it.
  b.ValidAccountIDs = {"acc1", "acc2"};
  auto second = updater->Update(Update("", a), b);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(errors::Is(second.error(), ErrDuplicateUser()));
}

// Two cases have a second problem on purpose, to fix which check comes first. noTeam also has no
// account, yet the team name is reported; notListed gets text that is not YAML, yet the account
// list is reported, so that check runs before parsing.
TEST_F(Kubeconfig, ErrorsInTheirOrder) {
  KubeconfigDetails noTeam = Details();
  noTeam.TeamName = "";
  noTeam.AccountID = "";
  KubeconfigDetails noAccount = Details();
  noAccount.AccountID = "";
  KubeconfigDetails badURL = Details();
  // The port is not a number, so the URL can't be parsed.
  badURL.TeamURL = "https://h:x/";
  KubeconfigDetails notListed = Details();
  notListed.ValidAccountIDs = {"other"};
  KubeconfigDetails badType = Details();
  badType.AuthInfo["alice"].Type = "token";
  struct Case {
    KubeconfigDetails d;
    std::string in;
    // Null where the case names no error kind to compare with; then only the message is checked.
    const errors::Error* is;
    std::string message;
  } cases[] = {
      {noTeam, "", &ErrMissingTeamName(), "no team name found in requested kubeconfig change"},
      {noAccount, "", &ErrMissingAccountID(), "no account ID found in requested kubeconfig change"},
      {badURL, "", nullptr, "could not parse team url \"https://h:x/\": "},
      {notListed, "{[ not yaml", &ErrAccountIDMissingInValidList(),
       "current account ID is not part of list of valid account IDs"},
      {Details(), "a: [b\n", &ErrParseExistingKubeconfig(),
       "could not parse existing kubeconfig: "},
      {Details(), "- a\n- b\n", &ErrParseExistingKubeconfig(),
       "could not parse existing kubeconfig: the top level is not a mapping"},
      {badType, "", &ErrUnsupportedAuthInfo(),
       "could not add new users: unsupported authentication type: \"token\""},
  };
  for (const auto& c : cases) {
    auto out = updater->Update(c.in, c.d);
    ASSERT_FALSE(out.has_value()) << c.message;
    if (c.is != nullptr) {
      EXPECT_TRUE(errors::Is(out.error(), *c.is)) << out.error().Message();
    }
    // Only the start is compared, because some messages go on with details of the parse failure.
    EXPECT_TRUE(out.error().Message().starts_with(c.message)) << out.error().Message();
  }
}

// The extension has the program's metadata name, but its value is a list, so no provider can be
// read from it. The updater then treats the context as someone else's and keeps it, and logs a
// warning instead of failing.
TEST_F(Kubeconfig, UndecodableExtensionIsForeignAndWarned) {
  const std::string in =
      "contexts:\n"
      "- name: odd\n"
      "  context:\n"
      "    cluster: x\n"
      "    extensions:\n"
      "    - name: ybx-metadata\n"
      "      extension: [not, a, mapping]\n";
  const std::string out = Update(in, Details());
  // The whole input must follow the two added keys in one piece, so everything new comes after the
  // odd context.
  EXPECT_TRUE(out.starts_with("apiVersion: v1\nkind: Config\n" + in.substr(0, in.size()))) << out;
  bool warned = false;
  for (const auto& r : logs->Records()) {
    warned =
        warned || r.message == "failed to decode extension node, config file may not be correct";
  }
  EXPECT_TRUE(warned);
}

// Both items name the account old, which isn't in the valid list, so the entry qualifies for
// removal twice. Cutting it out twice would damage the text around it, such as the kept user. The
// extension names a and b show that the provider value marks an entry as the program's own, not
// the extension's name.
TEST_F(Kubeconfig, EntryWithTwoMatchingItemsIsRemovedOnce) {
  const std::string in =
      "users:\n"
      "- name: gone\n"
      "  user:\n"
      "    extensions:\n"
      "    - {name: a, extension: {provider: kubernetes.vardeko.com, vdk-account-id: old}}\n"
      "    - {name: b, extension: {provider: kubernetes.vardeko.com, vdk-account-id: old}}\n"
      "- name: kept\n"
      "  user: {token: t}\n";
  KubeconfigDetails d = Details();
  d.Clusters.clear();
  d.Contexts.clear();
  d.AuthInfo.clear();
  EXPECT_EQ(Update(in, d),
            "apiVersion: v1\nkind: Config\nusers:\n- name: kept\n  user: {token: t}\n");
}

TEST_F(Kubeconfig, FlowSectionsThatChangeBecomeBlockListsKeepingTheirItems) {
  const std::string in =
      "apiVersion: v1\nkind: Config\n"
      "clusters: [{name: minikube, cluster: {server: \"https://m:8443\"}}]  # flow\n"
      "users: [{name: minikube, user: {token: abc}}]\n"
      "contexts: [\n  {name: m, context: {cluster: minikube, user: minikube}}\n]\n"
      "current-context: m\n";
  // Only the list around the items is rewritten; each item keeps its own flow text behind a dash
  // at column 4. The comment after the closing bracket moves up to the key's line with its two
  // spaces.
  const std::string want =
      "apiVersion: v1\nkind: Config\nclusters:  # flow\n"
      "    - {name: minikube, cluster: {server: \"https://m:8443\"}}\n" +
      ClusterEntry("prod.acme", "c1") + "users:\n    - {name: minikube, user: {token: abc}}\n" +
      UserEntry("alice@acme", "acc1") +
      "contexts:\n    - {name: m, context: {cluster: minikube, user: minikube}}\n" +
      ContextEntry("alice@prod.acme", "prod.acme", "alice@acme", "acc1", "c1") +
      "current-context: m\n";
  const std::string once = Update(in, Details());
  EXPECT_EQ(once, want);
  EXPECT_EQ(Update(once, Details()), want);

  // Entries of a gone account written in flow style are pruned as items;
  // the foreign ones stay as they were.
  const std::string ours =
      "users: [{name: bob@acme, user: {extensions: [{name: ybx-metadata, extension: "
      "{provider: kubernetes.vardeko.com, vdk-account-id: gone}}]}}, "
      "{name: minikube, user: {token: abc}}]\n";
  const std::string pruned = Update(ours, Details());
  EXPECT_EQ(pruned.find("bob@acme"), std::string::npos) << pruned;
  // The foreign item has to come right after the key, so bob's item leaves no gap or stray comma
  // behind.
  EXPECT_NE(pruned.find("users:\n    - {name: minikube, user: {token: abc}}\n"), std::string::npos)
      << pruned;
}

TEST_F(Kubeconfig, AKubeconfigWrittenAsJSONIsEditedKeepingItsEntries) {
  const std::string in = R"({
    "apiVersion": "v1",
    "kind": "Config",
    "clusters": [
        {
            "name": "minikube",
            "cluster": {"server": "https://m:8443"}
        }
    ],
    "users": [{"name": "minikube", "user": {"token": "abc"}}],
    "contexts": [],
    "current-context": "minikube",
    "preferences": {}
}
)";
  // The outer braces and the commas between top-level keys go, while the keys keep their quotes
  // and their order. Inside the multi-line minikube item the later lines move right by 12, from
  // columns 12 and 8 to 24 and 20, so they keep their distance from each other and stay deeper
  // than the dash.
  const std::string want =
      "\"apiVersion\": \"v1\"\n\"kind\": \"Config\"\n\"clusters\":\n"
      "    - {\n" +
      std::string(24, ' ') + "\"name\": \"minikube\",\n" + std::string(24, ' ') +
      "\"cluster\": {\"server\": \"https://m:8443\"}\n" + std::string(20, ' ') + "}\n" +
      ClusterEntry("prod.acme", "c1") +
      "\"users\":\n    - {\"name\": \"minikube\", \"user\": {\"token\": \"abc\"}}\n" +
      UserEntry("alice@acme", "acc1") + "\"contexts\":\n" +
      ContextEntry("alice@prod.acme", "prod.acme", "alice@acme", "acc1", "c1") +
      "\"current-context\": \"minikube\"\n\"preferences\": {}\n";
  const std::string once = Update(in, Details());
  EXPECT_EQ(once, want);
  // If the shift were applied again to the block form, the item would move further right with
  // every update.
  EXPECT_EQ(Update(once, Details()), want);

  // Nothing to change: the JSON text comes back as it was.
  KubeconfigDetails none = Details();
  none.Clusters.clear();
  none.Contexts.clear();
  none.AuthInfo.clear();
  EXPECT_EQ(Update(in, none), in);
}

// A YAML flow mapping at the top level is laid out as a block mapping for
// the update; the comments among its entries and inside the section lists
// that change are kept where they stood.
TEST_F(Kubeconfig, FlowTopLevelKeepsItsComments) {
  const std::string in =
      "# head\n"
      "{apiVersion: v1, # note on the version\n"
      "  # before kind\n"
      "  kind: Config,\n"
      "  clusters: [ # the clusters\n"
      "    {name: minikube, cluster: {server: \"https://m:8443\"}}, # local one\n"
      "    # more to come\n"
      "    {name: other, cluster: {server: \"https://o:8443\"}}\n"
      "  ],\n"
      "  users: [{name: minikube, user: {token: abc}}],\n"
      "  preferences: # none yet\n"
      "    {},\n"
      "  current-context: minikube # the one in use\n"
      "  # last words\n"
      "}\n"
      "# tail\n";
  // Each comment finds a place in the block form: one after the opening bracket gets its own line
  // above the first item, one between a key and its value goes above the key, and one after an
  // entry stays on that entry's line. The input has no contexts, so that section is added after
  // the last key but before the comments that closed the mapping.
  const std::string want =
      "# head\n"
      "apiVersion: v1 # note on the version\n"
      "# before kind\n"
      "kind: Config\n"
      "clusters:\n"
      "    # the clusters\n"
      "    - {name: minikube, cluster: {server: \"https://m:8443\"}} # local one\n"
      "    # more to come\n"
      "    - {name: other, cluster: {server: \"https://o:8443\"}}\n" +
      ClusterEntry("prod.acme", "c1") + "users:\n    - {name: minikube, user: {token: abc}}\n" +
      UserEntry("alice@acme", "acc1") + "# none yet\npreferences: {}\n" +
      "current-context: minikube # the one in use\ncontexts:\n" +
      ContextEntry("alice@prod.acme", "prod.acme", "alice@acme", "acc1", "c1") +
      "# last words\n# tail\n";
  const std::string once = Update(in, Details());
  EXPECT_EQ(once, want);
  EXPECT_EQ(Update(once, Details()), want);

  // A flow list whose entries all go keeps its comments too; so does an
  // empty flow mapping.
  const std::string gone =
      "users: [ # ours only\n"
      "  {name: bob@acme, user: {extensions: [{name: ybx-metadata, extension: "
      "{provider: kubernetes.vardeko.com, vdk-account-id: gone}}]}}]\n";
  KubeconfigDetails none = Details();
  none.Clusters.clear();
  none.Contexts.clear();
  none.AuthInfo.clear();
  // The account gone isn't in the valid list, so the only item goes. The list becomes [] and its
  // comment moves to an indented line below.
  EXPECT_EQ(Update(gone, none), "apiVersion: v1\nkind: Config\nusers: []\n    # ours only\n");
  // With a start position of 0, rfind can match only at the very beginning, so this is a
  // starts-with check.
  EXPECT_EQ(Update("{ # nothing yet\n}\n", Details()).rfind("# nothing yet\napiVersion: v1\n", 0),
            0u);

  // Every truncation either updates into text that reads back or fails.
  for (size_t n = 0; n <= in.size(); ++n) {
    // Cuts after every byte, from the empty text to the whole input, so the end falls inside
    // words, quotes, comments and open brackets. The updater is called directly because an error
    // is an acceptable answer here.
    auto out = updater->Update(in.substr(0, n), Details());
    if (out) {
      EXPECT_TRUE(yamltext::Parse(*out).has_value()) << n << ": " << *out;
    }
  }
}

}  // namespace
}  // namespace kubernetes
