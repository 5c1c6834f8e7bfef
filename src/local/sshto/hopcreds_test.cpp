// The planning around the hop blocks: credentials written with their
// expiries and modes, the service's warnings and the user's answer, the
// temporary configuration, and what the real ssh reads from it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "conc/chan.h"
#include "local/sshto/hop_test_util.h"
#include "local/sshto/launcher.h"
#include "pkistore/pkistore.h"
#include "slog/capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_home.h"
#include "timestamp/timestamp.h"
#include "vdk/interaction/activities.h"

namespace local::sshto {
namespace {

using nlohmann::json;
using testsupport::CertCred;
using testsupport::CertKit;
using testsupport::Info;
using testsupport::SSHHop;
namespace fs = std::filesystem;
namespace vi = vdk::interaction;

// Answers the warning question as scripted and records what was shown.
class WarningUser final : public vi::Activities {
 public:
  enum class Answer { kYes, kNo, kCanceled, kFailed, kNever };
  Answer answer = Answer::kYes;

  std::vector<std::string> Questions() {
    std::lock_guard lock(mu_);
    return questions_;
  }
  std::vector<std::string> Notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }

  vi::AnswerQueue<vi::ConfirmResult> ConfirmWithWarning(const ctx::Context&,
                                                        std::string question) override {
    {
      std::lock_guard lock(mu_);
      questions_.push_back(question);
    }
    switch (answer) {
      case Answer::kYes:
        return vi::Answered(vi::ConfirmResult{{}, true});
      case Answer::kNo:
        return vi::Answered(vi::ConfirmResult{{}, false});
      case Answer::kCanceled:
        return vi::Answered(vi::ConfirmResult{ctx::Canceled(), false});
      case Answer::kFailed:
        return vi::Answered(vi::ConfirmResult{errors::New("tty gone"), false});
      case Answer::kNever:
        break;
    }
    return never_;
  }
  errors::Status WarningWithoutPrompt(const ctx::Context&, std::string message) override {
    std::lock_guard lock(mu_);
    notes_.push_back(message);
    return {};
  }
  vi::AnswerQueue<vi::ConfirmResult> ConfirmToExit(const ctx::Context&, std::string) override {
    return never_;
  }
  vi::AnswerQueue<vi::ConfirmResult> ConfirmUnenrollFromTeam(const ctx::Context&,
                                                             std::string) override {
    return never_;
  }
  vi::AnswerQueue<vi::ADCredentials> RequestActiveDirectoryCredentials(
      const ctx::Context&, std::vector<std::string>) override {
    return vi::Answered(vi::ADCredentials{errors::New("not here"), "", ""});
  }
  vi::AnswerQueue<vi::UserAccessMethodResult> RequestUserAccessMethod(
      const ctx::Context&, std::string, std::vector<client::sdk::UserAccessMethod>) override {
    return vi::Answered(vi::UserAccessMethodResult{});
  }
  vi::AnswerQueue<vi::UserAccessMethodResultForGeneratedRecords>
  RequestUserAccessMethodForGeneratedRecords(const ctx::Context&, std::string,
                                             std::vector<apiclient::UserAccessMethod>) override {
    return vi::Answered(vi::UserAccessMethodResultForGeneratedRecords{});
  }
  vi::AnswerQueue<vi::AccessRequestPendingResult> ShowAccessRequestPending(const ctx::Context&,
                                                                           std::string,
                                                                           std::string) override {
    return vi::Answered(vi::AccessRequestPendingResult{});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> questions_, notes_;
  vi::AnswerQueue<vi::ConfirmResult> never_ = std::make_shared<conc::Chan<vi::ConfirmResult>>(1);
};

class HopCredsTest : public testsupport::HopFixture {
 protected:
  void SetUp() override {
    HopFixture::SetUp();
    old_ = vi::User();
    vi::SetUser(user_);
  }
  void TearDown() override { vi::SetUser(old_); }

