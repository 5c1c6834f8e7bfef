#include "e2e/e2e_fixture.h"

#include <gmock/gmock.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "build_paths.h"
#include "testing/files.h"
#include "testing/proc.h"

namespace e2e {

namespace {

// Single quotes for /bin/sh.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

void EndToEnd::SetUp() {
  if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
  fs::create_directories(Data());
  vdktest::WriteFile(Data() / "vdk.conf", "section network {\n  tls_use_bundled_cas = false\n}\n");
  ASSERT_NO_FATAL_FAILURE(service_.Start());
  // The opener fetches the page it is given: the user's click.
  stubs_.emplace();
  stubs_->Add("xdg-open", "for url; do :; done\nexec curl -sf --cacert " +
                              ShellQuote(service_.CACertFile().string()) +
                              " \"$url\" >/dev/null\n");
}

vdktest::SshdServer& EndToEnd::AddHost(const std::string& name, bool needs_access_request,
                                       const std::string& pinned_key, bool trust_sockets,
                                       const std::vector<std::string>& extra_config) {
  vdktest::SshdServer::Options options{.extra_config = extra_config};
  options.extra_config.push_back("TrustedUserCAKeys " + service_.SSHCA().PublicKeyPath().string());
  if (trust_sockets) {
    const passwd* pw = ::getpwuid(::geteuid());
    options.extra_config.push_back("AcceptEnv VDK_AUTH_SOCK");
    options.private_run_dirs = {"/run/vdkd/client_trust_forwarding/" +
                                std::string(pw ? pw->pw_name : "")};
  }
  auto sshd = std::make_unique<vdktest::SshdServer>(options);
  sshd->Start();
  EXPECT_NE(sshd->Port(), 0);
  service_.AddHost({.name = name,
                    .id = "srv-" + name,
                    .hostname = name + ".internal",
                    .port = sshd->Port(),
                    .login_user = sshd->User(),
                    .host_key_line = pinned_key.empty() ? sshd->HostPublicKey() : pinned_key,
                    .needs_access_request = needs_access_request});
  sshd_.push_back(std::move(sshd));
  return *sshd_.back();
}

process::Command EndToEnd::Command(const std::string& program, std::vector<std::string> args,
                                   const std::string& input,
                                   const std::map<std::string, std::string>& env) {
  process::Command cmd;
  // setsid: a session of its own, so nothing can ask at a terminal.
  cmd.name = "setsid";
  cmd.args = {"--wait", program == "vdk" ? std::string(VDK_BINARY) : program};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = work_.Path().string();
  // The machine's proxies too: the service is on loopback, reached directly
  // unless a test names a proxy. The machine's certificate folders would add
  // to the roots every refusal names.
  for (const char* v :
       {"VDK_DEBUG", "VDK_TEAM", "VDK_INSTANCE", "VDK_ACCOUNT", "HXV_TOKEN", "SSH_AUTH_SOCK",
        "TMPDIR", "VDK_NO_BROWSER", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
        "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_DIR"}) {
    cmd.UnsetEnv(v);
  }
  cmd.SetEnv("HOME", home_.Path().string());
  cmd.SetEnv("SSL_CERT_FILE", service_.CACertFile().string());
  cmd.SetEnv("VDK_KEYRING", "system");
  cmd.SetEnv("VDK_PROXY_CMD_HOST_KEY_SIZE", "2048");
  for (const auto& [k, v] : env) cmd.SetEnv(k, v);
  cmd.stdin_source = process::Stdin::Bytes(input);
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  return cmd;
}

vdktest::PtyOptions EndToEnd::AtTerminal() const {
  return vdktest::PtyOptions()
      .Set("HOME=" + home_.Path().string())
      .Set("SSL_CERT_FILE=" + service_.CACertFile().string())
      .Set("VDK_KEYRING=system")
      .Unset("SSH_AUTH_SOCK")
      .Unset("SSL_CERT_DIR");
}

Ran EndToEnd::Run(const std::string& program, std::vector<std::string> args,
                  const std::string& input, const std::map<std::string, std::string>& env) {
  process::Command cmd = Command(program, std::move(args), input, env);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(120));
  auto r = process::Run(c, cmd);
  cancel();
  if (r) return {0, r->out, r->err};
  auto exit = errors::As<process::ExitError>(r.error());
  if (!exit) {
    ADD_FAILURE() << "running " << program << ": " << r.error().Message();
    return {};
  }
  return {exit->status.code, exit->out, exit->err};
}

void EndToEnd::EnrolAndLogIn() {
  Ran r = Vdk({"enroll", "--url", service_.Base(), "--team", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.out, "Enrolled Device: user=\"ann\" team=\"acme\"\n");
  r = Vdk({"login"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The browser stand-in fetches the login page on its own while vdk polls
  // and may be served after vdk is done: wait for its request, so a test
  // that clears the record next does not find it there later.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& seen : service_.Requests()) {
      if (seen.method == "GET" && seen.path.starts_with("/login/")) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string EndToEnd::SshConfig(const std::string& proxy_options) {
  const fs::path path = work_.Path() / "ssh_config";
  vdktest::WriteFile(path, "Host *\n  ProxyCommand \"" + std::string(VDK_BINARY) +
                               "\" proxycommand " + proxy_options + " %h\n" +
                               "  UserKnownHostsFile \"" +
                               (Data() / "proxycommand_known_hosts").string() +
                               "\"\n  BatchMode yes\n  StrictHostKeyChecking yes\n");
  return path.string();
}

void EndToEnd::ExpectGroupEnds(pid_t pgid) {
  for (int i = 0; i < 400 && !vdktest::GroupMembers(pgid).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(vdktest::GroupMembers(pgid), ::testing::IsEmpty()) << "still running";
}

std::vector<std::string> EndToEnd::StoreFiles() const {
  std::vector<std::string> out;
  const fs::path dir = Data() / "ssh";
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  }
  return out;
}

std::vector<fs::path> EndToEnd::HomeFiles() const {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(home_.Path())) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  return out;
}

void EndToEnd::ExpectNoSecretsInTheClear() const {
  const fs::path store = Data() / "ssh";
  for (const auto& f : HomeFiles()) {
    const bool in_store = f.parent_path() == store;
    if (in_store) {
      EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write)
          << f;
    }
    const std::string bytes = vdktest::ReadFile(f);
    for (const auto& secret : service_.Issued()) {
      const bool credential = secret.starts_with("-----BEGIN") ||
                              secret.find("-cert-v01@openssh.com") != std::string::npos;
      if (credential && in_store) continue;
      EXPECT_EQ(bytes.find(secret), std::string::npos) << f << " holds " << secret;
    }
  }
}

}  // namespace e2e
