// The real `vdk _helper_service` as the desktop app runs it: standard input
// a pipe held open, the one announcement line read from standard output,
// and clients that are not ours (python3-grpcio, Python's TLS, openssl)
// checking the endpoint and its credentials. Closing standard input stops it
// with exit code 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "build_paths.h"
#include "process/process.h"
#include "testing/files.h"
#include "testing/run_tool.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace {

namespace fs = std::filesystem;
using std::chrono_literals::operator""s;

constexpr const char* kPython = "/usr/bin/python3";

// One running helper: its stdin pipe's write end, its stdout line.
class Helper {
 public:
  explicit Helper(const fs::path& home) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    process::Command cmd;
    cmd.name = VDK_BINARY;
    cmd.args = {"_helper_service"};
    cmd.SetEnv("HOME", home.string());
    for (const char* v : {"VDK_DEBUG", "VDK_PROFILE_FILE", "TMPDIR"}) cmd.UnsetEnv(v);
    cmd.SetEnv("VDK_KEYRING", "noop");
    cmd.stdin_source = process::Stdin::Fd(in[0]);
    cmd.stdout_sink = process::Sink::Fd(out[1]);
    err_path_ = home / "helper.stderr";
    err_fd_ = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    cmd.stderr_sink = process::Sink::Fd(err_fd_);
    auto p = process::Start(ctx::Background(), cmd);
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    if (p) proc_.emplace(std::move(*p));
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    line_ = ReadOutput(60s);
  }
  ~Helper() {
    CloseStdin();
    if (proc_) (void)proc_->Wait();
    ::close(stdout_);
    ::close(err_fd_);
  }

  // Everything on standard output until it ends or limit passes.
  std::string ReadOutput(std::chrono::seconds limit) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (got.ends_with("\n")) break;
    }
    return got;
  }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Waits for the exit and gives its code (-1 when it did not end).
  int Exit() {
    if (!proc_) return -1;
    auto r = proc_->Wait();
    proc_.reset();
    if (r) return 0;
    auto e = errors::As<process::ExitError>(r.error());
    return e ? e->status.code : -1;
  }

  const std::string& Line() const { return line_; }
  nlohmann::ordered_json Info() const { return nlohmann::ordered_json::parse(line_); }
  int Stdin() const { return stdin_; }
  std::string Stderr() const { return vdktest::ReadFile(err_path_); }

 private:
  std::optional<process::Process> proc_;
  int stdin_ = -1, stdout_ = -1, err_fd_ = -1;
  fs::path err_path_;
  std::string line_;
};

struct Creds {
  std::string ca, cert, key;  // file paths; cert and key may be ""
};

Creds WriteCreds(const fs::path& dir, const std::string& name, const nlohmann::ordered_json& info) {
  Creds c{(dir / (name + "-ca.pem")).string(), (dir / (name + "-cert.pem")).string(),
          (dir / (name + "-key.pem")).string()};
  vdktest::WriteFile(c.ca, info["ca"].get<std::string>());
  vdktest::WriteFile(c.cert, info["certificate"].get<std::string>());
  vdktest::WriteFile(c.key, info["private_key"].get<std::string>());
  return c;
}

// method: "Login" (helper.Agent) or a full name ("/update.Update/Watch").
std::string PyCall(const std::string& addr, const Creds& c, const std::string& method) {
  const std::string full = method.starts_with("/") ? method : "/helper.Agent/" + method;
  return vdktest::RunTool({kPython, VDK_HELPER_CLIENT, "call", addr, c.ca, c.cert, c.key, full});
}