  const CertKit& Kit() {
    if (kit_.certLine.empty()) kit_ = CertKit::Make(keys_.Path(), "alice");
    return kit_;
  }
  json TwoHops(const std::string& bastion = "bastion.example") {
    return {{"hops", {SSHHop(bastion, "c-b", 2201), SSHHop("web-1.example", "c-t", 2202)}},
            {"credentials",
             {{"c-b", CertCred("ops", Kit(), {"[bastion.example]:2201 " + HostKey()})},
              {"c-t", CertCred("alice", Kit(), {"[web-1.example]:2202 " + HostKey()})}}}};
  }
  std::string HostKey() {
    if (hostKey_.empty()) {
      const std::string path = (keys_.Path() / "host").string();
      vdktest::RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path});
      hostKey_ = vdktest::ReadFile(path + ".pub");
      hostKey_ = hostKey_.substr(0, hostKey_.find(" ", hostKey_.find(' ') + 1));
    }
    return hostKey_;
  }
  bool NothingWritten() {
    return !fs::exists(data_.Path() / "ssh") && !fs::exists(data_.Path() / "ssh_known_hosts");
  }
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static timestamp::Time Stamp(const fs::path& p) {
    auto t = pkistore::ReadStamp(vdktest::ReadFile(p));
    EXPECT_TRUE(t) << p;
    return t.value_or(timestamp::Time());
  }

  std::shared_ptr<WarningUser> user_ = std::make_shared<WarningUser>();
  std::shared_ptr<vi::Activities> old_;
  vdktest::TempDir keys_;
  CertKit kit_;
  std::string hostKey_;
};

TEST_F(HopCredsTest, CertificateCredentialOnDisk) {
  auto cred = Info(TwoHops()).GetSSHConnectionCred("c-t");
  ASSERT_TRUE(cred) << cred.error().Message();
  auto disk = client_->WriteSSHCredential(ctx::Background(), *cred);
  ASSERT_TRUE(disk) << disk.error().Message();
  EXPECT_EQ(disk->UserName, "alice");
  EXPECT_FALSE(disk->EncryptedPasswordAccess);
  EXPECT_EQ(disk->CertificatePath, disk->PrivateKeyPath + "-cert.pub");
  EXPECT_EQ(fs::path(disk->PrivateKeyPath).parent_path(), data_.Path() / "ssh");
  EXPECT_TRUE(fs::path(disk->PrivateKeyPath).filename().string().ends_with("42"));
  EXPECT_EQ(Mode(data_.Path() / "ssh"), 0700u);
  EXPECT_EQ(Mode(disk->PrivateKeyPath), 0600u);
  EXPECT_EQ(Mode(disk->CertificatePath), 0600u);
  const std::string certBlob = Kit().certLine.substr(0, Kit().certLine.rfind(' '));
  EXPECT_EQ(vdktest::ReadFile(disk->CertificatePath), certBlob + "\n");
  // The certificate ends 2030-01-02T03:04:05Z; its known hosts 38 hours on.
  EXPECT_EQ(vdktest::ReadFile(disk->KnownHostsPath),
            "# generated by Vardeko\n# vdk-expires: 2030-01-03T17:04:05Z\n"
            "[web-1.example]:2202 " +
                HostKey() + "\n");
  EXPECT_EQ(Mode(disk->KnownHostsPath), 0600u);
}

