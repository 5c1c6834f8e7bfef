// `vdk rdp` end to end: the real program against the fake service. The
// signing certificate is printed and read back by the openssl command; a
// session on this machine (no viewer) fails after asking for RDP connection
// information; and in a private mount namespace where a fake MacFreeRDP sits
// at its macOS path, brokered and vaulted-password sessions run through a
// python3-grpcio broker to the fake viewer, whose exit status becomes the
// command's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "build_paths.h"
#include "e2e/e2e_fixture.h"
#include "testing/broker_peer.h"
#include "testing/files.h"
#include "testing/run_tool.h"
#include "testing/test_ca.h"
#include "text/hex.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kNotice[] =
    "\nThis command only prints the thumbprint and certificate. It does not install or modify "
    "anything\non this machine.\n\nRDP signing certificate thumbprint: \n";
constexpr char kPEMHeading[] = "\n\nRDP signing certificate (PEM):\n";
constexpr char kNoViewer[] =
    "No valid RDP client found on system. Please install one before retrying:\nDownload Royal "
    "TSX from https://docs.vardeko.com/rdp/royal-tsx\nDownload MacFreeRDP from "
    "https://docs.vardeko.com/rdp/macfreerdp\n";

// Runs "$@" chrooted into a copy of / made of bind mounts, in a mount
// namespace of its own, with the viewer $2 added at MacFreeRDP's macOS path;
// $1 is an empty directory for the new root. The machine's own mounts and
// files stay untouched.
constexpr char kAppsNamespace[] = R"sh(set -e
root=$1; viewer=$2; shift 2
mount -t tmpfs -o mode=0755 tmpfs "$root"
for e in /*; do
  n=${e#/}
  if [ -L "$e" ]; then ln -s "$(readlink "$e")" "$root/$n"
  elif [ -d "$e" ]; then mkdir "$root/$n"; mount --rbind "$e" "$root/$n"
  else : > "$root/$n"; mount --bind "$e" "$root/$n"; fi
done
app="$root/Applications/MacFreeRDP.app/Contents/MacOS"
mkdir -p "$app"
cp "$viewer" "$app/MacFreeRDP"
chmod 0755 "$app/MacFreeRDP"
exec chroot "$root" /bin/sh -c 'cd "$0" && exec "$@"' "$PWD" "$@"
)sh";

// The uppercase hex SHA digest of the certificate file, by the openssl
// command ("sha256 Fingerprint=AB:CD:...").
std::string Fingerprint(const fs::path& cert, const std::string& alg) {
  std::string out = vdktest::RunTool(
      {"openssl", "x509", "-noout", "-fingerprint", "-" + alg, "-in", cert.string()});
  out = out.substr(out.find('=') + 1);
  std::string hex;
  for (char c : out) {
    if (c != ':' && c != '\n') hex += c;
  }
  return hex;
}

class RDP : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped()) return;
    signing_ = vdktest::OpensslSelfSigned(certs_.Path(), "rdp-signing", {}, /*rsa=*/true);
  }

  // An RDP target of the service behind a broker on port.
  void AddRDPHost(const std::string& name, const std::string& type, int port,
                  const std::string& username, const std::string& password = "") {
    service_.AddHost({.name = name,
                      .id = "srv-" + name,
                      .hostname = name + ".internal",
                      .broker_port = port,
                      .broker_cert_pem = broker_.cert_pem,
                      .rdp_type = type,
                      .rdp_username = username,
                      .rdp_password = password});
  }

  std::vector<std::string> RequestPaths() {
    std::vector<std::string> out;
    for (const auto& r : service_.Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  vdktest::TempDir certs_;
  vdktest::CertAndKey signing_;
  vdktest::CertAndKey broker_ = vdktest::OpensslSelfSigned(certs_.Path(), "broker");
};

TEST_F(RDP, CertificateIsPrintedExactlyAndReadsBackAsTheServedOne) {
  service_.SetRDPSigningCertificate(signing_.cert_pem);
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  const fs::path served = certs_.Path() / "rdp-signing.crt";
  const std::string thumbprints =
      "sha256:" + Fingerprint(served, "sha256") + "," + Fingerprint(served, "sha1");

  // A server argument and the other flags are ignored.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"rdp", "--certificate"},
           {"rdp", "--certificate", "--no-client-launch", "--via", "b1", "web01"}}) {
    SCOPED_TRACE(args.size());
    Ran r = Vdk(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string head = kNotice + thumbprints + kPEMHeading;
    ASSERT_THAT(r.out, StartsWith(head));
    const std::string pem = r.out.substr(head.size());
    for (size_t at = 0, next; (next = pem.find('\n', at)) != std::string::npos; at = next + 1) {
      EXPECT_LE(next - at, 64u);
    }
    const fs::path printed = work_.Path() / "printed.pem";
    vdktest::WriteFile(printed, pem);
    EXPECT_EQ(vdktest::RunTool({"openssl", "x509", "-in", printed.string(), "-outform", "DER"}),
              vdktest::RunTool({"openssl", "x509", "-in", served.string(), "-outform", "DER"}));
  }

  // Bad answers print nothing.
  const std::string path = "/v1/teams/acme/rdp-signing-certificate";
  const std::string lower = R"([{"certificate":"AAAA","thumbprints":[)"
                            R"({"algorithm":"sha256","thumbprint":"BB"},)"
                            R"({"algorithm":"SHA1","thumbprint":"AA"}]}])";
  service_.OnPath(path, {vdktest::Answer(200, lower)});
  Ran r = Vdk({"rdp", "--certificate"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: expected SHA256 and SHA1 thumbprints, got [{Algorithm:sha256 Thumbprint:BB} "
            "{Algorithm:SHA1 Thumbprint:AA}]\n");
  const std::string one = R"({"certificate":"AAAA","thumbprints":[]})";
  service_.OnPath(path, {vdktest::Answer(200, "[" + one + "," + one + "]")});
  r = Vdk({"rdp", "--certificate"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: failed to fetch RDP signing certificate: expected exactly one rdp signing "
            "certificate, got 2\n");
}

TEST_F(RDP, NoClientLaunchIsRefusedBeforeAnyRequest) {
  AddRDPHost("web01", "brokered", 1, "alice");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  service_.ClearRequests();
  Ran r = Vdk({"rdp", "--no-client-launch", "web01"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "--no-client-launch is only supported on Windows\n");
  EXPECT_THAT(RequestPaths(), ::testing::IsEmpty());
}

TEST_F(RDP, WithoutAViewerTheSessionFailsAfterAskingForRDPConnectionInformation) {
  AddRDPHost("web01", "brokered", 1, "alice");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  service_.ClearRequests();
  Ran r = Vdk({"rdp", "web01"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, std::string(kNoViewer) + "\n");
  bool resolved = false, asked_rdp = false;
  for (const auto& s : service_.Requests()) {
    resolved = resolved || s.path == "/v1/resolve";
    if (s.path == "/v1/teams/acme/connection_info") {
      asked_rdp = nlohmann::json::parse(s.body).value("connection_type", "") == "rdp";
    }
  }
  EXPECT_TRUE(resolved);
  EXPECT_TRUE(asked_rdp);
}

// The stand-in viewer's session: connects to the proxy at argv[1]
// ("host:port"), sends "ping", prints the four bytes that come back.
constexpr char kReadEcho[] =
    "import socket,sys\n"
    "h,p=sys.argv[1].rsplit(\":\",1)\n"
    "s=socket.create_connection((h,int(p)))\n"
    "s.sendall(b\"ping\")\n"
    "got=b\"\"\n"
    "while len(got)<4:\n"
    "  b=s.recv(4-len(got))\n"
    "  if not b: break\n"
    "  got+=b\n"
    "sys.stdout.write(got.decode())\n";

// Sessions with a viewer: root and unshare for the namespace, python3-grpcio
// for the broker, python3-cryptography for the service's seal.
class RDPWithViewer : public RDP {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare") || !fs::exists("/usr/sbin/chroot")) {
      GTEST_SKIP() << "needs root, unshare and chroot";
    }
    if (!vdktest::BrokerPeer::Available()) GTEST_SKIP() << "no python3-grpcio";
    RDP::SetUp();
    if (IsSkipped()) return;
    // The platform's tools the viewer asks: a recent version, and focus.
    stubs_->Add("mdls", vdktest::CannedStub().WithStdout("3.1.0"));
    stubs_->Add("osascript", vdktest::CannedStub());
    // Like a real viewer it connects to the loopback proxy it is given and
    // talks through the broker (which echoes), then fails with its own
    // status after its connection has ended.
    const std::string out = seen_.Path().string();
    vdktest::WriteFile(viewer_, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out + "/args'\ncat > '" +
                                    out +
                                    "/stdin'\n"
                                    "for a; do case $a in /v:*) addr=${a#/v:};; esac; done\n"
                                    "/usr/bin/python3 -c '" +
                                    kReadEcho + "' \"$addr\" > '" + out + "/echo'\nexit 3\n");
  }

  // The arguments of unshare that run vdk with args in the namespace
  // where the viewer is.
  std::vector<std::string> WithViewer(std::vector<std::string> args) {
    std::vector<std::string> argv = {
        "-m", "--propagation",       "private",        "/bin/sh", "-c", kAppsNamespace,
        "sh", root_.Path().string(), viewer_.string(), VDK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  Ran VdkWithViewer(std::vector<std::string> args) {
    return Run("/usr/bin/unshare", WithViewer(std::move(args)));
  }
  // The python3-grpcio broker's settings: the broker's certificate, the
  // service's CA for clients, and the CreateSession answer (a password
  // sealed to the client's key, or only type).
  vdktest::BrokerPeerOptions Broker(std::string password, std::optional<int> type,
                                    std::string fingerprint) {
    return {.cert_chain_pem = broker_.cert_pem,
            .key_pem = broker_.key_pem,
            .client_ca_pem = service_.CACertPEM(),
            .answer = "",
            .error = std::nullopt,
            .seal_password = std::move(password),
            .type = type,
            .session_id = "s-1",
            .domain = "CORP",
            .fingerprint = std::move(fingerprint)};
  }
  std::string Seen(const std::string& name) { return vdktest::ReadFile(seen_.Path() / name); }
  // No file under the HOME (logs included) holds text.
  void ExpectNowhereInHome(const std::string& text) {
    for (const auto& f : HomeFiles()) {
      EXPECT_EQ(vdktest::ReadFile(f).find(text), std::string::npos) << f;
    }
  }

  vdktest::TempDir root_, seen_, viewer_dir_;
  fs::path viewer_ = viewer_dir_.Path() / "MacFreeRDP";
};

TEST_F(RDPWithViewer, BrokeredSessionEndsWithTheViewersStatus) {
  vdktest::TempDir dir;
  const std::string fingerprint = "\x12\x34\xab\xcd";
  vdktest::BrokerPeer peer(dir.Path(), Broker("broker pass 9", std::nullopt, fingerprint));
  AddRDPHost("web01", "brokered", peer.Port(), "alice");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());

  Ran r = VdkWithViewer({"rdp", "web01"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(Seen("echo"), "ping") << "the session went through the broker";
  const std::string args = Seen("args");
  EXPECT_THAT(args, HasSubstr("/u:CORP\\alice\n"));
  EXPECT_THAT(args, HasSubstr("/v:127.0.0.1:"));
  EXPECT_THAT(args, HasSubstr("/cert:deny,fingerprint:sha1:12:34:ab:cd\n"));
  EXPECT_THAT(args, HasSubstr("/t:web01.internal (Vardeko)\n"));
  EXPECT_EQ(Seen("stdin"), "broker pass 9\n");
  EXPECT_THAT(args, ::testing::Not(HasSubstr("broker pass 9")));
  ExpectNowhereInHome("broker pass 9");
  auto calls = peer.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0]["method"], "CreateSession");
  EXPECT_EQ(calls[0]["request"], "");  // no password logon
  EXPECT_THAT(std::string(calls[0]["client_cert"]), HasSubstr("BEGIN CERTIFICATE"));
}

TEST_F(RDPWithViewer, ABastionIsCrossedByAPortForwardToTheBroker) {
  vdktest::TempDir dir;
  vdktest::BrokerPeer peer(dir.Path(), Broker("through b1", std::nullopt, "\x05"));
  auto& bastion = AddHost("b1");
  AddRDPHost("web01", "brokered", peer.Port(), "alice");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());

  Ran r = VdkWithViewer({"rdp", "--via", "b1", "web01"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(Seen("stdin"), "through b1\n");
  EXPECT_THAT(bastion.Log(), HasSubstr("Accepted publickey"));
  ASSERT_FALSE(peer.Calls().empty());
  EXPECT_EQ(peer.Calls()[0]["method"], "CreateSession");
}

TEST_F(RDPWithViewer, VaultedPasswordSealedByTheServiceReachesTheViewer) {
  vdktest::TempDir dir;
  vdktest::BrokerPeer peer(dir.Path(), Broker("", 1, "\x01\x02"));
  AddRDPHost("db01", "rdp-password", peer.Port(), "CORP\\bob", "vaulted pass 7");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());

  Ran r = VdkWithViewer({"rdp", "db01"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_THAT(Seen("args"), HasSubstr("/u:CORP\\bob\n"));
  EXPECT_EQ(Seen("stdin"), "vaulted pass 7\n");
  ExpectNowhereInHome("vaulted pass 7");
  // The request carried the key the password was sealed to.
  bool keyed = false;
  for (const auto& s : service_.Requests()) {
    if (s.path == "/v1/teams/acme/connection_info") {
      keyed = nlohmann::json::parse(s.body).contains("key");
    }
  }
  EXPECT_TRUE(keyed);
  auto calls = peer.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0]["method"], "CreateSession");
  EXPECT_EQ(calls[0]["request"], "0801");  // password logon
}

// The user's interrupt or a termination of the run's process group while
// the viewer shows the session: the forward and the viewer stop, the
// bastion's key and certificates are removed, and vdk ends by the signal.
TEST_F(RDPWithViewer, ASignalToTheGroupLeavesNoFileOfTheHops) {
  vdktest::TempDir dir;
  vdktest::BrokerPeer peer(dir.Path(), Broker("through b1", std::nullopt, "\x05"));
  AddHost("b1");
  AddRDPHost("web01", "brokered", peer.Port(), "alice");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  // A viewer that holds the session open once it went through.
  const fs::path started = seen_.Path() / "echo";
  auto echoed = [&] { return fs::exists(started) ? vdktest::ReadFile(started) : ""; };
  vdktest::WriteFile(viewer_,
                     "#!/bin/sh\ncat > /dev/null\n"
                     "for a; do case $a in /v:*) addr=${a#/v:};; esac; done\n"
                     "/usr/bin/python3 -c '" +
                         std::string(kReadEcho) + "' \"$addr\" > '" + started.string() +
                         "'\nexec sleep 30\n");
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    fs::remove(started);
    fs::remove_all(Data() / "ssh");
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
    auto run =
        process::Start(c, Command("/usr/bin/unshare", WithViewer({"rdp", "--via", "b1", "web01"})));
    ASSERT_TRUE(run) << run.error().Message();
    for (int i = 0; i < 1200 && echoed() != "ping"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (echoed() != "ping") {
      (void)run->Signal(SIGKILL);
      auto out = run->Wait();
      std::shared_ptr<const process::ExitError> exit;
      if (!out) exit = errors::As<process::ExitError>(out.error());
      FAIL() << "the session never went through; vdk: " << (exit ? exit->err : "");
    }
    const pid_t pgid = ::getpgid(run->Pid());
    ASSERT_EQ(pgid, run->Pid());
    ASSERT_EQ(::kill(-pgid, sig), 0);
    auto out = run->Wait();
    cancel();
    ASSERT_FALSE(out);
    auto exit = errors::As<process::ExitError>(out.error());
    ASSERT_TRUE(exit) << out.error().Message();
    EXPECT_EQ(exit->status.signal, sig) << exit->err;
    ExpectGroupEnds(pgid);
    EXPECT_THAT(StoreFiles(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace e2e