bool ConnectsOnIPv6Loopback(int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(HelperServiceTest, AnnouncesOneLineAndServesOnlyItsOwnClient) {
  vdktest::TempDir home;
  Helper h(home.Path());
  ASSERT_TRUE(h.Line().ends_with("}\n")) << h.Line() << h.Stderr();
  auto info = h.Info();
  std::vector<std::string> keys;
  for (auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"address", "ca", "certificate", "private_key", "server_id"}));
  EXPECT_EQ(info["server_id"], "");
  const std::string addr = info["address"];
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  const int port = std::stoi(addr.substr(10));
  EXPECT_GT(port, 0);
  EXPECT_FALSE(ConnectsOnIPv6Loopback(port));

  const Creds own = WriteCreds(home.Path(), "own", info);
  // OpenSSL's verifier: the client certificate is for a TLS client, named
  // vardeko-gui, and its authority key id is the authority's subject key id.
  EXPECT_NE(
      vdktest::RunTool({"openssl", "verify", "-purpose", "sslclient", "-CAfile", own.ca, own.cert})
          .find(": OK"),
      std::string::npos);
  EXPECT_NE(vdktest::RunTool({"openssl", "x509", "-noout", "-subject", "-in", own.cert})
                .find("CN = vardeko-gui"),
            std::string::npos);
  auto key_id = [](const std::string& text) {
    auto at = text.find("\n    ");
    return at == std::string::npos ? text : text.substr(at + 5, 59);
  };
  const std::string aki = vdktest::RunTool(
      {"openssl", "x509", "-noout", "-ext", "authorityKeyIdentifier", "-in", own.cert});
  const std::string ski = vdktest::RunTool(
      {"openssl", "x509", "-noout", "-ext", "subjectKeyIdentifier", "-in", own.ca});
  EXPECT_NE(aki.find(key_id(ski)), std::string::npos) << aki << ski;

  // The server shows the announced authority and picks h2 when offered.
  const std::string shown = vdktest::RunTool(
      {"sh", "-c",
       "openssl s_client -connect " + addr + " -alpn h2 -CAfile " + own.ca + " -cert " + own.cert +
           " -key " + own.key + " -showcerts </dev/null 2>&1"});
  EXPECT_NE(shown.find("ALPN protocol: h2"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Verify return code: 0 (ok)"), std::string::npos) << shown;
  // Without ALPN the connection is still served: the server's SETTINGS come.
  EXPECT_EQ(
      vdktest::RunTool({kPython, VDK_HELPER_CLIENT, "settings", addr, own.ca, own.cert, own.key}),
      "settings alpn none\n");

  // python3-grpcio with the announced credentials passes TLS and the check.
  EXPECT_EQ(PyCall(addr, own, "GetTasks"), "ok \n") << "no tasks";
  // Without a certificate, with another authority's, with a second
  // helper's: the handshake fails.
  const auto foreign = vdktest::OpensslSelfSigned(home.Path(), "vardeko-gui", {}, true);
  vdktest::WriteFile(home.Path() / "foreign-cert.pem", foreign.cert_pem);
  vdktest::WriteFile(home.Path() / "foreign-key.pem", foreign.key_pem);
  vdktest::TempDir home2;
  Helper second(home2.Path());
  auto info2 = second.Info();
  EXPECT_NE(info2["address"], addr);
  EXPECT_NE(info2["ca"], info["ca"]);
  const Creds theirs = WriteCreds(home.Path(), "second", info2);
  for (const Creds& c : {Creds{own.ca, "", ""},
                         Creds{own.ca, (home.Path() / "foreign-cert.pem").string(),
                               (home.Path() / "foreign-key.pem").string()},
                         Creds{own.ca, theirs.cert, theirs.key}}) {
    SCOPED_TRACE(c.cert);
    EXPECT_TRUE(PyCall(addr, c, "GetTasks").starts_with("error UNAVAILABLE")) << c.cert;
  }
  // Each helper still serves its own client.
  EXPECT_EQ(PyCall(info2["address"], theirs, "Login"),
            "error UNKNOWN state: couldn't find account with id: \n");

  // Without a release client every update method answers Internal; the
  // Agent is served on.
  for (const char* m :
       {"/update.Update/Watch", "/update.Update/LatestVersion", "/update.Update/Prepare"}) {
    EXPECT_EQ(PyCall(addr, own, m), "error INTERNAL Internal Error\n") << m;
  }
  EXPECT_EQ(PyCall(addr, own, "Logout"), "error UNKNOWN State: couldn't find account with id: \n");

  // Bytes on standard input are ignored; its end stops the helper with 0
  // and nothing more on standard output.
  ASSERT_EQ(::write(h.Stdin(), "ping\n", 5), 5);
  EXPECT_EQ(PyCall(addr, own, "GetAccounts"), "ok \n") << "no accounts";
  const auto start = std::chrono::steady_clock::now();
  h.CloseStdin();
  EXPECT_EQ(h.ReadOutput(10s), "");
  EXPECT_EQ(h.Exit(), 0) << h.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(h.Stderr(), "");

  // The records reach the process log and the helper folder.
  const fs::path logs = home.Path() / "Library" / "Logs" / "Vardeko";
  std::string helper_logs;
  for (const auto& e : fs::directory_iterator(logs / "helper")) {
    EXPECT_TRUE(e.path().filename().string().starts_with("logfile-"));
    helper_logs += vdktest::ReadFile(e.path());
  }
  for (const char* text :
       {"Helper: Starting", "Helper: Service Ready", "stdin closed, stopping Helper"}) {
    EXPECT_NE(helper_logs.find(text), std::string::npos) << text;
  }
  EXPECT_NE(helper_logs.find("helper"), std::string::npos);
}

// Reads lines from a descriptor with a limit per line.
std::string ReadLine(int fd, std::chrono::seconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!line.ends_with("\n")) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char ch;
    if (::read(fd, &ch, 1) != 1) break;
    line += ch;
  }
  return line;
}

TEST(HelperServiceTest, WatchCallsSeeEachSaveAndOnlyOneUIActionsCallIsServed) {
  vdktest::TempDir home;
  Helper h(home.Path());
  ASSERT_TRUE(h.Line().ends_with("}\n")) << h.Stderr();
  auto info = h.Info();
  const Creds own = WriteCreds(home.Path(), "own", info);
  const fs::path data = home.Path() / "Library" / "Application Support" / "Vardeko";

  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  process::Command cmd;
  cmd.name = kPython;
  cmd.args = {VDK_HELPER_CLIENT, "streams", info["address"], own.ca,
              own.cert,          own.key,   data.string()};
  cmd.stdin_source = process::Stdin::Fd(in[0]);
  cmd.stdout_sink = process::Sink::Fd(out[1]);
  // Bounded, so that a client whose call outlives the helper it called
  // fails the test instead of holding it for good.
  auto [bounded, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::minutes(2));
  auto py = process::Start(bounded, cmd);
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_TRUE(py) << py.error().Message();

  EXPECT_EQ(ReadLine(out[0], 30s), "quiet 0 0\n") << "nothing is sent at start";
  // One accounts update (field 1 = 100, no payload) on each call.
  EXPECT_EQ(ReadLine(out[0], 30s), "saved 0864 0864\n");
  EXPECT_EQ(ReadLine(out[0], 30s), "second INTERNAL Internal Error\n");
  EXPECT_EQ(ReadLine(out[0], 30s), "holding\n");

  // With all three calls open, the end of standard input still stops the
  // helper at once.
  const auto start = std::chrono::steady_clock::now();
  h.CloseStdin();
  EXPECT_EQ(h.Exit(), 0) << h.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(in[1]);
  EXPECT_NE(ReadLine(out[0], 30s), "first ended OK\n");
  (void)py->Wait();
  EXPECT_FALSE(bounded.Done()) << "the client's first call did not end with the helper";
  ::close(out[0]);
}

}  // namespace