// A certificate valid for ever (all bits set) once became -1: its
// known-hosts file was stamped 1970 and swept by the next import.
TEST_F(HopCredsTest, ACertificateValidForEverKeepsItsKnownHosts) {
  for (const char* validity : {"always:forever", "always:99991231000000Z"}) {
    SCOPED_TRACE(validity);
    kit_ = CertKit::Make(keys_.Path(), "alice", validity);
    auto cred = Info(TwoHops()).GetSSHConnectionCred("c-t");
    ASSERT_TRUE(cred) << cred.error().Message();
    auto disk = client_->WriteSSHCredential(ctx::Background(), *cred);
    ASSERT_TRUE(disk) << disk.error().Message();
    auto stamp = Stamp(disk->KnownHostsPath).FormatRFC3339();
    EXPECT_EQ(stamp.value_or(""), "9999-12-31T23:59:59Z");
    auto known = pkistore::NewKnownHostsDiskStore((data_.Path() / "ssh_known_hosts").string());
    ASSERT_TRUE(known->RemoveOlderThan(ctx::Background(), timestamp::Now()));
    EXPECT_TRUE(fs::exists(disk->KnownHostsPath));
    auto ssh = pkistore::NewSSHDiskStore((data_.Path() / "ssh").string());
    ASSERT_TRUE(ssh->RemoveOlderThan(ctx::Background(), timestamp::Now()));
    EXPECT_TRUE(fs::exists(disk->PrivateKeyPath));
  }
}

TEST_F(HopCredsTest, PasswordAndOtherCredentials) {
  client::sdk::ConnectionCredential cred;
  ASSERT_TRUE(cred.UnmarshalJSON(R"({"type":"ssh-password","ssh_user_name":"x",
      "ssh_known_hosts":["h1 ssh-ed25519 AAAA"],
      "details":{"username":"dbadmin","encrypted_password":"jwe"}})"));
  const auto before = timestamp::Now();
  auto disk = client_->WriteSSHCredential(ctx::Background(), cred);
  ASSERT_TRUE(disk) << disk.error().Message();
  EXPECT_EQ(disk->UserName, "dbadmin");
  EXPECT_TRUE(disk->EncryptedPasswordAccess);
  EXPECT_TRUE(disk->PrivateKeyPath.empty());
  EXPECT_FALSE(fs::exists(data_.Path() / "ssh"));
  const auto expires = Stamp(disk->KnownHostsPath);
  EXPECT_EQ(expires.Offset(), 0);
  EXPECT_GE(expires.Unix(), before.Add(std::chrono::hours(38)).Unix());
  EXPECT_LE(expires.Unix(), timestamp::Now().Add(std::chrono::hours(38)).Unix() + 1);

  ASSERT_TRUE(cred.UnmarshalJSON(R"({"type":"rdp","details":{"server_username":"u"}})"));
  disk = client_->WriteSSHCredential(ctx::Background(), cred);
  ASSERT_FALSE(disk);
  EXPECT_EQ(disk.error().Message(),
            "non-SSH credential type rdp found when writing SSH credentials");

  // A key that does not parse is refused without quoting it.
  json bad = CertCred("alice", Kit(), {});
  bad["details"]["private_key"] =
      "-----BEGIN PRIVATE KEY-----\nU0VDUkVU\n-----END PRIVATE KEY-----\n";
  ASSERT_TRUE(cred.UnmarshalJSON(bad.dump()));
  disk = client_->WriteSSHCredential(ctx::Background(), cred);
  ASSERT_FALSE(disk);
  EXPECT_EQ(disk.error().Message().find("U0VDUkVU"), std::string::npos);
}

TEST_F(HopCredsTest, WarningsAndTheAnswer) {
  const std::string sha1 = "This connection uses the deprecated ssh-rsa algorithm (server x)";
  struct Case {
    const char* name;
    std::vector<std::string> warnings;
    bool allowSHA1;
    WarningUser::Answer answer;
    std::string question;  // "" when none is asked
    std::string err;       // "" when the planning goes on
  } cases[] = {
      {"none", {}, false, WarningUser::Answer::kNo, "", ""},
      {"two, yes",
       {"w1", "w2"},
       false,
       WarningUser::Answer::kYes,
       "w1\nw2\n\nDo you want to continue",
       ""},
      {"declined",
       {"w1"},
       false,
       WarningUser::Answer::kNo,
       "w1\n\nDo you want to continue",
       "action cancelled by user"},
      {"cancelled answer",
       {"w1"},
       false,
       WarningUser::Answer::kCanceled,
       "w1\n\nDo you want to continue",
       "SSH cancelled"},
      {"failed answer",
       {"w1"},
       false,
       WarningUser::Answer::kFailed,
       "w1\n\nDo you want to continue",
       "SSH cancelled: tty gone"},
      {"sha1 allowed", {sha1}, true, WarningUser::Answer::kNo, "", ""},
      {"sha1 not allowed",
       {sha1},
       false,
       WarningUser::Answer::kYes,
       sha1 + "\n\nDo you want to continue",
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(data_.Path());
    user_ = std::make_shared<WarningUser>();
    vi::SetUser(user_);
    user_->answer = tc.answer;
    vdktest::ScopedEnv env("VDK_ALLOW_INSECURE_SHA1_SSH", tc.allowSHA1 ? "1" : "");
    json j = TwoHops();
    if (!tc.warnings.empty()) j["metadata"]["warnings"] = tc.warnings;
    auto alias = client_->PrepareConfig(ctx::Background(), Info(j));
    auto questions = user_->Questions();
    if (tc.question.empty()) {
      EXPECT_TRUE(questions.empty());
    } else {
      EXPECT_EQ(questions, std::vector<std::string>{tc.question});
    }
    if (tc.err.empty()) {
      ASSERT_TRUE(alias) << alias.error().Message();
      EXPECT_EQ(*alias, "VARDEKO-SYNTHESIZED-HOP-1");
    } else {
      ASSERT_FALSE(alias);
      EXPECT_EQ(alias.error().Message(), tc.err);
      EXPECT_TRUE(NothingWritten());
    }
    if (tc.allowSHA1) {
      EXPECT_EQ(user_->Notes(), std::vector<std::string>{
                                    sha1 + "\nWarning ignored as VDK_ALLOW_INSECURE_SHA1_SSH is "
                                           "set. Continuing...\n\n"});
    }
  }

  user_->answer = WarningUser::Answer::kNever;
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(50));
  json j = TwoHops();
  j["metadata"]["warnings"] = {"w1"};
  auto alias = client_->PrepareConfig(c, Info(j));
  cancel();
  ASSERT_FALSE(alias);
  EXPECT_EQ(alias.error().Message(), "SSH cancelled: context deadline exceeded");
  EXPECT_TRUE(errors::Is(alias.error(), ctx::DeadlineExceeded()));
}

TEST_F(HopCredsTest, TemporaryConfigurationAndItsRefusals) {
  const auto before = timestamp::Now();
  auto alias = client_->PrepareConfig(ctx::Background(), Info(TwoHops()));
  ASSERT_TRUE(alias) << alias.error().Message();
  EXPECT_EQ(Mode(client_->tmpCfg), 0600u);
  const auto expires = Stamp(client_->tmpCfg);
  EXPECT_GE(expires.Unix(), before.Add(std::chrono::seconds(30)).Unix());
  EXPECT_LE(expires.Unix(), timestamp::Now().Add(std::chrono::seconds(30)).Unix() + 1);
  const std::string text = vdktest::ReadFile(client_->tmpCfg);
  EXPECT_NE(text.find("Host VARDEKO-SYNTHESIZED-HOP-1\n"), std::string::npos) << text;

  // A gateway alone: nothing planned, the file holds only its header.
  fs::remove_all(data_.Path());
  json gw = {{"hops", {{{"type", "gateway"}, {"hop_details", {{"address", "gw:443"}}}}}}};
  alias = client_->PrepareConfig(ctx::Background(), Info(gw));
  ASSERT_TRUE(alias) << alias.error().Message();
  EXPECT_EQ(*alias, "");
  const std::string header = vdktest::ReadFile(client_->tmpCfg);
  EXPECT_TRUE(header.starts_with("# generated by Vardeko\n# vdk-expires: ")) << header;
  EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(data_.Path() / "ssh"), {}), 1);

  // A bad address fails before any file is written.
  fs::remove_all(data_.Path());
  alias = client_->PrepareConfig(ctx::Background(), Info(TwoHops("a;touch x")));
  ASSERT_FALSE(alias);
  EXPECT_NE(alias.error().Message().find("\"a;touch x\""), std::string::npos)
      << alias.error().Message();
  EXPECT_TRUE(NothingWritten());

  alias = client_->PrepareConfig(ctx::Background(), Info(json{{"hops", json::array()}}));
  ASSERT_FALSE(alias);

  // A malformed user configuration fails the planning.
  UserConfig("Host x\n  Port notanumber\n");
  alias = client_->PrepareConfig(ctx::Background(), Info(TwoHops()));
  ASSERT_FALSE(alias);
}

TEST_F(HopCredsTest, UnresolvedTargetIsWarnedAbout) {
  constexpr std::string_view kFallback =
      "Vardeko was unable to resolve this host, falling back to locally supported auth methods";
  for (bool targetHasCred : {true, false}) {
    SCOPED_TRACE(targetHasCred ? "bastion unresolved" : "target unresolved");
    json j = TwoHops();
    j["hops"][targetHasCred ? 0 : 1]["hop_details"].erase("credential_key");
    auto capture = std::make_shared<slog::CaptureHandler>();
    const auto old = slog::Default();
    slog::SetDefault(slog::Logger(capture));
    auto alias = client_->PrepareConfig(ctx::Background(), Info(j));
    slog::SetDefault(old);
    ASSERT_TRUE(alias) << alias.error().Message();
    size_t warned = 0, hops = 0;
    for (const auto& r : capture->Records()) {
      warned += r.message == kFallback;
      hops += r.message.starts_with("hop[");
    }
    EXPECT_EQ(warned, targetHasCred ? 0u : 1u);
    EXPECT_EQ(hops, 2u);
  }
}

// The written file as the real ssh reads it, in both ProxyCommand forms.
TEST_F(HopCredsTest, SystemSSHAcceptsThePlan) {
  vdktest::TempHome home;
  for (bool inProcess : {false, true}) {
    SCOPED_TRACE(inProcess ? "in-process" : "system ssh");
    client_->useInternalClientForPortForwarding = inProcess;
    auto alias = client_->PrepareConfig(ctx::Background(), Info(TwoHops()));
    ASSERT_TRUE(alias) << alias.error().Message();
    const std::string out =
        vdktest::RunTool({"ssh", "-G", "-F", client_->tmpCfg, "VARDEKO-SYNTHESIZED-HOP-1"});
    auto has = [&](const std::string& line) {
      EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << out;
    };
    const std::string keyPath = client_->cfg[1]->IdentityFile->front();
    has("hostname web-1.example");
    has("user alice");
    has("port 2202");
    has("identityfile " + keyPath);
    has("userknownhostsfile " + client_->cfg[1]->UserKnownHostsFile->front());
    has("stricthostkeychecking true");
    has("identitiesonly yes");
    has("serveraliveinterval 60");
    has("forwardagent no");
    if (inProcess) {
      has(R"(proxycommand {"host":"VARDEKO-SYNTHESIZED-HOP-0","port_forward_method":"native"})");
    } else {
      has("proxycommand /usr/bin/ssh -F " + client_->tmpCfg +
          " -W %h:%p VARDEKO-SYNTHESIZED-HOP-0");
    }
    const std::string first =
        vdktest::RunTool({"ssh", "-G", "-F", client_->tmpCfg, "VARDEKO-SYNTHESIZED-HOP-0"});
    EXPECT_NE(first.find("\nhostname bastion.example\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\nuser ops\n"), std::string::npos) << first;
    EXPECT_EQ(first.find("\nproxycommand "), std::string::npos) << first;
  }
}

}  // namespace
}  // namespace local::sshto
